/*
 * Runs documents through MDImporterExtractor with test plug-ins from a scratch folder, and checks
 * the fields that come back and the process that did the work. One plug-in build imports inside
 * the test process, the other in a separate helper that is started on demand and kept for later
 * files. The plug-in reports its process id among the attributes, so comparing it with getpid()
 * and HelperPid() tells the two apart. The failure tests look at what a bad file, helper or reply
 * leaves behind for the next request. The last test reaches the same extractor through the
 * registry.
 */
#include "crawler/importerextractor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "crawler/extractorregistry.h"
#include "crawler/extractorslots.h"
#include "foundation/platform/filespec.h"
#include "foundation/text/utfconverter.h"
#include "importerhelper/tests/support/importer_fixture.h"
#include "crawler/tests/support/crawler_test_support.h"

namespace {

// Outcome of one extraction: the return value and the output arguments of ExtractContent. The date
// starts at -1, so an importer that sets none does not look like one that found the epoch.
struct Fields {
    bool extracted = false;
    ustring content, title, people, keywords, other, displayName;
    long date = -1;
    // The process the importer ran in, from the test plug-in's attributes.
    long ImporterPid() const
    {
        // Finds "pid " in the attribute text and reads the number behind it: "pid 4711" gives
        // 4711, since at + 4 skips the four characters of the mark and stol stops at the first
        // character that is not a digit. Without the mark the result is -1, which is also what
        // HelperPid() gives when no helper runs.
        std::string text = Utf8(other);
        size_t at = text.find("pid ");
        return at == std::string::npos ? -1 : std::stol(text.substr(at + 4));
    }
};

// Gives the tests a plug-in folder of their own and extractors that look there. The plug-in has to
// be installed before MakeExtractor is called, as the tests below do.
class ImporterExtractorTest : public ::testing::Test {
protected:
    std::unique_ptr<MDImporterExtractor> MakeExtractor()
    {
        // The scratch folder is the one folder handed to the manager, and its messages are dropped
        // by the empty function.
        ImporterManager::Settings settings{{mFolder.Folder()}, {}, [](const std::string&) {}};
        auto extractor = std::make_unique<MDImporterExtractor>(std::make_unique<ImporterManager>(true, settings));
        // The helper is looked up in the folder of this path, so it has to point into the build's
        // bin folder for a plug-in that needs the real helper.
        extractor->SetCrawlerPath(std::string(WIMBREL_BINARY_DIR) + "/bin/gleaner");
        return extractor;
    }
    // Starts from fresh Fields, so a failed import cannot show values of the file before it.
    Fields Extract(MDImporterExtractor& extractor, const std::string& path)
    {
        Fields f;
        f.extracted = extractor.ExtractContent(CFileSpec(path, false), f.content, f.title, f.people, f.keywords,
                                               f.other, f.date, f.displayName);
        return f;
    }

    ImporterTestFolder mFolder;
};

TEST_F(ImporterExtractorTest, InProcessImport)
{
    // This build of the plug-in is loaded into the calling process, hence the checks for getpid()
    // and for no helper at the end.
    mFolder.Install(kTestImporter, "sample.so");
    auto extractor = MakeExtractor();
    const std::string document = mFolder.Document("report.smp", "Report text\nauthor: Ann\nauthor: Bob\nsent: 1200000000.7\n");
    WBItemType type = kWBItemOtherFile;
    ASSERT_TRUE(extractor->CanExtractContent(CFileSpec(document, false), type));
    EXPECT_EQ(type, kWBItemPlainText);

    Fields f = Extract(*extractor, document);
    ASSERT_TRUE(f.extracted);
    EXPECT_EQ(f.content, U("Report text\nauthor: Ann\nauthor: Bob\nsent: 1200000000.7\n"));
    EXPECT_EQ(f.people, U("Ann") + sSeparatorString + U("Bob"));
    // The fraction is cut off, not rounded: 1200000000.7 becomes 1200000000, where rounding would
    // give 1200000001.
    EXPECT_EQ(f.date, 1200000000);
    EXPECT_EQ(f.ImporterPid(), getpid());
    EXPECT_EQ(extractor->HelperPid(), -1);

    // A failed import gives no metadata; so does a file nobody claims.
    EXPECT_FALSE(Extract(*extractor, mFolder.Document("failing.smp", "fail")).extracted);
    EXPECT_FALSE(Extract(*extractor, mFolder.Document("plain.txt", "text")).extracted);
    // The file was written by the call before, so the refusal is about its type and not about a
    // missing file.
    EXPECT_FALSE(extractor->CanExtractContent(CFileSpec(mFolder / "plain.txt", false), type));
}

TEST_F(ImporterExtractorTest, ContentTypesOfFiles)
{
    // The expected types and item numbers below come from the declarations of this plug-in. The
    // last extension decides, whatever its case: archive.tar.smp is claimed, a.smp.txt is not, and
    // a bare "smp" has no extension at all.
    mFolder.Install(kTestImporter, "sample.so");
    auto extractor = MakeExtractor();
    // A folder, not a file. It must exist before the loop, which would otherwise create a plain
    // file of that name.
    std::filesystem::create_directories(mFolder / "Report.pages");
    struct Case {
        const char* name;
        const char* contentType;  // empty: no importer
        int itemType;
    } cases[] = {
        {"a.smp", "org.wimbrel.sample", 5},
        {"a.SMP", "org.wimbrel.sample", 5},
        {".smp", "org.wimbrel.sample", 5},
        {"archive.tar.smp", "org.wimbrel.sample", 5},
        {"cycle.loop", "org.wimbrel.loop-a", 15},  // the declaration loops
        {"a.smp.txt", "", 0},
        {"smp", "", 0},
        {"Report.pages", "", 0},
    };
    for (const Case& c : cases) {
        std::string path = mFolder / c.name;
        // Leaves Report.pages alone, because it is already there as a folder.
        if (!std::filesystem::exists(path))
            mFolder.Document(c.name, "x");
        Importer* importer = nullptr;
        std::string contentType;
        int itemType = 0;
        bool found = extractor->GetImporterAndCreateUTIForFile(CFileSpec(path, false), importer, contentType, itemType);
        // An empty expected type stands for "no importer", so the first character tells whether
        // the file should be claimed.
        EXPECT_EQ(found, *c.contentType != 0) << c.name;
        EXPECT_EQ(contentType, c.contentType) << c.name;
        if (found) {
            EXPECT_EQ(itemType, c.itemType) << c.name;
        }
    }
    // No importer claims the folder, yet its extension still has a known type: the two lookups are
    // independent.
    EXPECT_EQ(extractor->CreateUTIForExtension(CFileSpec(mFolder / "Report.pages", false)),
              "com.apple.iwork.pages.pages");
    EXPECT_EQ(MDImporterExtractor::CreateUTIForOSType(0x3F3F3F3F), "");
}

TEST_F(ImporterExtractorTest, OneHelperServesFilesInARow)
{
    mFolder.Install(kTestHelperImporter, "sample.so");
    auto extractor = MakeExtractor();
    Fields first = Extract(*extractor, mFolder.Document("one.smp", "First\nauthor: Ann\n"));
    Fields second = Extract(*extractor, mFolder.Document("two.smp", "Second\nauthor: Bob\n"));
    ASSERT_TRUE(first.extracted);
    ASSERT_TRUE(second.extracted);
    EXPECT_EQ(first.content, U("First\nauthor: Ann\n"));
    EXPECT_EQ(first.people, U("Ann"));
    EXPECT_EQ(second.people, U("Bob"));
    // The import ran outside this process, both files went to the same process, and that process
    // is the one the extractor reports as its helper.
    EXPECT_NE(first.ImporterPid(), getpid());
    EXPECT_EQ(first.ImporterPid(), second.ImporterPid());
    EXPECT_EQ(extractor->HelperPid(), first.ImporterPid());
}

// Runs the steps in order on one extractor. Each step depends on the helper the previous one left,
// so moving or removing a step changes what the later ones should expect.
TEST_F(ImporterExtractorTest, HelperFailuresCostOneFileEach)
{
    mFolder.Install(kTestHelperImporter, "sample.so");
    auto extractor = MakeExtractor();
    const std::string good = mFolder.Document("good.smp", "Good text");

    // kSame and kNew compare with the last helper that was alive; kNone means that the extractor
    // reports -1 after the step.
    enum Helper { kSame, kNew, kNone };
    struct Step {
        const char* name;
        const char* text;   // the document; null: the good one
        bool extracted;
        Helper helper;      // the helper afterwards, against the one before
        bool killBefore = false;
        bool abortBefore = false;
    } steps[] = {
        {"first file starts the helper", nullptr, true, kNew},
        {"a reply of 0 keeps the helper", "fail", false, kSame},
        {"the helper serves the next file", nullptr, true, kSame},
        {"helper killed between files", nullptr, false, kNone, true},
        {"the next file starts a new helper", nullptr, true, kNew},
        {"a crashing importer", "crash", false, kNone},
        {"after the crash", nullptr, true, kNew},
        {"a hanging importer is cut off", "hang", false, kNone},
        {"after the hang", nullptr, true, kNew},
        {"termination asked between files", nullptr, false, kNone, false, true},
        {"after the termination", nullptr, true, kNew},
    };
    // Nothing has been extracted yet, so this is -1 and the first step has to bring a positive id.
    pid_t before = extractor->HelperPid();
    int index = 0;
    for (const Step& step : steps) {
        if (step.killBefore) {
            // The check must come first: kill() with -1 would signal every process the user may
            // signal, and with 0 the whole process group.
            ASSERT_GT(before, 0);
            kill(before, SIGKILL);
        }
        if (step.abortBefore)
            extractor->ProcessAbortHandler();
        // The counter moves on just for steps with a text of their own: "fail" goes to step0.smp,
        // "crash" to step1.smp and "hang" to step2.smp. The good document is shared by the other
        // steps.
        std::string path = step.text ? mFolder.Document("step" + std::to_string(index++) + ".smp", step.text) : good;
        // Only the hanging importer gets a short limit: a helper that starts
        // slowly on a loaded machine must not count as hung.
        const bool hangs = step.text && std::string(step.text) == "hang";
        // Set again at every step, so the 500 ms of the hanging importer do not stay in force for
        // the step that has to start a new helper.
        extractor->SetHelperTimeLimit(hangs ? std::chrono::milliseconds(500) : MDImporterExtractor::kHelperTimeLimit);
        Fields f = Extract(*extractor, path);
        EXPECT_EQ(f.extracted, step.extracted) << step.name;
        if (f.extracted) {
            EXPECT_EQ(f.content, U("Good text")) << step.name;
            EXPECT_EQ(f.ImporterPid(), extractor->HelperPid()) << step.name;
        }
        pid_t after = extractor->HelperPid();
        switch (step.helper) {
        case kSame: EXPECT_EQ(after, before) << step.name; break;
        case kNew: EXPECT_TRUE(after > 0 && after != before) << step.name; break;
        case kNone: EXPECT_EQ(after, -1) << step.name; break;
        }
        // A step that ends without a helper leaves the old id in place. After the kill, for
        // instance, before still holds the dead helper's id, and the next step must show a
        // different one to count as kNew.
        if (after > 0)
            before = after;
    }
}

// Helpers that answer every request with the same bytes.
TEST_F(ImporterExtractorTest, BadReplies)
{
    mFolder.Install(kTestHelperImporter, "sample.so");
    const std::string document = mFolder.Document("doc.smp", "text");
    // A reply is a four-byte length, highest byte first, and then that many bytes: 3 with "abc", 7
    // with "<plist>". Four bytes of octal 377 announce 4294967295 bytes, and the last script ends
    // after three bytes of the length. The doubled backslashes leave the octal escapes to the
    // shell's printf. In the third script cat keeps the process alive, so it is not the script's
    // own exit that removes the helper.
    struct Case {
        const char* name;
        const char* script;  // after "#!/bin/sh"
        bool helperStays;
    } cases[] = {
        {"not a property list", "while :; do printf '\\000\\000\\000\\003abc' || exit 0; done", true},
        {"an XML property list", "while :; do printf '\\000\\000\\000\\007<plist>' || exit 0; done", true},
        {"length above the limit", "printf '\\377\\377\\377\\377'; exec cat >/dev/null", false},
        {"short reply", "printf '\\000\\000\\001'; exit 0", false},
    };
    int index = 0;
    for (const Case& c : cases) {
        std::string folder = mFolder / ("fake" + std::to_string(index++));
        std::filesystem::create_directories(folder);
        std::string script = std::string("#!/bin/sh\n") + c.script + "\n";
        // The helper is taken from beside the crawler path set below. No gleaner has to exist in
        // that folder, since just the folder part matters.
        WriteBytes(folder + "/sifter", script);
        // Without the execute bit the script could not be started, and every case would fail for
        // that reason instead of for its reply.
        chmod((folder + "/sifter").c_str(), 0755);
        auto extractor = MakeExtractor();
        extractor->SetCrawlerPath(folder + "/gleaner");
        // A helper that exceeds the limit is ended, so a short limit could fail the cases where it
        // should stay while a loaded machine is still starting the shell.
        extractor->SetHelperTimeLimit(std::chrono::seconds(30));
        EXPECT_FALSE(Extract(*extractor, document).extracted) << c.name;
        pid_t helper = extractor->HelperPid();
        EXPECT_EQ(helper > 0, c.helperStays) << c.name;
        // A reply of the announced length leaves the stream in step even when its content is
        // unusable, so the same process gets the next request. After a wrong or cut length there
        // is no telling where the next reply begins.
        if (c.helperStays) {
            EXPECT_FALSE(Extract(*extractor, document).extracted) << c.name;
            EXPECT_EQ(extractor->HelperPid(), helper) << c.name;
        }
    }
}

TEST_F(ImporterExtractorTest, NoHelperProgram)
{
    mFolder.Install(kTestHelperImporter, "sample.so");
    const std::string document = mFolder.Document("doc.smp", "text");
    // A path without any folder part, and one in a folder that was not created. Both must end in a
    // plain failure with no process left.
    for (const std::string& crawlerPath : {std::string("gleaner"), mFolder / "nowhere/gleaner"}) {
        auto extractor = MakeExtractor();
        extractor->SetCrawlerPath(crawlerPath);
        EXPECT_FALSE(Extract(*extractor, document).extracted) << crawlerPath;
        EXPECT_EQ(extractor->HelperPid(), -1) << crawlerPath;
    }
}

TEST_F(ImporterExtractorTest, InTheRegistryChain)
{
    mFolder.Install(kTestHelperImporter, "sample.so");
    EXPECT_NE(MakeImporterExtractor(), nullptr);

    Extractor registry;
    std::vector<std::string> names = registry.ChainNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "MDI"), names.end());
    // The registry hands the path on to the extractors in its chain; the importer extractor needs
    // it to find the helper.
    registry.SetCrawlerPath(std::string(WIMBREL_BINARY_DIR) + "/bin/gleaner");
    const std::string document = mFolder.Document("doc.smp", "Registry text\nauthor: Ann\n");
    WBItemType type = kWBItemOtherFile;
    // The type is also an output: it goes in as kWBItemOtherFile and comes back as the type the
    // importer's declaration gives.
    BasicExtractor* accepting = registry.GetExtractor(CFileSpec(document, false), type);
    ASSERT_NE(accepting, nullptr);
    EXPECT_EQ(accepting->Name(), "MDI");
    EXPECT_EQ(type, kWBItemPlainText);
    ExtractedFields fields;
    registry.Extract(U(document), fields);
    EXPECT_EQ(fields.content, U("Registry text\nauthor: Ann\n"));
    EXPECT_EQ(fields.people, U("Ann"));

    // A crashing importer: the file is still answered, with no importer metadata.
    const std::string crash = mFolder.Document("crash.smp", "crash");
    ExtractedFields crashed;
    registry.Extract(U(crash), crashed);
    EXPECT_TRUE(crashed.people.empty());
    // The raw bytes of the file must not turn up as its text when the importer fails.
    EXPECT_NE(Utf8(crashed.content), "crash");
    registry.Extract(U(document), fields);
    EXPECT_EQ(fields.people, U("Ann"));
}

}  // namespace
