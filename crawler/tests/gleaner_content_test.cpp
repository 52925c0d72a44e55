// The content of the files people keep, through culler and gleaner as a
// person indexes a folder (wimbrelquery index) and searches it: Markdown,
// Python, a "copyright" file, a web page (its title as a field, its script
// left out), OpenDocument and Word XML documents made here, Latin-1 text, a
// UTF-8 file with one stray byte, a file whose name is Latin-1 and a file
// that cannot be read.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crawler/tests/support/officedocuments.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/pathcoding.h"
#include "indexer/tests/support/cullerprocess.h"
#include "indexer/wimbrelclient.h"
#include "indexer/wimbrelprotocol.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = WIMBREL_BINARY_DIR "/bin";
constexpr double kRunLimitSeconds = 180;
// Field bits of a search: content and title.
constexpr int kContentField = 1 << 0;
constexpr int kTitleField = 1 << 6;
// The user the crawler runs as when the tests run as root, so that a file
// can be unreadable to it.
constexpr uid_t kOtherUser = 65534;

struct Outcome {
    int status = -1;
    std::string out, err;
};

void Write(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool HasText(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class GleanerContentTest : public ::testing::Test {
protected:
    GleanerContentTest() { fs::create_directories(mDocs); }

    // Runs wimbrelquery to its end (as uid when given), its output captured.
    Outcome Query(const std::vector<std::string>& args, uid_t uid = static_cast<uid_t>(-1))
    {
        const std::string out = mHome.Root() / "out.txt", err = mHome.Root() / "err.txt";
        const std::string program = mBin + "/wimbrelquery";
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
                _exit(126);
            if (uid != static_cast<uid_t>(-1) &&
                (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
                _exit(126);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        Outcome run;
        int status = 0;
        if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kRunLimitSeconds)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            ADD_FAILURE() << "wimbrelquery did not end";
        } else if (WIFEXITED(status)) {
            run.status = WEXITSTATUS(status);
        }
        run.out = ReadText(out);
        run.err = ReadText(err);
        return run;
    }

    // Whether uid may run the program: every folder on its path may be
    // entered by that user.
    static bool Reaches(uid_t uid, const std::string& program)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
                _exit(2);
            _exit(access(program.c_str(), X_OK) == 0 ? 0 : 1);
        }
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // Runs the programs as uid from a copy in the test's folder when the
    // build's folder is out of that user's reach (a checkout under a private
    // folder); the error when they could not be copied.
    std::string ReachablePrograms(uid_t uid)
    {
        if (Reaches(uid, mBin + "/wimbrelquery"))
            return {};
        const std::string copy = mHome.Root() / "bin";
        std::error_code error;
        fs::create_directories(copy, error);
        // wimbrelquery runs culler and gleaner beside it; gleaner, sifter.
        for (const char* name : {"wimbrelquery", "culler", "gleaner", "sifter"})
            if (!error)
                fs::copy_file(kBin + "/" + name, copy + "/" + name, fs::copy_options::overwrite_existing, error);
        if (!error)
            fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec, error);
        if (error)
            return "copying the programs to " + copy + ": " + error.message();
        mBin = copy;
        if (!Reaches(uid, mBin + "/wimbrelquery"))
            return "user " + std::to_string(uid) + " cannot run " + mBin + "/wimbrelquery either";
        return {};
    }

    CullerHome mHome;
    std::string mBin = kBin;
    const std::string mDocs = mHome.Root() / "docs";
    const std::string mIndex = mHome.Root() / "index.wbindex";
};

// The paths a search finds, turned back into real names.
std::vector<std::string> Found(WimbrelClient& client, const std::string& text, int fields)
{
    mxml_node_t* search = WimbrelClient::Element(WimbrelProtocol::search, 1);
    mxml_node_t* query = XMLHelper::AddElement(search, WimbrelProtocol::query);
    XMLHelper::AddString(query, WimbrelProtocol::string, text, true);
    XMLHelper::AddInt(query, WimbrelProtocol::fields, fields);
    XMLHelper::AddBool(search, WimbrelProtocol::wantDocData, true);
    WimbrelClient::Tree answer(client.Query(search));
    std::vector<std::string> paths;
    if (!answer.node)
        return paths;
    for (mxml_node_t* doc = XMLHelper::GetElement(answer.node, WimbrelProtocol::document); doc;
         doc = XMLHelper::GetNextTwinElement(doc)) {
        std::string path;
        XMLHelper::GetString(doc, WimbrelProtocol::path, path, true);
        paths.push_back(LinkTextToPath(path));
    }
    return paths;
}

TEST_F(GleanerContentTest, EveryKindIsFoundByAWordOfItsContent)
{
    Write(mDocs + "/guide.md", "# Setup\n\nRun the *quokka* installer first.\n");
    Write(mDocs + "/tool.py", "def main():\n    print('wombat says hello')\n");
    Write(mDocs + "/copyright", "Format: 1.0\nLicense: GPL-2+\n This is the numbat licence text.\n");
    Write(mDocs + "/page.html",
          "<html><head><title>Harbour kakapo report</title><script>var takahe = 1;</script></head>"
          "<body><p>The ferry met a dugong.</p></body></html>");
    MakeOdt(mDocs + "/minutes.odt", "<text:p>The bilby budget passed.</text:p>", "Minutes", "Ann", {});
    MakeDocx(mDocs + "/letter.docx", "<w:p><w:r><w:t>Dear potoroo friends</w:t></w:r></w:p>", "Letter", "Bob", "");
    Write(mDocs + "/latin1.txt", "Die Stra\xDF" "e ist s\xFBr.\n");
    Write(mDocs + "/stray.txt", "caf\xC3\xA9 cr\xC3\xA8me and one stray \xE9 byte\n");
    const std::string latinName = mDocs + "/r\xE9sum\xE9.txt";
    Write(latinName, "the quoll curriculum\n");

    Outcome run = Query({"index", mDocs, "--index", mIndex});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(HasText(run.out, "could not be read: 0 files\n")) << run.out;

    const std::string key = NewLocalLoginKey();
    IndexerParams params;
    params.crawlerPath = kBin + "/gleaner";
    params.indexPath = fs::absolute(mIndex).string();
    params.localLoginKey = key;
    CullerLaunch culler;
    WimbrelClient client;
    client.Open(culler.Start(kBin + "/culler", params));
    ASSERT_TRUE(client.Login(key));

    const struct {
        const char* word;
        std::string file;
    } cases[] = {
        {"quokka", "guide.md"},          {"wombat", "tool.py"},       {"numbat", "copyright"},
        {"dugong", "page.html"},         {"bilby", "minutes.odt"},    {"potoroo", "letter.docx"},
        {"Stra\xC3\x9F" "e", "latin1.txt"}, {"s\xC3\xBBr", "latin1.txt"}, {"caf\xC3\xA9", "stray.txt"},
        {"quoll", "r\xE9sum\xE9.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        const std::vector<std::string> found = Found(client, c.word, kContentField);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0], mDocs + "/" + c.file);
    }
    // The script's words are not content; the title is found as the title.
    EXPECT_TRUE(Found(client, "takahe", -1).empty());
    EXPECT_EQ(Found(client, "kakapo", kTitleField), std::vector<std::string>{mDocs + "/page.html"});
    EXPECT_TRUE(Found(client, "kakapo", kContentField).empty());
    // The Latin-1-named file opens through the path the search returned.
    const std::vector<std::string> latin = Found(client, "quoll", kContentField);
    ASSERT_EQ(latin.size(), 1u);
    EXPECT_EQ(ReadText(latin[0]), "the quoll curriculum\n");
}

TEST_F(GleanerContentTest, AnUnreadableFileIsFoundByNameAndNamedInTheLog)
{
    const std::string secret = mDocs + "/zebraplans.txt";
    Write(secret, "the okapi text nobody may read\n");
    Write(mDocs + "/open.txt", "an okapi in the open\n");
    uid_t runAs = static_cast<uid_t>(-1);
    if (geteuid() == 0) {
        // Root reads everything: the indexing runs as another user, for whom
        // the file (root's, mode 0600) cannot be read.
        runAs = kOtherUser;
        for (const auto& entry : fs::recursive_directory_iterator(mHome.Root().Path()))
            ASSERT_EQ(lchown(entry.path().c_str(), kOtherUser, kOtherUser), 0) << entry.path();
        ASSERT_EQ(chown(mHome.Root().Path().c_str(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(chown(secret.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
        if (const std::string why = ReachablePrograms(kOtherUser); !why.empty())
            GTEST_SKIP() << "the programs cannot be run as user " << kOtherUser << ": " << why;
    } else {
        ASSERT_EQ(chmod(secret.c_str(), 0), 0);
    }

    Outcome run = Query({"index", mDocs, "--index", mIndex}, runAs);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string log = mIndex + "/WimbrelCrawler.log";
    EXPECT_TRUE(HasText(run.out, "could not be read: 1 file, named in " + log + "\n")) << run.out;
    EXPECT_TRUE(HasText(ReadText(log), "No content, the file cannot be read: " + secret)) << ReadText(log);

    run = Query({"search", "--index", mIndex, "zebraplans"}, runAs);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(HasText(run.out, secret)) << run.out;
    run = Query({"search", "--index", mIndex, "okapi"}, runAs);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(HasText(run.out, mDocs + "/open.txt")) << run.out;
    EXPECT_FALSE(HasText(run.out, secret)) << run.out;
}

}  // namespace
