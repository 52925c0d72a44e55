// Warden.exe of the Windows tree under wine on 127.0.0.1, reached by this
// machine's clients: its command line, its settings file and log in the wine
// prefix, the starter protocol, and its DNS-SD registration through dnssd.dll
// (absent, or the tree's recording double).
// test-labels: process wine

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "foundation/platform/folder.h"
#include "foundation/tests/support/heldport.h"
#include "foundation/tests/support/scoped_env.h"
#include "starter/starter.h"
#include "starter/tests/support/wardenprocess.h"
#include "starter/tests/support/wineprograms.h"

namespace {

// The local login key the tests hand to Warden.exe, either straight on the command line or as the
// first line of a key file, and then log in with as administrator.
constexpr char kKey[] = "windows-local-key";

// Counts by searching again one character after the last hit, so overlapping matches count too:
// "aa" is found twice in "aaa". A text without the phrase gives 0.
int CountIn(const std::string& text, const std::string& what)
{
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// Fixture for tests that share one wine prefix. Settings and log live in the prefix and would
// outlast a test, so the starter's folders are removed both before and after it.
class WardenWindowsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty folder name means there is no Windows tree to run. The skip leaves SetUp at
        // once and the test body does not run, but TearDown still does, which is why that checks
        // mPrograms again.
        mPrograms = WindowsProgramsFolder();
        if (mPrograms.empty())
            GTEST_SKIP() << "run from the Windows tree (WIMBREL_WINDOWS_PROGRAMS names its programs' folder)";
        // Makes the prefix before its folders are used.
        WardenProcess help(mHome, kWineRun);
        // A failure here is fatal, so no test body runs against a prefix that could not start the
        // program.
        ASSERT_EQ(help.RunToEnd({Program(), "-h"}), 0) << help.Errors();
        RemoveStarterFolders();
        ForgetKnownServers();
    }
    void TearDown() override
    {
        if (!mPrograms.empty())
            RemoveStarterFolders();
    }
    // Clears both places Warden.exe writes to: the settings under the roaming folder and the log
    // under the documents folder. Tests also call it between two runs, so that a log check cannot
    // be met by text from the run before.
    static void RemoveStarterFolders()
    {
        for (const std::string& folder : {WineRoamingFolder(), WineDocumentsFolder()}) {
            // With an error code passed in, a folder that cannot be removed does not throw out of
            // SetUp or TearDown.
            std::error_code ignored;
            std::filesystem::remove_all(folder + "/Wimbrel Server", ignored);
        }
    }
    std::string Program(const std::string& name = "Warden.exe") const { return mPrograms + "/" + name; }
    static std::string Log() { return ReadText(WineDocumentsFolder() + "/Wimbrel Server/WimbrelStarter.log"); }
    // Starts the program on a free port and waits until it has recorded itself;
    // its port, 0 when it did not.
    unsigned short StartListening(WardenProcess& warden, const std::string& program,
                                  std::vector<std::string> arguments = {})
    {
        // Inserted in front, so the program stays the first element and the caller's own options
        // follow the common ones.
        arguments.insert(arguments.begin(), {program, "-port", "0", "-autostart", "0"});
        // No record of an earlier run (a killed one leaves its record).
        StarterSettings before = mHome.Settings();
        // The wait below takes a nonzero process id and port as the sign of a finished start.
        // Left-over values would satisfy it on the first look and return the port of a dead
        // process. The other settings are written back as they were read.
        before.mStarterPID = before.mStarterCurrentPort = 0;
        mHome.WriteSettings(before);
        warden.Start(arguments);
        StarterSettings running;
        // The wait also ends when the process has exited, so a failed start does not use up the
        // whole time limit.
        const bool recorded = WaitFor(
            [&] {
                running = mHome.Settings();
                // Both values must be there, since the port is what the caller connects to.
                return (running.mStarterPID != 0 && running.mStarterCurrentPort != 0) || !warden.Running();
            },
            kWardenStartLimit);
        // The wait succeeding does not yet mean a start: a program that exits at once with no
        // record also ends it. Asking Running() again turns that case into 0.
        return recorded && warden.Running() ? static_cast<unsigned short>(running.mStarterCurrentPort) : 0;
    }
    // One administration command; the children of its Result (Tag first).
    std::vector<mxml_node_t*> Command(StarterClient& client, mxml_node_t* command)
    {
        mxml_node_t* admin = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::starterAdmin);
        mxmlAdd(admin, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, command);
        // Counts up over the whole test, whichever client sends: the first command carries tag 1,
        // the next tag 2.
        XMLHelper::AddInt(command, StarterProtocol::commandTag, ++mTag);
        mxml_node_t* answer = client.Request(admin);
        // The returned nodes point into this answer, so the fixture keeps the tree until the test
        // ends. Callers must not delete them, unlike answers they get from Request() directly.
        mAnswers.emplace_back(answer, &mxmlDelete);
        std::vector<mxml_node_t*> children;
        mxml_node_t* result = XMLHelper::GetElement(answer, StarterProtocol::result);
        // An answer without a Result gives an empty list. Nodes that are not elements, such as
        // white space between tags, are left out, so a command that returns one value gives
        // exactly two entries: the Tag at 0 and the value at 1.
        for (mxml_node_t* child = result ? mxmlGetFirstChild(result) : nullptr; child;
             child = mxmlGetNextSibling(child))
            if (mxmlGetType(child) == MXML_ELEMENT)
                children.push_back(child);
        return children;
    }

    WardenHome mHome;
    // The starter's settings are read where Warden.exe keeps them.
    ScopedEnv mData{"XDG_DATA_HOME", WineRoamingFolder().c_str()};
    // Empty when the tests do not run from the Windows tree; SetUp then skips and TearDown leaves
    // the prefix alone.
    std::string mPrograms;
    int mTag = 0;
    // Owns the answers behind the nodes Command() has returned, and frees them with mxmlDelete.
    std::vector<std::unique_ptr<mxml_node_t, void (*)(mxml_node_t*)>> mAnswers;
};

TEST_F(WardenWindowsTest, HelpBadOptionsAndQuitAfterStartClearingItsRecord)
{
    WardenProcess help(mHome, kWineRun);
    EXPECT_EQ(help.RunToEnd({Program(), "-h"}), 0);
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(help.Output().rfind("usage: Warden [options...]", 0), 0u) << help.Output();
    // Whole, to its last option, with the log where Warden.exe keeps it.
    EXPECT_NE(help.Output().find("WimbrelStarter.log in the folder \"Wimbrel Server\""), std::string::npos)
        << help.Output();
    EXPECT_NE(help.Output().find("\n  -launch "), std::string::npos) << help.Output();
    WardenProcess bad(mHome, kWineRun);
    // "12a" starts with digits but is not a number, and must be refused with exit code 1 rather
    // than read as 12. Running it as Drover.exe also shows that the usage and the error text carry
    // that program's name.
    EXPECT_EQ(bad.RunToEnd({Program("Drover.exe"), "-port", "12a"}), 1);
    EXPECT_EQ(bad.Output().rfind("usage: Drover [options...]", 0), 0u) << bad.Output();
    EXPECT_NE(bad.Errors().find("Drover: "), std::string::npos) << bad.Errors();

    WardenProcess warden(mHome, kWineRun);
    // With -quit the program goes through a full start and then ends by itself, so the log and
    // settings below can be read without waiting.
    ASSERT_EQ(warden.RunToEnd({Program(), "-port", "0", "-quit", "-login", "Boss", "-pass", "pw"}), 0)
        << warden.Errors();
    const std::string log = Log();
    EXPECT_NE(log.find("Starting Starter\r\n"), std::string::npos) << log;  // a Windows text file
    EXPECT_NE(log.find("starter server port = "), std::string::npos) << log;
    EXPECT_LT(log.find("Starting Starter"), log.find("Stopping Starter")) << log;
    StarterSettings settings = mHome.Settings();
    // A run that ends by itself takes back its process id and port, whereas a killed one leaves
    // them in the file.
    EXPECT_EQ(settings.mStarterPID, 0);
    EXPECT_EQ(settings.mStarterCurrentPort, 0);
    const StarterSettings::User* boss = settings.SearchUserWithName("Boss");
    ASSERT_NE(boss, nullptr);
    // The settings hold a hash, not the password, so the expected value is made with the
    // HashPassword of the same settings.
    EXPECT_EQ(boss->mPasswordHash, settings.HashPassword("pw"));
}

TEST_F(WardenWindowsTest, ServesTheStarterProtocolToLinuxClients)
{
    StarterSettings settings;
    settings.mName = "Windows Starter";
    StarterSettings::Source docs;
    docs.mID = 1;
    docs.mName = "Docs";
    docs.mPath = mHome.Root() / "Docs.wbindex";
    docs.mUserUIDs = {2};
    docs.mAllowRemoteConnection = true;
    settings.mSources = {docs};
    settings.mHighestSrcID = 1;
    WriteUsers(mHome, settings);
    // The line ends in the Windows way. The administrator logs in further down with the bare key,
    // so the line end must not become part of it.
    const std::string keyFile = mHome.SecretFile("key", std::string(kKey) + "\r\n");
    WardenProcess warden(mHome, kWineRun);
    // The "@" says that a file name follows instead of the key itself. The name is turned into a
    // Windows path because Warden.exe opens the file from inside wine.
    const unsigned short port = StartListening(warden, Program(), {"-localloginkey", "@" + WinePath(keyFile)});
    ASSERT_NE(port, 0) << warden.Errors() << Log();

    // Public information and the login table.
    StarterClient user;
    ASSERT_TRUE(user.Open(port));
    EXPECT_EQ(user.PublicInfos().size(), 12u);
    bool logged = false, admin = false;
    // Four attempts on one connection, which a refused login must leave open. A wrong password
    // gives 3001 and an empty name 3000. With the right password the third argument decides: true
    // is refused with 3002 for this user, false is accepted.
    EXPECT_EQ(user.Login("reader", "wrong", false, false, "", &logged, &admin), 3001);
    EXPECT_FALSE(logged);
    EXPECT_EQ(user.Login("", "", false, false, "", &logged, &admin), 3000);
    EXPECT_EQ(user.Login("reader", "reader-pw", true, false, "", &logged, &admin), 3002);
    EXPECT_EQ(user.Login("reader", "reader-pw", false, false, "", &logged, &admin), 0);
    EXPECT_TRUE(logged);
    EXPECT_FALSE(admin);
    // A source that is not running is listed to no user.
    mxml_node_t* none = user.Request(mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getSources));
    // The administrator sends the same request further down and does get the source with id 1, so
    // the empty list here comes from who is asking.
    EXPECT_EQ(XMLHelper::GetElement(none, StarterProtocol::source), nullptr);
    mxmlDelete(none);

    // StartTLS, then bzip2 frames both ways.
    StarterClient secure;
    ASSERT_TRUE(secure.Open(port));
    mxml_node_t* tls = secure.Request(mxmlNewElement(MXML_NO_PARENT, StarterProtocol::startTLS));
    bool starting = false;
    EXPECT_TRUE(XMLHelper::GetBool(tls, nullptr, starting));
    mxmlDelete(tls);
    // Checked before the switch: starting the handshake with a server that had declined would
    // leave the two sides speaking different protocols.
    ASSERT_TRUE(starting);
    // Must come after the answer to startTLS has been read, since that answer still travels
    // unencrypted.
    secure.Connection().StartUsingSSL(true, "", 32, false);
    EXPECT_TRUE(secure.Connection().IsUsingSSL(nullptr));
    EXPECT_EQ(secure.PublicInfos().size(), 12u);
    mxml_node_t* enable = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::enableCompression);
    XMLHelper::AddString(enable, StarterProtocol::compressionMethod, "bzip2");
    secure.Send(enable);
    // The request itself goes out compressed, so an answer shows that the server can read such a
    // frame; the header checked below shows that it writes them too.
    secure.Send(mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getPublicInfos), XMLHelper::kBZip2Compression);
    std::string header;
    mxml_node_t* infos = secure.Receive(&header);
    EXPECT_EQ(header.rfind("xml-bzip2 ", 0), 0u) << header;
    EXPECT_NE(XMLHelper::GetElement(infos, StarterProtocol::challengeKey), nullptr);
    mxmlDelete(infos);

    // The administrator by the key read from its file: the settings round trip.
    StarterClient administrator;
    ASSERT_TRUE(administrator.Open(port));
    // Name and password are empty; the key alone makes this client an administrator.
    ASSERT_EQ(administrator.Login("", "", true, false, kKey, &logged, &admin), 0);
    EXPECT_TRUE(admin);
    mxml_node_t* sources = administrator.Request(mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getSources));
    mxml_node_t* source = XMLHelper::GetElement(sources, StarterProtocol::source);
    int id = 0;
    // The id stays 0 when the source or its id is absent, so the next check fails as well instead
    // of reading through a null pointer.
    EXPECT_TRUE(source && XMLHelper::GetInt(source, StarterProtocol::sourceID, id));
    EXPECT_EQ(id, 1);
    mxmlDelete(sources);
    std::vector<mxml_node_t*> got =
        Command(administrator, mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getStarterSettings));
    ASSERT_EQ(got.size(), 2u);
    // got[1] belongs to the answer kept in mAnswers, and mxmlAdd would move it out of there. The
    // copy can be given to the new command while the answer stays whole.
    mxml_node_t* tree = XMLHelper::DuplicateTree(got[1], nullptr);
    // The one change made; the rest of the settings goes back as it came, which lets the checks
    // below tell a lost field from a renamed one.
    XMLHelper::SetString(tree, "Name", "Renamed on Windows");
    mxml_node_t* set = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::setStarterSettings);
    mxmlAdd(set, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, tree);
    std::vector<mxml_node_t*> done = Command(administrator, set);
    ASSERT_EQ(done.size(), 2u);
    bool success = false;
    EXPECT_TRUE(XMLHelper::GetBool(done[1], nullptr, success));
    EXPECT_TRUE(success);
    // Read from the file in the prefix, so the new name has reached the disk and not just the
    // running program.
    StarterSettings saved = mHome.Settings();
    EXPECT_EQ(saved.mName, "Renamed on Windows");
    // The user's password hash must survive being sent to the client and back.
    EXPECT_EQ(saved.SearchUserWithName("reader")->mPasswordHash, settings.HashPassword("reader-pw"));

    // A bad frame ends only its own connection.
    StarterClient bad;
    ASSERT_TRUE(bad.Open(port));
    bad.Connection().SendData("xml abc\n", 10);
    EXPECT_TRUE(bad.ClosedByServer());
    StarterClient next;
    ASSERT_TRUE(next.Open(port));
    EXPECT_EQ(next.PublicInfos().size(), 12u);
    EXPECT_TRUE(warden.Running());
    // No dnssd.dll beside it: said once, and it serves on.
    EXPECT_EQ(CountIn(warden.Errors(), "Service discovery (DNS-SD) is not available"), 1) << warden.Errors();
    warden.Kill();
}

// Warden.exe copied beside the recording double of dnssd.dll.
// Warden.exe launched with -quitorphan by a client that names itself in the
// key file watches that client, though it is not its parent: it stays while
// the client runs and ends once it has ended, also when it had ended before
// Warden.exe started.
TEST_F(WardenWindowsTest, QuitOrphanWatchesTheLauncherTheKeyFileNames)
{
    // The client: a program of the prefix that stays until it is killed,
    // started before Warden.exe.
    const std::string idFile = mHome.Root() / "launcher.out";
    WardenProcess launcher(mHome, kWineRun);
    {
        // Both variables are set just around the start of argdump.exe, which inherits them; the
        // Warden.exe started later does not.
        ScopedEnv sleep("WIMBREL_ARGDUMP_SLEEP", "600");
        ScopedEnv own("WIMBREL_ARGDUMP_OWN_ID", "1");
        launcher.Start({Program("argdump.exe"), WinePath(idFile)});
    }
    std::string id;
    // The wait also ends when the launcher has exited without writing its id. The id is then still
    // empty and the assertion after the wait reports it.
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string text = ReadText(idFile);
            const size_t at = text.find("self ");
            // The line counts once its newline is there, so an id that is still being written is
            // not cut short.
            if (at == std::string::npos || text.find('\n', at) == std::string::npos)
                return !launcher.Running();
            // Skips the five characters of "self " and stops before the newline: for "self 312" at
            // the start of the file the newline is at 8, and 8 - 0 - 5 = 3 characters give "312".
            id = text.substr(at + 5, text.find('\n', at) - at - 5);
            return true;
        },
        kWardenStartLimit));
    ASSERT_FALSE(id.empty());
    // The key is the first line and the launcher's id the second.
    const std::string keyFile = mHome.SecretFile("key", std::string(kKey) + "\r\n" + id + "\r\n");
    const std::vector<std::string> arguments{"-quitorphan", "-localloginkey", "@" + WinePath(keyFile)};
    const std::string gone = "the program that launched this starter has ended";
    {
        WardenProcess warden(mHome, kWineRun);
        ASSERT_NE(StartListening(warden, Program(), arguments), 0) << warden.Errors() << Log();
        // A few of its looks at the launcher, which runs.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_TRUE(warden.Running()) << Log();
        EXPECT_EQ(Log().find(gone), std::string::npos) << Log();
        // Nothing asks Warden.exe to stop; its exit must follow from the launcher's end alone.
        launcher.Kill();
        EXPECT_TRUE(warden.WaitForExit()) << Log();
        EXPECT_NE(Log().find(gone), std::string::npos) << Log();
    }
    // Gone before Warden.exe starts.
    RemoveStarterFolders();
    WardenProcess warden(mHome, kWineRun);
    // The result is not checked: depending on how soon the program notices the missing launcher,
    // it may or may not be seen with its record first.
    StartListening(warden, Program(), arguments);
    EXPECT_TRUE(warden.WaitForExit()) << Log();
    EXPECT_NE(Log().find(gone), std::string::npos) << Log();
    EXPECT_EQ(mHome.Settings().mStarterPID, 0);
}

TEST_F(WardenWindowsTest, RegistersThroughDNSSDAndServesOnWhenItFails)
{
    const std::filesystem::path folder = mHome.Root() / "with dnssd";
    std::filesystem::create_directories(folder);
    // Windows looks for a library in the program's own folder first. The double is kept in a
    // subfolder of the programs, so the tests that run Warden.exe from there do not load it.
    std::filesystem::copy_file(Program(), folder / "Warden.exe");
    std::filesystem::copy_file(mPrograms + "/dnssd-double/dnssd.dll", folder / "dnssd.dll");
    const std::string record = mHome.Root() / "dnssd.txt";
    // The double runs inside wine, so it is given a Windows path for a file this process reads by
    // its Linux name.
    ScopedEnv recordEnv("WIMBREL_DNSSD_RECORD", WinePath(record).c_str());

    for (const bool remote : {false, true}) {
        StarterSettings settings;
        settings.mName = remote ? "Shared Starter" : "Local Starter";
        // An administrator allowed from elsewhere opens it to the network.
        if (remote)
            WriteUsers(mHome, settings);
        else
            mHome.WriteSettings(settings);
        // Otherwise the second round would find the first round's line and compare against the
        // wrong name and port.
        std::filesystem::remove(record);
        WardenProcess warden(mHome, kWineRun);
        const unsigned short port = StartListening(warden, (folder / "Warden.exe").string());
        ASSERT_NE(port, 0) << warden.Errors() << Log();
        std::string calls;
        // Waits for a complete first line; the text read last stays in calls for the comparison.
        EXPECT_TRUE(WaitFor([&] { return (calls = ReadText(record)).find('\n') != std::string::npos; }, 30))
            << warden.Errors() << Log();
        const std::string first = calls.substr(0, calls.find('\n') + 1);
        // The first word of the line is dropped before comparing. In DNS-SD, interface 0 means all
        // interfaces and -1 this machine only, which matches whether the starter is open to the
        // network. The port is expected in network byte order: on a little-endian machine 8080
        // (0x1F90) appears as 36895 (0x901F).
        EXPECT_EQ(first.substr(first.find(' ') + 1),
                  "register ref=1 flags=0 interface=" + std::string(remote ? "0" : "-1") + " name=" +
                      settings.mName + " type=_wimbrel-serv._tcp domain=(null) host=(null) port=" +
                      std::to_string(htons(port)) + " txt=0 error=0\n");
        EXPECT_EQ(warden.Errors().find("DNS-SD"), std::string::npos) << warden.Errors();
        warden.Kill();
        // The next round uses the same settings file, so this process must be gone before it is
        // rewritten and another one starts on it.
        ASSERT_TRUE(warden.WaitForExit());
    }

    // The library reporting an error: the starter serves on.
    ScopedEnv errorEnv("WIMBREL_DNSSD_ERROR", "-65537");
    std::filesystem::remove(record);
    WardenProcess warden(mHome, kWineRun);
    const unsigned short port = StartListening(warden, (folder / "Warden.exe").string());
    ASSERT_NE(port, 0) << warden.Errors() << Log();
    // Waiting for the failed call to be recorded makes sure the client below connects after the
    // failure, not before it.
    EXPECT_TRUE(WaitFor([&] { return ReadText(record).find("error=-65537") != std::string::npos; }, 30))
        << ReadText(record) << warden.Errors();
    StarterClient client;
    ASSERT_TRUE(client.Open(port));
    EXPECT_EQ(client.PublicInfos().size(), 12u);
    warden.Kill();
}

// As on Linux, a second Warden.exe on the settings another one serves
// refuses to start and names that one, which serves on with its record.
TEST_F(WardenWindowsTest, ASecondWardenOnTheSameSettingsRefusesToStart)
{
    WardenProcess first(mHome, kWineRun);
    const unsigned short port = StartListening(first, Program(), {"-localloginkey", kKey});
    ASSERT_NE(port, 0) << first.Errors();
    // The first starter's record, kept to compare with after the second one has tried.
    const StarterSettings recorded = mHome.Settings();

    WardenProcess second(mHome, kWineRun);
    // Started directly, because StartListening would first set the running starter's process id
    // and port to 0 in the settings.
    EXPECT_EQ(second.RunToEnd({Program(), "-port", "0", "-autostart", "0"}), kStarterExitAnotherServes);
    EXPECT_NE(second.Errors().find("Warden: warden " + std::to_string(recorded.mStarterPID) +
                                   " already serves these settings on port " + std::to_string(port) +
                                   ": use that one, or stop it before starting warden again"),
              std::string::npos)
        << second.Errors();
    // The refused program must leave the record as it found it, or clients would no longer find
    // the running one.
    EXPECT_EQ(mHome.Settings().mStarterPID, recorded.mStarterPID);
    EXPECT_EQ(mHome.Settings().mStarterCurrentPort, port);
    StarterClient client;
    ASSERT_TRUE(client.Open(port));
    // Here the key was given on the command line itself, without "@" and a file.
    EXPECT_EQ(client.Login("", "", true, false, kKey), 0);
    EXPECT_TRUE(first.Running());
}

// Bad settings and a taken port end as on Linux, logged with the Windows
// error codes.
TEST_F(WardenWindowsTest, ATakenPortOrAGarbageCertificateFailsTheStartAndABrokenFileStartsAfresh)
{
    // Keeps a port occupied by this process for the whole run of Warden.exe; it is released after
    // the program has ended.
    HeldPort taken;
    ASSERT_NE(taken.Port(), 0);
    WardenProcess inUse(mHome, kWineRun);
    const int status = inUse.RunToEnd({Program(), "-port", std::to_string(taken.Port()), "-autostart", "0"});
    taken.Release();
    EXPECT_EQ(status, 2);
    EXPECT_NE(Log().find("class=NetC, what=5"), std::string::npos) << Log();
    // A successful start logs this text, as the other runs check, so its absence shows that the
    // program did not get as far as serving.
    EXPECT_EQ(Log().find("starter server port"), std::string::npos) << Log();
    StarterSettings failed = mHome.Settings();
    // The failure is also kept in the settings file, where it can be read after the program has
    // ended, while no process id is left behind.
    EXPECT_EQ(failed.mErrorCode, 100);
    EXPECT_EQ(failed.mStarterPID, 0);
    RemoveStarterFolders();

    const std::string certificate = mHome.Root() / "garbage.pem";
    const std::string key = mHome.Root() / "garbage-key.pem";
    // Both files exist and can be read, so the start fails over what they contain and not over a
    // missing file.
    WriteBytes(certificate, "not a certificate\n");
    WriteBytes(key, "not a key\n");
    StarterSettings settings;
    settings.mTLSCertificate = WinePath(certificate);
    settings.mTLSPrivateKey = WinePath(key);
    mHome.WriteSettings(settings);
    WardenProcess garbage(mHome, kWineRun);
    EXPECT_EQ(garbage.RunToEnd({Program(), "-port", "0", "-autostart", "0"}), 2);
    EXPECT_NE(Log().find("### SSL/TLS CAN'T BE USED ###"), std::string::npos) << Log();
    EXPECT_NE(Log().find("    Certificate: " + WinePath(certificate)), std::string::npos) << Log();
    EXPECT_EQ(Log().find("starter server port"), std::string::npos);
    RemoveStarterFolders();

    // A settings file that does not parse: the starter runs on defaults.
    std::filesystem::create_directories(WineRoamingFolder() + "/Wimbrel Server");
    // The text breaks off inside the Name element, with no closing tags.
    WriteBytes(WineRoamingFolder() + "/Wimbrel Server/Wimbrel Starter Settings.wbsstg", "<?xml version=\"1.0\"?><Settings><Name>broken");
    WardenProcess broken(mHome, kWineRun);
    // Exit code 0 shows that the unreadable file did not stop the start, in contrast to the two
    // cases above, which end with 2.
    EXPECT_EQ(broken.RunToEnd({Program(), "-port", "0", "-quit"}), 0) << broken.Errors();
    EXPECT_NE(Log().find("starter server port = "), std::string::npos) << Log();
    EXPECT_EQ(mHome.Settings().mStarterPID, 0);
}

}  // namespace
