// test-labels: tsan
// The folder walk, through the real gleaner: which items a session reports,
// in which order, with pauses, resumption and aborts.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <memory>

#include "crawler/crawler.h"
#include "crawler/tests/support/gleanerprocess_support.h"
#include "foundation/tests/support/xmltree.h"
#include "foundation/platform/pathcoding.h"
#include "foundation/net/crawlerlink.h"

namespace {

namespace fs = std::filesystem;

// One result as the test looks at it.
struct Result {
    std::string kind;  // element name
    std::string path;
    bool visible = true;
    bool extractable = true;
    int itemType = -1;
};

size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

Result ReadResult(mxml_node_t* root)
{
    Result result;
    mxml_node_t* element = ResultElement(root);
    if (!element)
        return result;
    result.kind = mxmlGetElement(element);
    result.path = ChildText(element, CrawlerCommand::fileRefPath).value_or("");
    result.visible = ChildText(element, CrawlerCommand::fileRefVisible) != "false";
    result.extractable = ChildText(element, CrawlerCommand::fileRefExtractable) != "false";
    if (auto type = ChildText(element, CrawlerCommand::fileRefItemType))
        result.itemType = std::stoi(*type);
    return result;
}

struct Options {
    int pauseAfter = 0;
    bool onlyExtractable = false;
    bool indexInvisible = false;
    std::string resumeAt;
    std::vector<std::string> ignoreFolders;
    std::vector<std::string> insidePatterns;
    std::vector<std::string> filePatterns;
};

mxml_node_t* StartCommand(const std::string& top, const Options& options)
{
    mxml_node_t* command = StartCrawlingCommand(top, options.pauseAfter, options.onlyExtractable);
    XMLHelper::AddBool(command, CrawlerCommand::startCrawlingIndexInvisibleFiles, options.indexInvisible);
    if (!options.resumeAt.empty())
        XMLHelper::AddString(command, CrawlerCommand::startCrawlingResumeAt, options.resumeAt, true);
    for (const std::string& path : options.ignoreFolders)
        XMLHelper::AddString(command, CrawlerCommand::startCrawlingIgnoreFolder, path, true);
    for (const std::string& pattern : options.insidePatterns)
        XMLHelper::AddString(command, CrawlerCommand::startCrawlingOnlyIndexInsideFolderPattern, pattern, true);
    for (const std::string& pattern : options.filePatterns)
        XMLHelper::AddString(command, CrawlerCommand::startCrawlingOnlyIndexFilePattern, pattern, true);
    return command;
}

class GleanerWalkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        world.WriteParams();
        world.Start();
        const auto port = world.WaitForPort();
        ASSERT_TRUE(port);
        client = std::make_unique<LinkClient>(*port);
        ASSERT_EQ(client->Handshake(), "Welcome to Gleaner\n1.1\n");
        top = world.Scratch() / "top";
        fs::create_directories(top);
    }

    void TearDown() override
    {
        if (client) {
            client->Close();
            EXPECT_EQ(world.WaitForExit(), 0);
        }
    }

    void File(const std::string& relative, const std::string& text = "text")
    {
        fs::create_directories(fs::path(top + "/" + relative).parent_path());
        WriteBytes(top + "/" + relative, text);
    }
    void Folder(const std::string& relative) { fs::create_directories(top + "/" + relative); }

    Result Next()
    {
        Tree root(client->ReceiveResult());
        EXPECT_TRUE(root);
        return root ? ReadResult(root.get()) : Result{};
    }

    // Runs one session without pauses: the references it reported, in order;
    // exactly one CrawlingDone ends it.
    std::vector<Result> Session(const std::string& path, const Options& options = {})
    {
        client->SendCommand(CrawlerCommand::crawlerCommand, {StartCommand(path, options)});
        std::vector<Result> references;
        for (;;) {
            Result result = Next();
            if (result.kind != CrawlerCommand::fileRef) {
                EXPECT_EQ(result.kind, CrawlerCommand::crawlingDone);
                break;
            }
            references.push_back(result);
        }
        return references;
    }

    // The paths of the references, relative to the top ("" for the top).
    std::vector<std::string> Paths(const std::vector<Result>& references) const
    {
        std::vector<std::string> paths;
        for (const Result& r : references)
            paths.push_back(r.path == top ? "" : r.path.substr(top.size() + 1));
        return paths;
    }

    static bool Has(const std::vector<std::string>& paths, const std::string& path)
    {
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    }
    static size_t Position(const std::vector<std::string>& paths, const std::string& path)
    {
        return static_cast<size_t>(std::find(paths.begin(), paths.end(), path) - paths.begin());
    }

    GleanerWorld world;
    std::unique_ptr<LinkClient> client;
    std::string top;
};

TEST_F(GleanerWalkTest, SkipsNoIndexLinksAndHiddenItemsAndReportsFoldersAfterTheirContents)
{
    File("a.txt");
    File("sub/b.txt");
    File("sub/deeper/c.txt");
    File("x.noindex/inside.txt");
    File("abandoned/.noindex", "");
    File("abandoned/d.txt");
    File(".cache/e.txt");
    File(".hidden.txt");
    ASSERT_EQ(symlink((top + "/sub").c_str(), (top + "/link").c_str()), 0);
    ASSERT_EQ(symlink((top + "/a.txt").c_str(), (top + "/filelink").c_str()), 0);

    const std::vector<std::string> paths = Paths(Session(top));
    std::vector<std::string> sorted = paths;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"", "a.txt", "sub", "sub/b.txt", "sub/deeper", "sub/deeper/c.txt"}));
    EXPECT_LT(Position(paths, "sub/deeper/c.txt"), Position(paths, "sub/deeper"));
    EXPECT_LT(Position(paths, "sub/deeper"), Position(paths, "sub"));
    EXPECT_EQ(paths.back(), "");

    // With IndexInvisibleFiles the hidden items come too, marked invisible,
    // and so does everything below a hidden folder.
    Options invisible;
    invisible.indexInvisible = true;
    const std::vector<Result> all = Session(top, invisible);
    for (const Result& r : all) {
        const bool hidden = r.path.find("/.") != std::string::npos;
        EXPECT_EQ(r.visible, !hidden) << r.path;
        const bool folder = fs::is_directory(r.path);
        EXPECT_EQ(r.extractable, !folder) << r.path;
        EXPECT_EQ(r.itemType, folder ? 14 : 5) << r.path;
    }
    const std::vector<std::string> allPaths = Paths(all);
    EXPECT_TRUE(Has(allPaths, ".cache") && Has(allPaths, ".cache/e.txt") && Has(allPaths, ".hidden.txt"));
    EXPECT_FALSE(Has(allPaths, "x.noindex") || Has(allPaths, "x.noindex/inside.txt") || Has(allPaths, "abandoned") ||
                 Has(allPaths, "abandoned/d.txt") || Has(allPaths, "link") || Has(allPaths, "filelink"));
}

TEST_F(GleanerWalkTest, PatternsAndIgnoredFolders)
{
    File("Mail Archive/x/y.txt");
    File("Mail Archive/z.doc");
    File("plain.txt");
    File("other/w.txt");
    File("ignored/v.txt");

    struct Case {
        const char* name;
        Options options;
        std::vector<std::string> expected;  // sorted
    };
    Options inside;
    inside.insidePatterns = {"Mail*"};
    Options files;
    files.filePatterns = {"*.txt"};
    Options ignore;
    ignore.ignoreFolders = {top + "/ignored"};
    const Case cases[] = {
        {"InsideFolderPattern", inside,
         {"Mail Archive", "Mail Archive/x", "Mail Archive/x/y.txt", "Mail Archive/z.doc"}},
        // Folders not matching the file pattern are entered but not reported.
        {"FilePattern", files, {"Mail Archive/x/y.txt", "ignored/v.txt", "other/w.txt", "plain.txt"}},
        {"IgnoreFolder", ignore,
         {"", "Mail Archive", "Mail Archive/x", "Mail Archive/x/y.txt", "Mail Archive/z.doc", "other", "other/w.txt",
          "plain.txt"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> paths = Paths(Session(top, c.options));
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(paths, c.expected) << c.name;
    }
}

TEST_F(GleanerWalkTest, AWalkFromTheRootNeverEntersSystemFolders)
{
    // Everything else at the top of the tree is ignored, so only the system
    // folders could add anything to the report of "/" itself.
    const std::set<std::string> system = {"/dev", "/proc", "/sys", "/run", "/media", "/mnt", "/Volumes"};
    Options options;
    for (const fs::directory_entry& entry : fs::directory_iterator("/")) {
        if (!system.count(entry.path().string()))
            options.ignoreFolders.push_back(entry.path().string());
    }
    std::vector<std::string> paths;
    for (const Result& r : Session("/", options))
        paths.push_back(r.path);
    EXPECT_EQ(paths, std::vector<std::string>{"/"});
}

TEST_F(GleanerWalkTest, NamesThatAreNotUTF8TravelInTheLinkForm)
{
    // Each stray byte b travels as U+EF00 + b, so the path is valid UTF-8 and
    // turns back into the real name.
    File("caf\xE9.txt");
    File("bad\xFF/inside.txt");
    File("ok.txt");
    std::vector<std::string> paths = Paths(Session(top));
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"", "bad\xEE\xBF\xBF", "bad\xEE\xBF\xBF/inside.txt", "caf\xEE\xBF\xA9.txt",
                                               "ok.txt"}));
    for (const std::string& path : paths)
        EXPECT_TRUE(std::filesystem::exists(LinkTextToPath(top + "/" + path))) << path;
}

TEST_F(GleanerWalkTest, PathsLongerThanTheSystemAllowsAreLogged)
{
    // A chain of long folder names, made one level at a time relative to the
    // level above, so that it goes past the longest path the system takes.
    const std::string name(200, 'd');
    int level = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(level, 0);
    std::string deepest = top;
    while (deepest.size() < 4096 + 2 * name.size()) {
        ASSERT_EQ(mkdirat(level, name.c_str(), 0700), 0);
        const int next = openat(level, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(level);
        ASSERT_GE(next, 0);
        level = next;
        deepest += "/" + name;
    }
    close(level);
    File("ok.txt");
    const std::vector<std::string> paths = Paths(Session(top));
    EXPECT_TRUE(Has(paths, "ok.txt"));
    for (const std::string& path : paths)
        EXPECT_LT(path.size() + top.size(), 4096u);
    EXPECT_NE(world.ReadLog().find("its path is longer than the system allows"), std::string::npos)
        << world.ReadLog().substr(0, 2000);
    // Removed from the bottom up, relative to the level above: the scratch
    // folder's removal works on whole paths.
    for (;;) {
        int parent = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(parent, 0);
        int child;
        while ((child = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0) {
            if (faccessat(child, name.c_str(), F_OK, 0) != 0)
                break;
            close(parent);
            parent = child;
        }
        if (child >= 0)
            close(child);
        const bool removed = unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
        close(parent);
        if (!removed)
            break;
    }
}

TEST_F(GleanerWalkTest, ItemTypesAndOnlyExtractable)
{
    File("Readme.TXT");
    File("main.C");
    File("blob.zzz", std::string("\x00\x01\xfe\xff", 4));  // binary: not read as text
    Folder("empty");
    struct Expected {
        int itemType;
        bool extractable;
    };
    const std::map<std::string, Expected> expected = {
        {"", {14, false}},      {"Readme.TXT", {5, true}}, {"main.C", {6, true}},
        {"blob.zzz", {15, false}}, {"empty", {14, false}},
    };
    const std::vector<Result> all = Session(top);
    ASSERT_EQ(all.size(), expected.size());
    for (const Result& r : all) {
        const std::string relative = r.path == top ? "" : r.path.substr(top.size() + 1);
        ASSERT_TRUE(expected.count(relative)) << r.path;
        EXPECT_EQ(r.itemType, expected.at(relative).itemType) << r.path;
        EXPECT_EQ(r.extractable, expected.at(relative).extractable) << r.path;
    }

    // The default: only what an extractor accepts.
    Options options;
    options.onlyExtractable = true;
    std::vector<std::string> paths = Paths(Session(top, options));
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"Readme.TXT", "main.C"}));
}

TEST_F(GleanerWalkTest, ResumingAtAnyFileGivesTheRestOfTheFullWalk)
{
    // "b" is a leading part of "bc" but not a folder on its path.
    File("a.txt");
    File("b/c.txt");
    File("b/d.txt");
    File("bc/x.txt");
    File("bc/y/z.txt");
    File("z.txt");
    const std::vector<std::string> full = Paths(Session(top));
    ASSERT_EQ(full.size(), 10u);
    for (size_t i = 0; i < full.size(); ++i) {
        if (fs::is_directory(top + "/" + full[i]))
            continue;
        Options options;
        options.resumeAt = top + "/" + full[i];
        const std::vector<std::string> expected(full.begin() + static_cast<long>(i), full.end());
        EXPECT_EQ(Paths(Session(top, options)), expected) << full[i];
    }
    // A resume path met nowhere: the whole walk.
    Options nowhere;
    nowhere.resumeAt = top + "/b/nothing.txt";
    EXPECT_EQ(Paths(Session(top, nowhere)), full);
}

TEST_F(GleanerWalkTest, PausesServesExtractionsAndResumes)
{
    for (const char* name : {"1.txt", "2.txt", "3.txt", "4.txt"})
        File(name);
    Options options;
    options.pauseAfter = 2;
    client->SendCommand(CrawlerCommand::crawlerCommand, {StartCommand(top, options)});
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Next().kind, CrawlerCommand::fileRef);
        EXPECT_EQ(Next().kind, CrawlerCommand::fileRef);
        EXPECT_EQ(Next().kind, CrawlerCommand::crawlingPaused);
        // Paused: an extraction is answered at once, and nothing else comes.
        client->SendCommand(CrawlerCommand::extractorCommand, {ExtractCommand(top + "/1.txt")});
        const Result content = Next();
        EXPECT_EQ(content.kind, CrawlerCommand::fileContent);
        client->SendCommand(CrawlerCommand::crawlerCommand, {EmptyCommand(CrawlerCommand::resumeCrawling)});
    }
    // Five items: four files, then the folder.
    EXPECT_EQ(Next().path, top);
    EXPECT_EQ(Next().kind, CrawlerCommand::crawlingDone);
    // The crawler's log options log each pause and resume, not the paths of
    // the files extracted.
    const std::string log = world.ReadLog();
    EXPECT_EQ(CountOf(log, "Pausing crawler\n"), 2u) << log;
    EXPECT_EQ(CountOf(log, "Resuming crawler\n"), 2u) << log;
    EXPECT_EQ(CountOf(log, top + "/1.txt\n"), 0u) << log;
}

TEST_F(GleanerWalkTest, AbortEndsTheSessionWithOneCrawlingDoneAndDropsQueuedOnes)
{
    for (const char* name : {"1.txt", "2.txt", "3.txt", "4.txt"})
        File(name);
    Options options;
    options.pauseAfter = 1;
    client->SendCommand(CrawlerCommand::crawlerCommand, {StartCommand(top, options), StartCommand(top, options)});
    EXPECT_EQ(Next().kind, CrawlerCommand::fileRef);
    EXPECT_EQ(Next().kind, CrawlerCommand::crawlingPaused);
    client->SendCommand(CrawlerCommand::crawlerCommand, {EmptyCommand(CrawlerCommand::abortCrawling)});
    EXPECT_EQ(Next().kind, CrawlerCommand::crawlingDone);
    // Nothing of either session follows: the next result answers this.
    client->SendCommand(CrawlerCommand::extractorCommand, {ExtractCommand("/nonexistent")});
    EXPECT_EQ(Next().kind, CrawlerCommand::fileContent);
}

TEST_F(GleanerWalkTest, SessionsRunOneAfterTheOtherEachWithItsDone)
{
    File("a.txt");
    client->SendCommand(CrawlerCommand::crawlerCommand,
                        {StartCommand(top + "/a.txt", {}), StartCommand(top + "/missing", {}),
                         StartCommand(top + "/a.txt", {})});
    const std::vector<std::string> expected = {CrawlerCommand::fileRef, CrawlerCommand::crawlingDone,
                                               CrawlerCommand::crawlingDone, CrawlerCommand::fileRef,
                                               CrawlerCommand::crawlingDone};
    for (const std::string& kind : expected)
        EXPECT_EQ(Next().kind, kind);
}

TEST_F(GleanerWalkTest, ATopLinkIsFollowedOnlyWhenAsked)
{
    File("real/a.txt");
    const std::string link = world.Scratch() / "toplink";
    ASSERT_EQ(symlink((top + "/real").c_str(), link.c_str()), 0);
    // Default PathFlags (7) resolve the link: the real folder is walked.
    std::vector<std::string> paths;
    for (const Result& r : Session(link))
        paths.push_back(r.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{top + "/real", top + "/real/a.txt"}));
    // Without bit 2 the link is an item that is not a folder.
    mxml_node_t* command = StartCommand(link, {});
    XMLHelper::AddInt(command, CrawlerCommand::startCrawlingPathFlags, 0);
    client->SendCommand(CrawlerCommand::crawlerCommand, {command});
    const Result only = Next();
    EXPECT_EQ(only.path, link);
    EXPECT_EQ(Next().kind, CrawlerCommand::crawlingDone);
}

// A link to a file updated by itself (the top not resolved): its file is
// read while the link leads where it led when the session walked it, and not
// once it leads elsewhere.
TEST_F(GleanerWalkTest, ATopLinkToAFileIsReadWhileItLeadsWhereItWasWalked)
{
    File("heron.txt", "a heron in the reeds");
    File("plover.txt", "a plover on the shingle");
    const std::string link = world.Scratch() / "filelink.txt";
    ASSERT_EQ(symlink((top + "/heron.txt").c_str(), link.c_str()), 0);
    mxml_node_t* command = StartCommand(link, {});
    XMLHelper::AddInt(command, CrawlerCommand::startCrawlingPathFlags, 0);
    client->SendCommand(CrawlerCommand::crawlerCommand, {command});
    EXPECT_EQ(Next().path, link);
    EXPECT_EQ(Next().kind, CrawlerCommand::crawlingDone);

    struct Row {
        const char* what;
        const char* leadsTo;  // "" where it is left as walked
        const char* text;
    };
    for (const Row& row : {Row{"as walked", "", "a heron in the reeds"}, Row{"led elsewhere", "plover.txt", ""}}) {
        SCOPED_TRACE(row.what);
        if (*row.leadsTo) {
            ASSERT_EQ(unlink(link.c_str()), 0);
            ASSERT_EQ(symlink((top + "/" + row.leadsTo).c_str(), link.c_str()), 0);
        }
        client->SendCommand(CrawlerCommand::extractorCommand, {ExtractCommand(link)});
        Tree root(client->ReceiveResult());
        ASSERT_TRUE(root);
        mxml_node_t* content = ResultElement(root.get());
        ASSERT_NE(content, nullptr);
        EXPECT_STREQ(mxmlGetElement(content), CrawlerCommand::fileContent);
        std::string text;
        XMLHelper::GetString(content, CrawlerCommand::fileContentContent, text);
        EXPECT_EQ(text, row.text) << world.ReadLog();
        const bool refused = world.ReadLog().find(kLinkedFileLogPrefix + link) != std::string::npos;
        EXPECT_EQ(refused, *row.text == '\0') << world.ReadLog();
    }
}

// A folder reached through a link above it (the user's own, as the walk
// found it): walked again from higher up once that link leads elsewhere, its
// files are read where this walk listed them, not refused for the real path
// an earlier session of the folder below saw.
TEST_F(GleanerWalkTest, AFolderWalkedAgainFromHigherUpReadsWhereItNowLeads)
{
    for (const char* place : {"first", "second"}) {
        fs::create_directories(top + "/" + place + "/docs/sub");
        WriteBytes(top + "/" + place + "/docs/sub/a.txt", std::string("a ") + place + " heron");
    }
    const std::string link = world.Scratch() / "place";
    ASSERT_EQ(symlink((top + "/first").c_str(), link.c_str()), 0);
    EXPECT_EQ(Session(link + "/docs/sub").size(), 2u);
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink((top + "/second").c_str(), link.c_str()), 0);
    std::vector<std::string> paths;
    for (const Result& r : Session(link + "/docs"))
        paths.push_back(r.path);
    ASSERT_NE(std::find(paths.begin(), paths.end(), link + "/docs/sub/a.txt"), paths.end());

    client->SendCommand(CrawlerCommand::extractorCommand, {ExtractCommand(link + "/docs/sub/a.txt")});
    Tree root(client->ReceiveResult());
    ASSERT_TRUE(root);
    std::string text;
    XMLHelper::GetString(ResultElement(root.get()), CrawlerCommand::fileContentContent, text);
    EXPECT_EQ(text, "a second heron") << world.ReadLog();
}

}  // namespace
