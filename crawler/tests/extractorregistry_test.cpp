/*
 * Runs a real registry over scratch files and checks which extractor takes a file, what is kept of
 * its answer, and how the result is tidied, logged and given a language. Most tests append fake
 * extractors and write a file named "*.fake", whose bytes the built-in extractors leave alone, so
 * the fakes are reached in the order they were added. The registry owns the fakes and the tests
 * keep raw pointers to their counters, so a registry must outlive those reads. Preferences go in
 * at construction, so a case that needs other preferences builds a registry of its own.
 */
#include "crawler/extractorregistry.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <functional>

#include "crawler/extractorslots.h"
#include "crawler/crawler.h"
#include "crawler/languageidentifier.h"
#include "crawler/tests/support/crawler_test_support.h"
#include "foundation/log/logfile.h"
#include "foundation/settings/preferences.h"

namespace {

// Bytes that are no text and no known format: a file of an unknown
// extension holding them is left to the extractors after the importers.
const std::string kOpaque("\x01\x02\x00\xff\xfe\x00\x80\x81", 8);

// An extractor for files named "*.fake" whose behaviour the test chooses.
class FakeExtractor : public BasicExtractor {
public:
    using Body = std::function<bool(ustring& content, ustring& title, ustring& people, long& date)>;
    FakeExtractor(std::string name, Body body) : BasicExtractor(std::move(name)), mBody(std::move(body)) {}

    // Claims a file by its name alone, comparing case, and writes the type only when it does.
    bool CanExtractContent(const CFileSpec& file, WBItemType& type) override
    {
        std::string name;
        file.GetFileName8bit(&name);
        // The length is tested first: for a shorter name size() - 5 would wrap round to a huge
        // start position and compare would throw.
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".fake") != 0)
            return false;
        type = kWBItemOtherDocument;
        return true;
    }
    // Content and date are reset before the body runs, but title and people reach it as the
    // registry passed them, so leftovers of an earlier extractor would show in the result.
    bool ExtractContent(const CFileSpec&, ustring& content, ustring& title, ustring& people, ustring&, ustring&,
                        long& date, ustring&) override
    {
        ++calls;
        content.clear();
        date = 0;
        // The latest possible time point counts as no deadline; anything else means that one was
        // set before this call.
        sawDeadline = Deadline() != Clock::time_point::max();
        return mBody(content, title, people, date);
    }

    int calls = 0;
    bool sawDeadline = false;

private:
    Body mBody;
};

// ExtractFile fills this by position, so the order of the members matters: two strings swapped
// here would still compile and only mix up the results.
struct Fields {
    std::string content, title, people, keywords, tags, language;
    long date = 0;
};

// Starts from fresh fields at each call, so nothing carries over between files, and turns the
// UTF-16 fields into UTF-8 for comparing with plain literals.
Fields ExtractFile(Extractor& registry, const std::string& path)
{
    ExtractedFields f;
    registry.Extract(U(path), f);
    return {Utf8(f.content), Utf8(f.title), Utf8(f.people), Utf8(f.keywords), Utf8(f.tags), f.language, f.date};
}

// Gives the language restriction a value and leaves the other preferences at their defaults. With
// the restriction unset, a long enough text would be identified.
ExtractorPreferences NoLanguages()
{
    ExtractorPreferences p;
    p.restrictLanguageIdentification = "";
    return p;
}

// The pointer is taken before the move gives the fake to the registry. It does not own the fake
// and is good only while the registry lives.
FakeExtractor* AddFake(Extractor& registry, const std::string& name, FakeExtractor::Body body)
{
    auto fake = std::make_unique<FakeExtractor>(name, std::move(body));
    FakeExtractor* raw = fake.get();
    registry.AppendExtractorForTesting(std::move(fake));
    return raw;
}

// Sets an extended attribute to a binary property list; false where the
// file system refuses user attributes.
bool SetPlistAttribute(const std::string& path, const char* name, plist_t value)
{
    char* bytes = nullptr;
    uint32_t length = 0;
    // The binary form is a buffer of its own, so the tree can be freed right after. The value is
    // freed whatever setxattr answers, and callers must not use it again.
    plist_to_bin(value, &bytes, &length);
    plist_free(value);
    // Linux lets ordinary programs set attributes only in the "user." namespace, hence the prefix
    // before the given name.
    int rc = setxattr(path.c_str(), (std::string("user.") + name).c_str(), bytes, length, 0);
    free(bytes);
    return rc == 0;
}

using ExtractorRegistryTest = CrawlerScratch;

TEST_F(ExtractorRegistryTest, ReadsPreferencesFromBothDomainsAndMovesTheOldKey)
{
    {
        // The misspelt key is the old one. It is set to true here, while the second domain holds
        // false under the right spelling, so the test covers both the move and which domain wins.
        CPreferences main("com.velmor.Wimbrel");
        main.SetBool("PrefereThresher", true);
        main.SetString("RestrictLanguageIdentification", "en fr");
        // Written out before Read() looks at the domain through objects of its own.
        ASSERT_TRUE(main.Synchronize());
        CPreferences pro("com.velmor.WimbrelPro");
        pro.SetBool("PreferXpdf", false);
        pro.SetBool("SkipFinderComments", true);
        pro.SetBool("PreferThresher", false);  // the first domain wins
        pro.SetInteger(Extractor::kTimeLimitPreference, 7);
        ASSERT_TRUE(pro.Synchronize());
    }
    // Reading also changes what is stored: the old key's value is moved to the new key, which the
    // checks further down look for.
    ExtractorPreferences p = ExtractorPreferences::Read();
    EXPECT_TRUE(p.preferThresher);
    EXPECT_FALSE(p.preferXpdf);
    EXPECT_TRUE(p.skipFinderComments);
    EXPECT_EQ(p.restrictLanguageIdentification.value_or("none"), "en fr");
    EXPECT_EQ(p.extractionTimeLimitSeconds, 7);

    // A new object is opened so that the checks see what is stored after Read(), not what the
    // writer above held.
    CPreferences main("com.velmor.Wimbrel");
    bool value = false;
    // GetBool returns whether the key is there and puts its value in the second argument, so this
    // checks that the old key is gone, not that it is false.
    EXPECT_FALSE(main.GetBool("PrefereThresher", value));
    EXPECT_TRUE(main.GetBool("PreferThresher", value));
    EXPECT_TRUE(value);

    // Built without Read(), so these are the struct's own defaults, whatever the domains hold.
    ExtractorPreferences defaults;
    EXPECT_FALSE(defaults.preferThresher);
    EXPECT_TRUE(defaults.preferXpdf);
    EXPECT_FALSE(defaults.restrictLanguageIdentification.has_value());
}

TEST_F(ExtractorRegistryTest, ChainOrderFollowsThePreferences)
{
    // The Word reader's and the importers' slots stay out while their factories give nothing.
    auto withSlots = [](std::vector<std::string> names) {
        // Leaving names out keeps the order of the rest, so one full list per case serves with or
        // without the optional extractors.
        std::vector<std::string> present;
        for (const std::string& name : names) {
            // The factory is called only to see whether it gives anything; the extractor it makes
            // is dropped at once.
            if (name == "thresher" && !MakeWordExtractor())
                continue;
            if (name == "MDI" && !MakeImporterExtractor())
                continue;
            present.push_back(name);
        }
        return present;
    };
    // The two preferences are flipped together: with {false, true} PDF stands third and thresher
    // sixth, with {true, false} they change places. FileType stays last in both, behind the more
    // specific readers.
    struct Case {
        bool preferThresher, preferXpdf;
        std::vector<std::string> chain;
    } cases[] = {
        {false, true, {"iCal", "TN", "PDF", "MDI", "NSAttribStr", "thresher", "FileType"}},
        {true, false, {"iCal", "TN", "thresher", "MDI", "NSAttribStr", "PDF", "FileType"}},
    };
    for (const Case& c : cases) {
        ExtractorPreferences p = NoLanguages();
        p.preferThresher = c.preferThresher;
        p.preferXpdf = c.preferXpdf;
        EXPECT_EQ(Extractor(p).ChainNames(), withSlots(c.chain));
    }
}

// The type has to be filled in even when no extractor takes the file: photo.png gives no extractor
// and is still an image.
TEST_F(ExtractorRegistryTest, ItemTypesForTheWalk)
{
    Extractor registry(NoLanguages());

    std::filesystem::create_directory(Path("folder"));
    struct Case {
        std::string path;
        WBItemType type;
        bool accepted;
    } cases[] = {
        {Write("Readme.TXT", "x"), kWBItemPlainText, true},
        {Write("main.C", "x"), kWBItemSourceCode, true},
        {Write("photo.png", "x"), kWBItemImage, false},
        {Write("unknown.bin", kOpaque), kWBItemOtherFile, false},
        // An extension nothing claims: by content, text is read.
        {Write("site.cfg", "[paths]\nroot = /srv\n"), kWBItemPlainText, true},
        {Path("folder"), kWBItemFolder, false},
    };
    for (const Case& c : cases) {
        // Starts from a type that no case expects, so a lookup that left it untouched would fail.
        WBItemType type = kWBItemPDF;
        BasicExtractor* extractor = registry.GetExtractor(CFileSpec(c.path, false), type);
        EXPECT_EQ(type, c.type) << c.path;
        EXPECT_EQ(extractor != nullptr, c.accepted) << c.path;
    }
}

TEST_F(ExtractorRegistryTest, FailingExtractorLeavesNothingAndTheNextOneTries)
{
    Extractor registry(NoLanguages());
    CLogFile log;
    log.OpenLogFile(CFileSpec(Path("crawler.log"), false), 0);
    log.mDetailMask = Extractor::kLogExtractedPaths;
    registry.SetLog(&log);
    // Fills in all four fields and then reports failure, so anything the registry forgot to clear
    // would turn up in the result.
    FakeExtractor* failing = AddFake(registry, "failing", [](ustring& content, ustring& title, ustring& people, long& date) {
        content = U("partial");
        title = U("wrong title");
        people = U("wrong person");
        date = 5;
        return false;
    });
    FakeExtractor* good = AddFake(registry, "good", [](ustring& content, ustring& title, ustring&, long& date) {
        content = U("body");
        // Append adds to what the title already holds. The plain "Title" expected below therefore
        // shows that "wrong title" was cleared before this extractor ran.
        BasicExtractor::Append(U("Title"), title);
        date = 1234;
        return true;
    });
    const std::string path = Write("doc.fake", kOpaque);
    Fields f = ExtractFile(registry, path);
    EXPECT_EQ(failing->calls, 1);
    EXPECT_EQ(good->calls, 1);
    EXPECT_EQ(f.content, "body");
    EXPECT_EQ(f.title, "Title");
    EXPECT_EQ(f.people, "");
    EXPECT_EQ(f.date, 1234);
    // No time limit was set in this test, so the deadline comes from the default preferences.
    EXPECT_TRUE(good->sawDeadline);
    // Closed before the file is read back, so that the whole log is on disk.
    log.CloseLogFile();
    // Two extractors were tried, but the path is logged once, with nothing else on the line.
    EXPECT_EQ(ReadBytes(Path("crawler.log")), path + "\n");
}

// Log option bits are numbered from 0: bit 4 (value 0x10) logs the path of
// each extracted file; the crawler's own options (0xc5) leave it clear.
TEST_F(ExtractorRegistryTest, ExtractedPathIsLoggedOnlyUnderOptionBitFour)
{
    struct Case {
        uint32_t options;
        bool pathLogged;
    };
    // The near misses matter here: 0x04 is the value four but bit 2, and 0x02 is bit 1, so neither
    // logs the path. 0xff has all eight low bits set, 0x10 among them.
    const Case cases[] = {
        {kCrawlerLogOptions, false}, {0x10, true}, {0x04, false}, {0x02, false}, {0xff, true},
    };
    const std::string path = Write("doc.fake", kOpaque);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Extractor registry(NoLanguages());
        // Each case gets a log file of its own, so a path logged by an earlier case cannot be
        // taken for this one's.
        const std::string logPath = Path("options" + std::to_string(n++) + ".log");
        CLogFile log;
        log.OpenLogFile(CFileSpec(logPath, false), 0);
        log.mDetailMask = c.options;
        registry.SetLog(&log);
        AddFake(registry, "good", [](ustring& content, ustring&, ustring&, long&) {
            content = U("body");
            return true;
        });
        // The text must come out the same whatever the log options are.
        EXPECT_EQ(ExtractFile(registry, path).content, "body");
        log.CloseLogFile();
        EXPECT_EQ(ReadBytes(logPath), c.pathLogged ? path + "\n" : "");
    }
}

TEST_F(ExtractorRegistryTest, ThrowingOrTimedOutExtractorGetsAnEmptyAnswerUnlessItReadSomething)
{
    // Each body writes something before it throws or gives up, so an empty result shows that the
    // partial text was thrown away and not merely never written.
    struct Case {
        const char* label;
        long long limit;
        FakeExtractor::Body body;
    } cases[] = {
        {"throws", 0, [](ustring& content, ustring&, ustring&, long&) -> bool {
             content = U("partial");
             throw std::runtime_error("broken");
         }},
        {"throws a contextual exception", 0, [](ustring&, ustring& title, ustring&, long&) -> bool {
             title = U("partial");
             throw ContextualException(kClassFile, 1, 2, 3);
         }},
        {"past its time limit with nothing", 1, [](ustring& content, ustring&, ustring&, long&) {
             content = U("late");
             // Spins for 1100 ms against a limit of one second and never looks at Deadline(), so
             // the overrun has to be noticed outside the body.
             auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
             while (std::chrono::steady_clock::now() < until) {
             }
             return false;
         }},
    };
    for (const Case& c : cases) {
        ExtractorPreferences p = NoLanguages();
        p.extractionTimeLimitSeconds = c.limit;
        Extractor registry(p);
        AddFake(registry, "bad", c.body);
        // Would gladly take the file. After a plain failure it would get its turn, but after an
        // exception or a spent time limit the chain must stop, so its count stays at zero.
        FakeExtractor* next = AddFake(registry, "next", [](ustring& content, ustring&, ustring&, long&) {
            content = U("next");
            return true;
        });
        Fields f = ExtractFile(registry, Write("doc.fake", kOpaque));
        EXPECT_EQ(f.content, "") << c.label;
        EXPECT_EQ(f.title, "") << c.label;
        EXPECT_EQ(next->calls, 0) << c.label;
    }

    // Past the time limit with something read (a PDF's first pages): kept.
    ExtractorPreferences p = NoLanguages();
    p.extractionTimeLimitSeconds = 1;
    Extractor registry(p);
    AddFake(registry, "slow", [](ustring& content, ustring&, ustring&, long&) {
        content = U("pages so far");
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
        while (std::chrono::steady_clock::now() < until) {
        }
        // The same overrun as above, but answered with true: that is what makes the registry keep
        // the text.
        return true;
    });
    EXPECT_EQ(ExtractFile(registry, Write("doc.fake", kOpaque)).content, "pages so far");
}

TEST_F(ExtractorRegistryTest, ControlCharactersAndLoneSurrogatesAreReplaced)
{
    Extractor registry(NoLanguages());
    AddFake(registry, "raw", [](ustring& content, ustring& title, ustring&, long&) {
        // Each bad unit is replaced by exactly one other, so the length stays 13. Zero, form feed
        // and 0x7F become spaces, while tab, line feed and carriage return stay. 0xD800 is
        // followed by 'd' and becomes U+FFFD; 0xD83D 0xDE00 is a proper pair and is kept.
        content = ustring{'a', 0, 'b', 0x0C, 'c', '\t', '\n', '\r', 0x7F, 0xD800, 'd', 0xD83D, 0xDE00};
        // A low surrogate with nothing before it is as lone as a high one with nothing after it.
        title = ustring{0xDC00, 1};
        return true;
    });
    // Extract is called directly here so that the UTF-16 units can be compared as they are,
    // without a conversion to UTF-8 in between.
    ExtractedFields f;
    registry.Extract(U(Write("x.fake", "")), f);
    EXPECT_EQ(f.content, (ustring{'a', ' ', 'b', ' ', 'c', '\t', '\n', '\r', ' ', 0xFFFD, 'd', 0xD83D, 0xDE00}));
    EXPECT_EQ(f.title, (ustring{0xFFFD, ' '}));

    // Through the plain-text extractor too.
    Fields text = ExtractFile(registry, Write("nul.txt", std::string("ab\0c\fd", 6)));
    EXPECT_EQ(text.content, "ab c d");
}

TEST_F(ExtractorRegistryTest, FinderCommentAndTagsFromExtendedAttributes)
{
    const std::string path = Write("doc.fake", kOpaque);
    plist_t tags = plist_new_array();
    // The array takes over the strings appended to it, so freeing the array frees them too.
    plist_array_append_item(tags, plist_new_string("Red"));
    plist_array_append_item(tags, plist_new_string("Work"));
    if (!SetPlistAttribute(path, "com.apple.metadata:kMDItemFinderComment", plist_new_string("a comment")) ||
        !SetPlistAttribute(path, "com.apple.metadata:kOMUserTags", tags))
        GTEST_SKIP() << "this file system refuses user attributes";
    // A value that is not a property list adds nothing.
    const std::string plain = Write("plain.fake", kOpaque);
    // Stored as four raw bytes, past SetPlistAttribute, which could only write a valid list.
    ASSERT_EQ(setxattr(plain.c_str(), "user.com.apple.metadata:kMDItemFinderComment", "junk", 4, 0), 0);

    for (bool skip : {false, true}) {
        ExtractorPreferences p = NoLanguages();
        p.skipFinderComments = skip;
        Extractor registry(p);
        AddFake(registry, "keywords", [](ustring&, ustring&, ustring&, long&) { return true; });
        ExtractedFields f;
        // Extract must clear the fields it is handed; this word would otherwise stand before the
        // comment.
        f.keywords = U("ignored");
        registry.Extract(U(path), f);
        // The extractor gave no keyword: the keywords hold only the comment.
        EXPECT_EQ(Utf8(f.keywords), skip ? "" : "a comment");
        EXPECT_EQ(Utf8(f.tags), skip ? "" : "Red" + kSeparatorUtf8 + "Work");
        // The same fields are used again on purpose: the comment and tags of the first file must
        // not remain when the second has none that can be read.
        registry.Extract(U(plain), f);
        EXPECT_EQ(Utf8(f.keywords), "");
    }

    // After the extractor's own keyword, behind the separator; also when no extractor takes the file.
    Extractor registry(NoLanguages());
    CFileSpec file(path, false);
    // ExtractContent keeps the keywords it is given, where Extract clears them, so "kw" plays the
    // part of a keyword found by an extractor. No fake is added to this registry, so nothing takes
    // the file.
    ustring content, title, people, keywords = U("kw"), other, tagField, displayName;
    long date = 0;
    std::string language;
    registry.ExtractContent(file, content, title, people, keywords, other, tagField, date, language, displayName);
    EXPECT_EQ(Utf8(keywords), "kw" + kSeparatorUtf8 + "a comment");
}

TEST_F(ExtractorRegistryTest, LanguageFromContentOrFromPooledFields)
{
    std::filesystem::create_directory(Path("maps"));
    // A small language map of its own keeps the length and restriction cases independent of the
    // shipped maps. Its two entries, "ab" and "b", are what the generated text below is made of.
    WriteBytes(Path("maps/xx.lm"), "Language: xx\nCharset: utf-8\nab\t10\nb\t3\n");
    // The counts lie on both sides of the length needed: 500 units of content with 20 of title are
    // enough together, 100 with 20 are not. A restriction is a list of codes parted by spaces, and
    // one without a map, such as "yy", does no harm.
    struct Case {
        const char* label;
        std::optional<std::string> restriction;
        size_t contentUnits, titleUnits;
        std::string language;
    } cases[] = {
        {"long content", std::nullopt, 2000, 0, "xx"},
        {"short content pooled with title", std::nullopt, 500, 20, "xx"},
        {"too short even pooled", std::nullopt, 100, 20, ""},
        {"identification off", std::string(""), 2000, 0, ""},
        {"restricted to the map's code", std::string("yy xx"), 2000, 0, "xx"},
        {"restricted to other codes", std::string("en fr"), 2000, 0, ""},
    };
    for (const Case& c : cases) {
        ExtractorPreferences p;
        p.restrictLanguageIdentification = c.restriction;
        Extractor registry(p);
        registry.SetMguesserMapsPath(U(Path("maps")));
        // Local copies, because a lambda cannot capture a member of c by name.
        const size_t contentUnits = c.contentUnits, titleUnits = c.titleUnits;
        AddFake(registry, "text", [contentUnits, titleUnits](ustring& content, ustring& title, ustring&, long&) {
            // Repeats "ab " by position: 0 gives 'a', 1 gives 'b', 2 gives a space, 3 gives 'a'
            // again.
            for (size_t i = 0; i < contentUnits; ++i)
                content.push_back(i % 3 == 2 ? ' ' : (i % 3 == 0 ? 'a' : 'b'));
            title.assign(titleUnits, 'b');
            return true;
        });
        EXPECT_EQ(ExtractFile(registry, Write("doc.fake", kOpaque)).language, c.language) << c.label;
    }
    // With the shipped maps: English notes too short to tell, or whose best
    // language barely beats the next (names, code), are of no language
    // rather than Dutch or German; a text long enough is English.
    const std::string notes =
        "Budget approved. Hiring: two positions open, interviews next week. Office move postponed to March. API "
        "reference: GetIndexInfo(index, &info) returns kNoError or kIndexNotFound. ";
    // Holds the short note and more around it, so the text is longer but still mostly names,
    // headings and code: length alone must not force an answer.
    const std::string options =
        "Meeting notes 12/03. Present: Anna, Bob, Carl. Agenda: budget, hiring, office move. " + notes +
        "SetIndexFlags(index, flags) sets kIndexReadOnly and kIndexHidden. Table of contents: Introduction, "
        "Getting started, Installing on Linux, Installing on Windows, Configuration, Troubleshooting, Frequently "
        "asked questions, Index.";
    std::string story;
    // Whole rounds are added until the text has at least 1100 bytes, so it never ends in the
    // middle of a sentence.
    while (story.size() < 1100)
        story += "The old harbour town wakes slowly on winter mornings. Fishermen carry their nets down to the "
                 "boats while the bakers open their shutters and the smell of fresh bread drifts along the "
                 "narrow streets. ";
    const struct {
        const char* label;
        std::string content;
        std::string language;
    } shipped[] = {
        {"a short note", notes, ""},
        {"notes of names and code", options, ""},
        {"a story", story, "en"},
    };
    for (const auto& c : shipped) {
        // The braces are needed: with round brackets this line would declare a function. The
        // default preferences leave the restriction unset, so all the shipped maps compete.
        Extractor registry{ExtractorPreferences()};
        registry.SetMguesserMapsPath(U(WIMBREL_SOURCE_DIR "/crawler/resources/maps utf8"));
        const std::string text = c.content;
        AddFake(registry, "text", [text](ustring& content, ustring&, ustring&, long&) {
            content = U(text);
            return true;
        });
        EXPECT_EQ(ExtractFile(registry, Write("doc.fake", kOpaque)).language, c.language)
            << c.label << " (" << c.content.size() << " characters)";
    }
    // A folder that does not exist is passed over.
    Extractor registry{ExtractorPreferences()};
    registry.SetMguesserMapsPath(U(Path("no-maps")));
    // An empty path is passed over like a missing folder. Nothing is compared here; the test
    // passes if both calls return.
    registry.SetMguesserMapsPath(ustring());
}

}  // namespace
