// Other programs drive a running seeker over its session bus, as a user's
// script would: seeker runs as its own process (offscreen) in a session
// made by dbus-run-session, against a real warden on 127.0.0.1 that runs
// two indexes (culler and gleaner), logged in with the local login key both
// were given. Search runs the marked template with the text (the index logs
// the search and its hits), UpdateAll makes both indexes walk their folders
// again, UpdateFolder with a path and with a file URL updates the index
// that covers it, a number is refused with -10001, and SIGTERM leaves the
// search in today's history of the settings file.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "foundation/tests/support/process_test_support.h"
#include "foundation/text/utfconverter.h"
#include "indexer/indexconfig.h"
#include "indexer/tests/support/indexoffolder.h"
#include "starter/tests/support/wardenprocess.h"

namespace {

const std::string kSeekerPath = WIMBREL_BINARY_DIR "/bin/seeker";
constexpr char kRunSession[] = "/usr/bin/dbus-run-session";
constexpr double kServerLimit = 180;
constexpr char kLocalKey[] = "k3y-shared-by-seeker-and-warden";

// Runs a program to its end; its exit code and output (both streams).
int RunToEnd(const std::vector<std::string>& arguments, std::string* output, const std::string& folder)
{
    const std::string file = folder + "/run.out";
    std::vector<std::string> all = arguments;
    std::vector<char*> argv;
    for (std::string& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    ChildProcess child;
    child.Adopt(pid);
    if (!child.WaitForExit(60))
        return -1;
    *output = ReadText(file);
    return WIFEXITED(child.ExitStatus()) ? WEXITSTATUS(child.ExitStatus()) : -1;
}

// Today's date, local or universal (the file's form of dates).
std::string Today(bool universal)
{
    const std::time_t now = std::time(nullptr);
    std::tm when{};
    if (universal)
        gmtime_r(&now, &when);
    else
        localtime_r(&now, &when);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &when);
    return text;
}

}  // namespace

class SeekerScripting : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(kRunSession, X_OK) != 0)
            GTEST_SKIP() << kRunSession << " is missing (package dbus): the session-bus test cannot run";
        // Two indexes, started by the warden; Docs has a sub-folder.
        mkdir(Docs().c_str(), 0700);
        mkdir((Docs() + "/sub").c_str(), 0700);
        mkdir(Notes().c_str(), 0700);
        WriteBytes(Docs() + "/alpha-harbour.txt", "alpha harbour lantern\n");
        WriteBytes(Docs() + "/alpha-only.txt", "alpha meadow\n");
        WriteBytes(Docs() + "/sub/quarry.txt", "quarry ribbon\n");
        WriteBytes(Notes() + "/note.txt", "thistle walnut\n");
        WriteIndexOfFolder(IndexPath("Docs"), Docs(), true);
        WriteIndexOfFolder(IndexPath("Notes"), Notes(), true);
        StarterSettings settings;
        settings.mName = "Test Starter";
        StarterSettings::Source docs;
        docs.mID = 1;
        docs.mName = "Docs";
        docs.mPath = IndexPath("Docs");
        docs.mRunInBackground = true;
        StarterSettings::Source notes = docs;
        notes.mID = 2;
        notes.mName = "Notes";
        notes.mPath = IndexPath("Notes");
        settings.mSources = {docs, notes};
        settings.mHighestSrcID = 2;
        WriteUsers(mHome, settings);
        const std::string key = mHome.SecretFile("local-key", kLocalKey);
        mPort = mWarden.StartListening({"-localloginkey", "@" + key});
        ASSERT_NE(mPort, 0) << mWarden.Errors();
        ASSERT_TRUE(WaitFor([&] { return Crawled("Docs") && Crawled("Notes"); }, kServerLimit))
            << Log("Docs") << Log("Notes") << mHome.Log();

        // Seeker's own file: the server, the same local key, and a marked
        // template of two criteria over the server's two indexes.
        const std::string config = mHome.Root() / "home/config";
        mkdir(config.c_str(), 0700);
        WriteBytes(config + "/com.velmor.Seeker.prefs",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Preferences><templates>"
                   "<item><kind>1</kind><name>unmarked</name><simpleSearch>false</simpleSearch><queries>"
                   "<queryItem><string>x</string><fields>255</fields><operator>0</operator></queryItem></queries>"
                   "</item><item><kind>1</kind><name>marked</name><simpleSearch>false</simpleSearch><queries>"
                   "<queryItem><string>replaced</string><fields>255</fields><operator>4</operator></queryItem>"
                   "<queryItem><string>harbour</string><fields>255</fields><operator>0</operator></queryItem>"
                   "</queries><sources><sourceDesc><ID>77</ID><kind>1</kind><name>Test Starter</name></sourceDesc>"
                   "<sourceDesc><ID>1</ID><kind>2</kind><name>Docs</name></sourceDesc>"
                   "<sourceDesc><ID>2</ID><kind>2</kind><name>Notes</name></sourceDesc></sources>"
                   "<globalSearchTemplate>true</globalSearchTemplate></item></templates>"
                   "<localLoginKey>" + std::string(kLocalKey) + "</localLoginKey><remoteSources><source>"
                   "<host>127.0.0.1</host><port>" + std::to_string(mPort) + "</port><name>Test Starter</name>"
                   "<ID>77</ID></source></remoteSources></Preferences>");
        chmod((config + "/com.velmor.Seeker.prefs").c_str(), 0600);

        // seeker in its own session: the bus address and its pid are left
        // in files for the test.
        const std::string busConfig = mHome.Root() / "bus.conf";
        WriteBytes(busConfig, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig><type>session</type><listen>unix:path=" + (mHome.Root() / "bus") +
                              "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                              "<allow own=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
        const std::string script = "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > '" + (mHome.Root() / "address") +
                                   "'; echo $$ > '" + (mHome.Root() / "seeker.pid") + "'; exec '" + kSeekerPath +
                                   "' -platform offscreen";
        std::vector<std::string> arguments{kRunSession, "--config-file=" + busConfig, "--", "/bin/sh", "-c", script};
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string output = mHome.Root() / "seeker.out";
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, kRunSession, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        mSession.Adopt(pid);
        ASSERT_TRUE(WaitFor([&] { return !ReadText(mHome.Root() / "seeker.pid").empty(); }, 30));
        mSeekerPid = std::atoi(ReadText(mHome.Root() / "seeker.pid").c_str());
        mAddress = ReadText(mHome.Root() / "address");
        ASSERT_FALSE(mAddress.empty());
        // Seeker answers once its object is on the bus.
        ASSERT_TRUE(WaitFor([&] { return Call({"org.freedesktop.DBus.Peer.Ping"}) == 0; }, 60)) << SeekerOutput();
    }
    void TearDown() override
    {
        if (mSeekerPid > 0 && !mSession.Reap()) {
            kill(mSeekerPid, SIGKILL);
            mSession.WaitForExit(30);
        }
        for (const char* name : {"Docs", "Notes"})
            KillIndexerOf(IndexPath(name));
    }

    std::string Docs() const { return mHome.Root() / "Docs"; }
    std::string Notes() const { return mHome.Root() / "Notes"; }
    std::string IndexPath(const std::string& name) const { return mHome.Root() / (name + ".wbindex"); }
    std::string Log(const std::string& name) const { return ReadText(IndexPath(name) + "/WimbrelIndexer.log"); }
    // The index walked its folder once.
    bool Crawled(const std::string& index) const
    {
        return Log(index).find("Indexing + commit done") != std::string::npos;
    }
    // The line the index logged for the next search of word, once it comes.
    std::string SearchLine(const std::string& index, const std::string& word, size_t from) const
    {
        const std::string log = Log(index);
        for (size_t at = log.find("files found for", from); at != std::string::npos;
             at = log.find("files found for", at + 1)) {
            const size_t begin = log.rfind('\n', at) + 1;
            const std::string line = log.substr(begin, log.find('\n', at) - begin);
            if (line.find("[" + word + "]") != std::string::npos)
                return line;
        }
        return std::string();
    }
    // Seeker searches word (with the marked template) until the index finds
    // one document; the last line the index logged.
    // again: a command sent again before each new try (an index whose
    // administration login is still on its way is not updated yet).
    std::string SearchUntilFound(const std::string& index, const std::string& word,
                                 const std::vector<std::string>& again = {})
    {
        std::string line;
        bool first = true;
        WaitFor(
            [&] {
                if (!first && !again.empty())
                    Call(again);
                first = false;
                const size_t from = Log(index).size();
                if (Call({"com.velmor.Seeker.Search", "string:" + word}) != 0)
                    return false;
                WaitFor([&] { return !(line = SearchLine(index, word, from)).empty(); }, 60);
                if (line.find("1 of 1 files found") != std::string::npos)
                    return true;
                sleep(2);
                return false;
            },
            kServerLimit);
        return line;
    }
    std::string SeekerOutput() const { return ReadText(mHome.Root() / "seeker.out"); }
    // A method of seeker's object; dbus-send's exit code.
    int Call(const std::vector<std::string>& method, std::string* output = nullptr)
    {
        std::vector<std::string> arguments{"dbus-send", "--bus=" + mAddress, "--print-reply",
                                           "--dest=com.velmor.Seeker", "/Seeker"};
        arguments.insert(arguments.end(), method.begin(), method.end());
        std::string text;
        const int code = RunToEnd(arguments, &text, mHome.Root().Path());
        if (output)
            *output = text;
        return code;
    }

    WardenHome mHome;
    WardenProcess mWarden{mHome};
    unsigned short mPort = 0;
    ChildProcess mSession;
    int mSeekerPid = 0;
    std::string mAddress;
};

TEST_F(SeekerScripting, SearchUpdatesAndTodaysHistory)
{
    // The marked template's first criterion gets the text, its second stays:
    // only the document holding both words is found.
    std::string output;
    ASSERT_EQ(Call({"com.velmor.Seeker.Search", "string:alpha"}, &output), 0) << output;
    std::string line;
    ASSERT_TRUE(WaitFor([&] { return !(line = SearchLine("Docs", "alpha", 0)).empty(); }, kServerLimit))
        << Log("Docs") << Log("Notes") << SeekerOutput() << mHome.Log();
    EXPECT_NE(line.find("1 of 1 files found"), std::string::npos) << line;
    EXPECT_NE(line.find("[harbour]"), std::string::npos) << line;

    // Update all: both indexes walk their folders again and find the new
    // documents.
    WriteBytes(Docs() + "/fresh-docs.txt", "copper harbour\n");
    WriteBytes(Notes() + "/fresh-notes.txt", "bramble harbour\n");
    ASSERT_EQ(Call({"com.velmor.Seeker.UpdateAll"}, &output), 0) << output;
    line = SearchUntilFound("Docs", "copper", {"com.velmor.Seeker.UpdateAll"});
    EXPECT_NE(line.find("1 of 1 files found"), std::string::npos) << line << Log("Docs") << SeekerOutput();
    line = SearchUntilFound("Notes", "bramble", {"com.velmor.Seeker.UpdateAll"});
    EXPECT_NE(line.find("1 of 1 files found"), std::string::npos) << line << Log("Notes") << SeekerOutput();

    // Update a folder, by path and by file URL.
    WriteBytes(Docs() + "/sub/by-path.txt", "saddle harbour\n");
    ASSERT_EQ(Call({"com.velmor.Seeker.UpdateFolder", "variant:string:" + Docs() + "/sub"}, &output), 0) << output;
    line = SearchUntilFound("Docs", "saddle");
    EXPECT_NE(line.find("1 of 1 files found"), std::string::npos) << line << Log("Docs");
    WriteBytes(Docs() + "/sub/by-url.txt", "zephyr harbour\n");
    ASSERT_EQ(Call({"com.velmor.Seeker.UpdateFolder", "variant:string:file://" + Docs() + "/sub"}, &output), 0)
        << output;
    line = SearchUntilFound("Docs", "zephyr");
    EXPECT_NE(line.find("1 of 1 files found"), std::string::npos) << line << Log("Docs");

    // A number is no folder.
    EXPECT_NE(Call({"com.velmor.Seeker.UpdateFolder", "variant:int32:7"}, &output), 0);
    EXPECT_NE(output.find("-10001"), std::string::npos) << output;

    // SIGTERM quits as Quit does: the search is in today's history.
    ASSERT_EQ(kill(mSeekerPid, SIGTERM), 0);
    ASSERT_TRUE(mSession.WaitForExit(60)) << SeekerOutput();
    EXPECT_TRUE(WIFEXITED(mSession.ExitStatus()) && WEXITSTATUS(mSession.ExitStatus()) == 0) << SeekerOutput();
    const std::string settings = ReadText(mHome.Root() / "home/config/com.velmor.Seeker.prefs");
    const size_t begin = settings.find("<history>");
    const size_t end = settings.find("</history>");
    ASSERT_TRUE(begin != std::string::npos && end != std::string::npos) << settings;
    const std::string history = settings.substr(begin, end - begin);
    // Searches run in quick succession are kept as the last of them.
    EXPECT_NE(history.find("<string>zephyr</string>"), std::string::npos) << history;
    EXPECT_NE(history.find("<string>harbour</string>"), std::string::npos) << history;
    EXPECT_TRUE(history.find("<dateCreated>" + Today(false)) != std::string::npos ||
                history.find("<dateCreated>" + Today(true)) != std::string::npos)
        << history;
    mSeekerPid = 0;
}
