// Items changed between the gleaner's look at them and its read: the real
// gleaner is held before its open of a file (journalhold.so preloaded), the
// file is swapped for something else, and the gleaner let go.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "crawler/extractorregistry.h"
#include "crawler/tests/support/gleanerprocess_support.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/tests/support/journalhold_env.h"
#include "foundation/tests/support/process_test_support.h"
#include "foundation/tests/support/xmltree.h"

namespace {

namespace fs = std::filesystem;

// The kinds of file read by different readers of the gleaner, and which of
// an extraction's opens of the file is the reader's: the first is its look
// (can it be read at all); a Word document's signature is read in between.
struct Kind {
    const char* name;
    std::string bytes;
    int readOpen;
};
const Kind kKinds[] = {
    {"heron.txt", "a heron in the reeds\n", 2},         // the text importer
    {"heron.rtf", "{\\rtf1 a heron in the reeds}", 2},  // the rich text reader
    {"heron.pdf", "%PDF-1.4\n%a heron\n", 2},           // the PDF reader
    {"heron.docx", "PK\x03\x04 a heron", 2},            // the office importer
    {"heron.icalevent",
     "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>summary</key><string>a heron</string></dict></plist>",
     2},  // the calendar reader
    // the Word reader
    {"heron.doc", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + std::string(2048, 'h'), 3},
};

class GleanerSwapTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(mTop); }

    void TearDown() override { Stop(); }

    // Starts a gleaner that holds before its open number `count` of files
    // named name.
    void StartHeldAt(const std::string& name, int count)
    {
        fs::create_directories(mGate);
        WriteBytes(mGate + "/at", "gleaner open " + name + " " + std::to_string(count) + "\n");
        WriteBytes(mGate + "/armed", "");
        mWorld.WriteParams();
        fs::remove(mWorld.ResultPath());  // an earlier gleaner's
        {
            ScopedJournalHold hold(mGate);
            mWorld.Start();
        }
        const auto port = mWorld.WaitForPort();
        ASSERT_TRUE(port);
        mClient = std::make_unique<LinkClient>(*port);
        ASSERT_EQ(mClient->Handshake(), "Welcome to Gleaner\n1.1\n");
    }

    bool Held() { return WaitFor([&] { return PathExists(mGate + "/held"); }, kProcessWaitSeconds); }
    void Release() { WriteBytes(mGate + "/release", ""); }

    void Stop()
    {
        if (!mClient)
            return;
        Release();
        mClient->Close();
        mClient.reset();
        EXPECT_EQ(mWorld.WaitForExit(), 0);
    }

    // The text of the answer to an extraction; nothing when none came.
    std::optional<std::string> Content()
    {
        Tree root;
        try {
            root.reset(mClient->ReceiveResult(static_cast<unsigned int>(kProcessWaitSeconds)));
        } catch (...) {
            return std::nullopt;  // none in time
        }
        if (!root)
            return std::nullopt;
        mxml_node_t* content = ResultElement(root.get());
        if (!content || std::string(mxmlGetElement(content)) != CrawlerCommand::fileContent)
            return std::nullopt;
        std::string text;
        XMLHelper::GetString(content, CrawlerCommand::fileContentContent, text);
        return text;
    }

    // Puts a file of these bytes in path's place in one step.
    void PutFile(const std::string& path, const std::string& bytes)
    {
        WriteBytes(path + ".new", bytes);
        ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    }

    // Opens the writing end of the pipe at path once a reader waits on it,
    // or gives up once done() holds; -1 then.
    template <class Done>
    int PipeWriter(const std::string& path, Done done)
    {
        int fd = -1;
        WaitFor(
            [&] {
                fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return fd >= 0 || done();
            },
            kProcessWaitSeconds);
        return fd;
    }

    GleanerWorld mWorld;
    std::unique_ptr<LinkClient> mClient;
    const std::string mTop = mWorld.Scratch() / "top";
    const std::string mGate = mWorld.Scratch() / "gate";
};

// A named pipe put in a file's place after the gleaner found the file
// readable: its read does not wait for a writer that never comes; the
// answer is empty and the log says why in words.
TEST_F(GleanerSwapTest, APipePutInAFilesPlaceBeforeItsReadIsNotWaitedOn)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const std::string path = mTop + "/" + kind.name;
        WriteBytes(path, kind.bytes);
        StartHeldAt(kind.name, kind.readOpen);
        mClient->SendCommand(CrawlerCommand::extractorCommand, {ExtractCommand(path)});
        ASSERT_TRUE(Held());
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        Release();

        const std::optional<std::string> text = Content();
        EXPECT_EQ(text, "") << mWorld.ReadLog();
        if (!text) {
            // Stuck on the pipe.
            mWorld.Kill(SIGKILL);
            mWorld.WaitForExit();
            mClient.reset();
        }
        EXPECT_NE(mWorld.ReadLog().find(std::string(Extractor::kUnreadableFileLogPrefix) + path +
                                        " (neither a file nor a folder"),
                  std::string::npos)
            << mWorld.ReadLog();
        Stop();
        fs::remove_all(mGate);
        fs::remove(path);
    }
}

// A file swapped for a link to a file outside the folder just before its
// read, and back just after: what lies outside is never read. The outside
// file is a named pipe, so that the test knows when (if ever) the gleaner
// opened it, and puts the file back then.
TEST_F(GleanerSwapTest, ALinkStandingInAFilesPlaceOnlyDuringItsReadIsNotFollowed)
{
    const std::string outside = mWorld.Scratch() / "outside";
    fs::create_directories(outside);
    const std::string secret = outside + "/secret";
    ASSERT_EQ(mkfifo(secret.c_str(), 0600), 0);
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const std::string path = mTop + "/" + kind.name;
        WriteBytes(path, kind.bytes);
        StartHeldAt(kind.name, kind.readOpen);
        mClient->SendCommand(CrawlerCommand::extractorCommand, {ExtractCommand(path)});
        ASSERT_TRUE(Held());
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_EQ(symlink(secret.c_str(), path.c_str()), 0);
        Release();

        const std::string refused = std::string(Extractor::kUnreadableFileLogPrefix) + path;
        const int writer =
            PipeWriter(secret, [&] { return mWorld.ReadLog().find(refused) != std::string::npos; });
        EXPECT_LT(writer, 0) << "the gleaner opened the file the link led to";
        if (writer >= 0) {
            PutFile(path, kind.bytes);
            const std::string words = kind.name == std::string("heron.rtf") ? "{\\rtf1 a secret curlew}"
                                                                             : "a secret curlew\n";
            // A reader that found the pipe no file may have gone already
            // (the link layer has broken pipes ignored).
            if (write(writer, words.data(), words.size()) < 0) {
            }
            close(writer);
        }
        const std::optional<std::string> text = Content();
        ASSERT_TRUE(text) << mWorld.ReadLog();
        EXPECT_EQ(text->find("curlew"), std::string::npos) << *text;
        Stop();
        fs::remove_all(mGate);
        fs::remove(path);
    }
}

// The folder of a file swapped for a link to a folder outside, holding a
// file of the same name, just before the file's read (a gleaner started
// again knows no walk above it): what lies outside is not read.
TEST_F(GleanerSwapTest, AFolderSwappedForALinkJustBeforeAFilesReadIsNotReadThrough)
{
    const std::string outside = mWorld.Scratch() / "outside";
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        fs::create_directories(mTop + "/sub");
        fs::create_directories(outside);
        const std::string path = mTop + "/sub/" + kind.name;
        WriteBytes(path, kind.bytes);
        WriteBytes(outside + "/" + kind.name, kind.name == std::string("heron.rtf") ? "{\\rtf1 a secret curlew}"
                                                                                  : "a secret curlew\n");
        StartHeldAt(kind.name, kind.readOpen);
        mClient->SendCommand(CrawlerCommand::extractorCommand, {ExtractCommand(path)});
        ASSERT_TRUE(Held());
        ASSERT_EQ(rename((mTop + "/sub").c_str(), (mTop + "/away").c_str()), 0);
        ASSERT_EQ(symlink(outside.c_str(), (mTop + "/sub").c_str()), 0);
        Release();

        const std::optional<std::string> text = Content();
        ASSERT_TRUE(text) << mWorld.ReadLog();
        EXPECT_EQ(text->find("curlew"), std::string::npos) << *text;
        EXPECT_NE(mWorld.ReadLog().find(std::string(Extractor::kUnreadableFileLogPrefix) + path +
                                        " (another file took its place while it was read)"),
                  std::string::npos)
            << mWorld.ReadLog();
        Stop();
        fs::remove_all(mGate);
        fs::remove(mTop + "/sub");
        fs::remove_all(mTop + "/away");
        fs::remove_all(outside);
    }
}

// A file saved in its place in the same folder while the gleaner reads it
// (a new file renamed over it, as editors save): the text read, old or new,
// is kept, and the file is not said unreadable.
TEST_F(GleanerSwapTest, AFileSavedInItsPlaceWhileItIsReadKeepsItsText)
{
    // Read by the text importer (which opens the file by its name) and by
    // the rich text reader.
    for (const Kind* read : {&kKinds[0], &kKinds[1]}) {
        const Kind& kind = *read;
        SCOPED_TRACE(kind.name);
        const std::string path = mTop + "/" + kind.name;
        WriteBytes(path, kind.bytes);
        StartHeldAt(kind.name, kind.readOpen);
        mClient->SendCommand(CrawlerCommand::extractorCommand, {ExtractCommand(path)});
        ASSERT_TRUE(Held());
        PutFile(path,
                kind.name == std::string("heron.rtf") ? "{\\rtf1 a heron saved again}" : "a heron saved again\n");
        Release();

        const std::optional<std::string> text = Content();
        ASSERT_TRUE(text) << mWorld.ReadLog();
        EXPECT_NE(text->find("heron"), std::string::npos) << *text << mWorld.ReadLog();
        EXPECT_EQ(mWorld.ReadLog().find(std::string(Extractor::kUnreadableFileLogPrefix) + path), std::string::npos)
            << mWorld.ReadLog();
        Stop();
        fs::remove_all(mGate);
        fs::remove(path);
    }
}

}  // namespace
