// The real warden on 127.0.0.1, reached as its peers and users reach it: its
// command line, its settings file and log, and the starter protocol.
// test-labels: process

#include <arpa/inet.h>
#include <bzlib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "foundation/settings/preferences.h"
#include "foundation/tests/support/heldport.h"
#include "starter/starter.h"
#include "support/wardenprocess.h"

namespace {

std::string Usage()
{
    return "usage: warden [options...]\n"
           "The starter service of this user's server: it lists the server's indexes\n";
}

// A plain socket to 127.0.0.1:port that has passed the greeting; -1 on failure.
int GreetedSocket(unsigned short port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        close(fd);
        return -1;
    }
    timeval limit{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string greeting = std::string(StarterProtocol::greating) + "\n";
    send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    std::string answer;
    for (char c = 0; CountOf(answer, "\n") < 2 && recv(fd, &c, 1, 0) == 1;)
        answer += c;
    if (answer != std::string(StarterProtocol::greatingAnswer) + "\n2.1\n") {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendBytes(int fd, const std::string& bytes)
{
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Waits for the server to close the socket (true), or for data or the
// socket's time-out (false).
bool ServerCloses(int fd)
{
    char c = 0;
    return recv(fd, &c, 1, 0) == 0;
}

// A framed request on a plain socket.
std::string Frame(const std::string& body) { return "xml " + std::to_string(body.size()) + "\n" + body; }

std::string Document(const char* rootName)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><" + std::string(rootName) + "/>";
}

// Reads one frame from a plain socket: its header line and body.
bool ReadFrame(int fd, std::string& header, std::string& body)
{
    header.clear();
    for (char c = 0; recv(fd, &c, 1, 0) == 1;) {
        if (c == '\n') {
            const long long length = std::atoll(header.c_str() + header.rfind(' ') + 1);
            body.assign(static_cast<size_t>(length), '\0');
            for (size_t got = 0; got < body.size();) {
                const ssize_t n = recv(fd, &body[got], body.size() - got, 0);
                if (n <= 0)
                    return false;
                got += static_cast<size_t>(n);
            }
            return true;
        }
        header += c;
    }
    return false;
}

std::string RootName(mxml_node_t* root) { return root && mxmlGetElement(root) ? mxmlGetElement(root) : ""; }

TEST(WardenTest, BadOptionsPrintTheUsageAndChangeNothing)
{
    WardenHome home;
    WardenProcess help(home);
    EXPECT_EQ(help.RunToEnd({"-h"}), 0);
    EXPECT_EQ(help.Output().rfind(Usage(), 0), 0u) << help.Output();
    EXPECT_EQ(CountOf(help.Output(), "\n"), 22);

    const std::vector<std::vector<std::string>> bad = {{"-port", "12a"},          {"-autostart", "01"},
                                                       {"-port", "70000"},        {"-login", "a", "-pass", ""},
                                                       {"-h", "-bogus"},          {"-pass", "pw"}};
    for (const auto& arguments : bad) {
        WardenProcess warden(home);
        EXPECT_EQ(warden.RunToEnd(arguments), 1) << arguments[0] << " " << arguments[1];
        EXPECT_EQ(CountOf(warden.Output(), "usage: warden"), 1) << warden.Output();
    }
    EXPECT_NE(access(home.SettingsPath().c_str(), F_OK), 0);
    EXPECT_NE(access(home.LogPath().c_str(), F_OK), 0);
}

TEST(WardenTest, QuitAfterStartAppliesOptionsAndClearsItsRecord)
{
    WardenHome home;
    WardenProcess warden(home);
    ASSERT_EQ(warden.RunToEnd({"-port", "0", "-quit", "-autostart", "0", "-login", "Boss", "-pass", "pw"}), 0)
        << warden.Errors();
    // Nothing failed: nothing reaches the terminal (DNS-SD's refusal, when
    // there is no service daemon, goes to the log).
    EXPECT_EQ(warden.Errors(), "");
    const std::string log = home.Log();
    EXPECT_NE(log.find("Starting Starter\n"), std::string::npos) << log;
    EXPECT_NE(log.find("starter server port = "), std::string::npos) << log;
    EXPECT_NE(log.find("Stopping Starter\n"), std::string::npos) << log;
    EXPECT_LT(log.find("Starting Starter"), log.find("Stopping Starter"));

    StarterSettings settings = home.Settings();
    EXPECT_EQ(settings.mStarterPID, 0);
    EXPECT_EQ(settings.mStarterCurrentPort, 0);
    EXPECT_EQ(settings.mErrorCode, 0);
    EXPECT_TRUE(settings.mDisableLaunchAtStartup);
    const StarterSettings::User* boss = settings.SearchUserWithName("Boss");
    ASSERT_NE(boss, nullptr);
    EXPECT_TRUE(boss->mAdmin);
    EXPECT_TRUE(boss->mRemoteAdmin);
    EXPECT_EQ(boss->mPasswordHash, settings.HashPassword("pw"));
    // The password itself is nowhere in the settings or the log.
    EXPECT_EQ(ReadText(home.SettingsPath()).find(">pw<"), std::string::npos);
}

// Options applied with -quit while another warden runs on the same settings
// would erase the running one's record at once (its clients no longer find
// it) and be lost when it next writes its own copy: the run is refused in
// one sentence and changes nothing.
TEST(WardenTest, QuitAfterStartWhileAWardenRunsChangesNothingAndSaysWhy)
{
    WardenHome home;
    WardenProcess running(home);
    const unsigned short port = running.StartListening({});
    ASSERT_NE(port, 0);
    ASSERT_TRUE(running.WaitForRecordedPort(port));
    const std::string before = ReadText(home.SettingsPath());

    WardenProcess apply(home);
    EXPECT_EQ(apply.RunToEnd({"-port", "0", "-quit", "-autostart", "0", "-login", "Late", "-pass", "pw"}),
              kStarterExitStartFailed);
    EXPECT_EQ(apply.Errors(), "warden: warden " + std::to_string(running.Pid()) + " runs on port " +
                                  std::to_string(port) +
                                  " with these settings, which change only while it is stopped: stop it, then run "
                                  "warden -quit again\n");
    EXPECT_EQ(ReadText(home.SettingsPath()), before);

    // The running warden still serves, and its own writes bring no stranger.
    StarterClient client;
    EXPECT_TRUE(client.Open(port));
    running.Signal(SIGTERM);
    ASSERT_TRUE(running.WaitForExit());
    StarterSettings stopped = home.Settings();
    EXPECT_EQ(stopped.mStarterPID, 0);
    EXPECT_EQ(stopped.SearchUserWithName("Late"), nullptr);

    // Once it is stopped, the same run applies.
    EXPECT_EQ(apply.RunToEnd({"-port", "0", "-quit", "-autostart", "0", "-login", "Late", "-pass", "pw"}), 0)
        << apply.Errors();
    EXPECT_NE(home.Settings().SearchUserWithName("Late"), nullptr);
}

// A warden started while another runs records itself where it does not
// find the other's lock (beside a warden of an earlier version, which takes
// none; here its file is removed); the older one, stopped later, leaves that
// record: its clearing would hide the running one.
TEST(WardenTest, AWardenThatStopsLeavesTheRecordOfOneStartedAfterIt)
{
    WardenHome home;
    WardenProcess older(home);
    const unsigned short olderPort = older.StartListening({});
    ASSERT_NE(olderPort, 0);
    ASSERT_TRUE(older.WaitForRecordedPort(olderPort));
    ASSERT_EQ(unlink(home.SettingsLockPath().c_str()), 0);
    WardenProcess newer(home);
    const unsigned short newerPort = newer.StartListening({});
    ASSERT_NE(newerPort, 0);
    ASSERT_TRUE(newer.WaitForRecordedPort(newerPort));

    older.Signal(SIGTERM);
    ASSERT_TRUE(older.WaitForExit());
    StarterSettings settings = home.Settings();
    EXPECT_EQ(settings.mStarterPID, newer.Pid());
    EXPECT_EQ(settings.mStarterCurrentPort, newerPort);
    StarterClient client;
    EXPECT_TRUE(client.Open(newerPort));

    newer.Signal(SIGTERM);
    ASSERT_TRUE(newer.WaitForExit());
    settings = home.Settings();
    EXPECT_EQ(settings.mStarterPID, 0);
    EXPECT_EQ(settings.mStarterCurrentPort, 0);
}

// The settings tree an administrator's connection gets; null when none came.
mxml_node_t* SettingsTree(StarterClient& admin)
{
    mxml_node_t* get = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::starterAdmin);
    AdminCommand(get, StarterProtocol::getStarterSettings, 1);
    mxml_node_t* got = admin.Request(get);
    mxml_node_t* result = XMLHelper::GetElement(got, StarterProtocol::result);
    mxml_node_t* tree = nullptr;
    for (mxml_node_t* child = result ? mxmlGetFirstChild(result) : nullptr; child; child = mxmlGetNextSibling(child))
        if (mxmlGetType(child) == MXML_ELEMENT && RootName(child) != StarterProtocol::commandTag)
            tree = XMLHelper::DuplicateTree(child, nullptr);
    mxmlDelete(got);
    return tree;
}

// Sends the settings tree (taken) through an administrator's connection: the
// answer's success, false when none came.
bool SendSettings(StarterClient& admin, mxml_node_t* tree)
{
    mxml_node_t* set = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::starterAdmin);
    mxmlAdd(AdminCommand(set, StarterProtocol::setStarterSettings, 2), MXML_ADD_AFTER, MXML_ADD_TO_PARENT, tree);
    mxml_node_t* done = nullptr;
    try {
        done = admin.Request(set);
    } catch (...) {
        return false;
    }
    bool success = false;
    mxml_node_t* result = XMLHelper::GetElement(done, StarterProtocol::result);
    for (mxml_node_t* child = result ? mxmlGetFirstChild(result) : nullptr; child; child = mxmlGetNextSibling(child))
        if (mxmlGetType(child) == MXML_ELEMENT && RootName(child) != StarterProtocol::commandTag)
            XMLHelper::GetBool(child, nullptr, success);
    mxmlDelete(done);
    return success;
}

// Through the warden on port, as an administrator by the local login key:
// reads the whole settings and sets them again, with the name changed when
// one is given (as the settings panes of the clients do). True when the set
// reports success. The end of an earlier administrator's connection may
// still be on its way to the warden: its login is refused until then.
bool SetSettingsThrough(unsigned short port, const std::string& key, const std::string& name = "")
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::optional<StarterClient> logged;
    for (;;) {
        logged.emplace();
        if (!logged->Open(port))
            return false;
        const int error = logged->Login("", "", true, false, key);
        if (error == 0)
            break;
        if (error != StarterProtocol::loginErrorAdminPresent || std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    StarterClient& admin = *logged;
    mxml_node_t* tree = SettingsTree(admin);
    if (!tree)
        return false;
    if (!name.empty())
        XMLHelper::SetString(tree, "Name", name);
    return SendSettings(admin, tree);
}

// Two wardens on one settings file each wrote their whole settings, so what
// was changed through one was lost at the other's next write. A warden
// started while another serves the same settings refuses to start, names
// the one that serves them, and changes nothing; changes made through the
// serving one stay.
TEST(WardenTest, ASecondWardenOnTheSameSettingsRefusesToStartAndNoChangeIsLost)
{
    WardenHome home;
    const std::string keyFile = home.SecretFile("key", "k\n");
    WardenProcess serving(home);
    const unsigned short port = serving.StartListening({"-localloginkey", "@" + keyFile});
    ASSERT_NE(port, 0);
    ASSERT_TRUE(serving.WaitForRecordedPort(port));

    WardenProcess second(home);
    const unsigned short secondPort = second.StartListening({"-localloginkey", "@" + keyFile});
    if (secondPort != 0) {
        ASSERT_TRUE(second.WaitForRecordedPort(secondPort));
    }
    // A change through the second where it serves, else through the first;
    // then the first writes its settings.
    ASSERT_TRUE(SetSettingsThrough(secondPort != 0 ? secondPort : port, "k", "Renamed"));
    ASSERT_TRUE(SetSettingsThrough(port, "k"));
    if (second.Running())
        second.Signal(SIGTERM);
    ASSERT_TRUE(second.WaitForExit());

    StarterSettings settings = home.Settings();
    EXPECT_EQ(settings.mName, "Renamed");
    EXPECT_EQ(settings.mStarterPID, serving.Pid());
    EXPECT_EQ(settings.mStarterCurrentPort, port);
    EXPECT_EQ(secondPort, 0) << "a second warden served the same settings";
    EXPECT_EQ(second.ExitCode(), kStarterExitAnotherServes);
    EXPECT_EQ(second.Errors(), "warden: warden " + std::to_string(serving.Pid()) + " already serves these settings on port " +
                                   std::to_string(port) + ": use that one, or stop it before starting warden again\n");
    StarterClient client;
    EXPECT_TRUE(client.Open(port));

    serving.Signal(SIGTERM);
    ASSERT_TRUE(serving.WaitForExit());
    settings = home.Settings();
    EXPECT_EQ(settings.mName, "Renamed");
    EXPECT_EQ(settings.mStarterPID, 0);
}

// A change an administrator sends once the warden, asked to quit, has
// written its settings for the last time (the warden held just before its
// exit) was answered as applied and then lost with the process. It is
// refused, and the settings keep what the last write put there.
TEST(WardenTest, ASettingsChangeAfterTheLastWriteOfAQuittingWardenIsRefusedNotLost)
{
    WardenHome home;
    const std::string keyFile = home.SecretFile("key", "k\n");
    const std::string gate = home.Root() / "gate";
    ASSERT_EQ(mkdir(gate.c_str(), 0700), 0);
    WriteBytes(gate + "/at", "warden exit warden +1\n");
    WardenProcess warden(home);
    const unsigned short port = warden.StartListeningHeld(gate, {"-localloginkey", "@" + keyFile});
    ASSERT_NE(port, 0);
    ASSERT_TRUE(warden.WaitForRecordedPort(port));
    StarterClient admin;
    ASSERT_TRUE(admin.Open(port));
    ASSERT_EQ(admin.Login("", "", true, false, "k"), 0);
    mxml_node_t* tree = SettingsTree(admin);
    ASSERT_NE(tree, nullptr);
    XMLHelper::SetString(tree, "Name", "Late");

    WriteBytes(gate + "/armed", "");
    warden.Signal(SIGTERM);
    ASSERT_TRUE(WaitFor([&] { return PathExists(gate + "/held") || warden.Reap(); }, kWardenStopLimit));
    ASSERT_TRUE(PathExists(gate + "/held")) << "the warden ended without its exit being held";
    EXPECT_EQ(home.Settings().mStarterPID, 0);
    const bool applied = SendSettings(admin, tree);
    WriteBytes(gate + "/release", "");
    ASSERT_TRUE(warden.WaitForExit());

    const StarterSettings settings = home.Settings();
    EXPECT_FALSE(applied && settings.mName != "Late")
        << "the change was answered as applied, and the settings file does not hold it";
    EXPECT_EQ(settings.mStarterPID, 0);
}

// The lock of the settings goes with the process that held it, and a start
// that finds it held waits for its holder: it starts once the holder is
// gone, and refuses, saying so, when the holder neither records itself nor
// ends: a warden that hangs before it records itself (here a process of
// that name holds the lock), or another program, which is named (here the
// test holds the lock).
TEST(WardenTest, AStartFindingTheSettingsLockedWaitsForItsHolderToRecordItselfOrEnd)
{
    enum class Holder { kKilledWarden, kReleasedWhileTheStartWaits, kHungWarden, kOtherProgram };
    const struct {
        const char* name;
        Holder holder;
    } cases[] = {
        {"a warden killed", Holder::kKilledWarden},
        {"a holder that ends while the start waits", Holder::kReleasedWhileTheStartWaits},
        {"a warden that never records itself", Holder::kHungWarden},
        {"another program that never lets go", Holder::kOtherProgram},
    };
    std::string self;
    std::getline(std::ifstream("/proc/self/comm"), self);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WardenHome home;
        int held = -1;
        pid_t hung = 0;
        if (c.holder == Holder::kHungWarden) {
            // flock(1) by the name warden holds the lock until it is killed.
            std::filesystem::create_directories(std::filesystem::path(home.SettingsLockPath()).parent_path());
            const std::string program = home.Root() / "warden";
            std::filesystem::copy_file("/usr/bin/flock", program);
            const std::string lock = home.SettingsLockPath();
            char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-o"),
                            const_cast<char*>(lock.c_str()), const_cast<char*>("sleep"),
                            const_cast<char*>("300"), nullptr};
            posix_spawnattr_t attributes;
            posix_spawnattr_init(&attributes);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
            ASSERT_EQ(posix_spawn(&hung, program.c_str(), nullptr, &attributes, argv, environ), 0);
            posix_spawnattr_destroy(&attributes);
            ASSERT_TRUE(WaitFor(
                [&] {
                    const int probe = open(lock.c_str(), O_RDWR | O_CLOEXEC);
                    const bool taken = probe >= 0 && flock(probe, LOCK_EX | LOCK_NB) != 0;
                    if (probe >= 0)
                        close(probe);
                    return taken;
                },
                kWardenStartLimit));
        } else if (c.holder == Holder::kKilledWarden) {
            WardenProcess killed(home);
            const unsigned short port = killed.StartListening({});
            ASSERT_NE(port, 0);
            ASSERT_TRUE(killed.WaitForRecordedPort(port));
            killed.Signal(SIGKILL);
            ASSERT_TRUE(killed.WaitForExit());
        } else {
            std::filesystem::create_directories(std::filesystem::path(home.SettingsLockPath()).parent_path());
            held = open(home.SettingsLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(held, 0);
            ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        }
        // Only what this start logs counts: a killed warden's lines stay in the log.
        const size_t logged = home.Log().size();
        WardenProcess warden(home);
        const bool neverRecorded = c.holder == Holder::kHungWarden || c.holder == Holder::kOtherProgram;
        if (!neverRecorded)
            warden.Start({"-port", "0", "-autostart", "0"});
        if (c.holder == Holder::kReleasedWhileTheStartWaits) {
            EXPECT_TRUE(WaitFor([&] { return ProcessHasOpen(warden.Pid(), home.SettingsLockPath()); }, kWardenStartLimit));
            close(held);
            held = -1;
        }
        if (neverRecorded) {
            EXPECT_EQ(warden.RunToEnd({"-port", "0", "-autostart", "0"}), kStarterExitAnotherServes);
            if (c.holder == Holder::kHungWarden) {
                EXPECT_EQ(warden.Errors(), "warden: another warden holds the settings " + home.SettingsPath() +
                                               " but has recorded no port in 15 seconds, so it does not answer: "
                                               "stop it, then start warden again\n");
                kill(-hung, SIGKILL);
                waitpid(hung, nullptr, 0);
            } else {
                EXPECT_EQ(warden.Errors(), "warden: process " + std::to_string(getpid()) + " (" + self +
                                               "), which is no warden, holds the lock " + home.SettingsLockPath() +
                                               " of the settings " + home.SettingsPath() +
                                               ", so no warden can start with them: quit that program, then "
                                               "start warden again\n");
                close(held);
            }
            EXPECT_NE(access(home.SettingsPath().c_str(), F_OK), 0) << "nothing written";
            EXPECT_NE(access(home.LogPath().c_str(), F_OK), 0) << "nothing logged";
            continue;
        }
        unsigned short port = 0;
        ASSERT_TRUE(WaitFor(
            [&] {
                const std::string log = home.Log();
                const size_t at = log.rfind("starter server port = ");
                if (!warden.Running() || at == std::string::npos || at < logged ||
                    log.find('\n', at) == std::string::npos)
                    return !warden.Running();
                port = static_cast<unsigned short>(std::atoi(log.c_str() + at + 22));
                return home.Settings().mStarterPID == warden.Pid();
            },
            kWardenStartLimit))
            << warden.Errors();
        ASSERT_TRUE(warden.Running()) << warden.Errors();
        EXPECT_EQ(home.Settings().mStarterCurrentPort, port);
        StarterClient client;
        EXPECT_TRUE(client.Open(port));
    }
}

// A service DNS-SD did not take (here no bus reaches a daemon) is logged by
// the name it was offered under: the starter's, or without one this
// computer's, as the daemon names it.
TEST(WardenTest, AServiceNotAdvertisedIsLoggedByItsName)
{
    ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/wimbrel-no-bus");
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::string computer = std::string(host).substr(0, std::string(host).find('.'));
    ASSERT_FALSE(computer.empty());
    const struct {
        const char* name;
        std::string logged;
    } cases[] = {
        {"Test Starter", "DNS-SD: the service \"Test Starter\" (_wimbrel-serv._tcp) was not registered on this "
                         "machine: clients find it by its port only\n"},
        {"", "DNS-SD: the service \"" + computer +
                 "\" (_wimbrel-serv._tcp), named after this computer as no name is set, was not registered on this "
                 "machine: clients find it by its port only\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("name \"") + c.name + "\"");
        WardenHome home;
        StarterSettings settings;
        settings.mName = c.name;
        home.WriteSettings(settings);
        WardenProcess warden(home);
        ASSERT_EQ(warden.RunToEnd({"-port", "0", "-quit", "-autostart", "0"}), 0) << warden.Errors();
        EXPECT_NE(home.Log().find(c.logged), std::string::npos) << home.Log();
        EXPECT_EQ(home.Log().find("\"\""), std::string::npos) << home.Log();
    }
}

TEST(WardenTest, RecordsItselfWhileRunningAndStopsOnTerminationSignals)
{
    for (int signal : {SIGTERM, SIGINT}) {
        WardenHome home;
        WardenProcess warden(home);
        const unsigned short port = warden.StartListening({});
        ASSERT_NE(port, 0);
        // Recorded just after the port is logged.
        StarterSettings running;
        EXPECT_TRUE(WaitFor([&] { return (running = home.Settings()).mStarterPID != 0; }, kWardenStartLimit));
        EXPECT_EQ(running.mStarterPID, warden.Pid());
        EXPECT_EQ(running.mStarterCurrentPort, port);

        warden.Signal(signal);
        ASSERT_TRUE(warden.WaitForExit());
        EXPECT_EQ(warden.ExitCode(), 0);
        StarterSettings stopped = home.Settings();
        EXPECT_EQ(stopped.mStarterPID, 0);
        EXPECT_EQ(stopped.mStarterCurrentPort, 0);
        EXPECT_NE(home.Log().find("Stopping Starter"), std::string::npos);
    }
}

TEST(WardenTest, GreetingAndPublicInformation)
{
    WardenHome home;
    WardenProcess warden(home);
    const unsigned short port = warden.StartListening({});
    ASSERT_NE(port, 0);

    StarterClient client;
    ASSERT_TRUE(client.Open(port));
    mxml_node_t* infos = client.Request(mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getPublicInfos));
    ASSERT_EQ(RootName(infos), StarterProtocol::getPublicInfosResult);
    int productType = 0, loginType = 0;
    std::string version, build, key;
    EXPECT_TRUE(XMLHelper::GetInt(infos, StarterProtocol::productType, productType));
    EXPECT_TRUE(XMLHelper::GetString(infos, StarterProtocol::softwareVersion, version));
    EXPECT_TRUE(XMLHelper::GetString(infos, StarterProtocol::softwareBuildNumber, build));
    EXPECT_TRUE(XMLHelper::GetInt(infos, StarterProtocol::loginType, loginType));
    EXPECT_TRUE(XMLHelper::GetString(infos, StarterProtocol::challengeKey, key));
    mxmlDelete(infos);
    EXPECT_EQ(productType, 1);
    EXPECT_EQ(version, "3.2");
    EXPECT_EQ(build, "build 831");
    EXPECT_EQ(loginType, StarterProtocol::loginTypeNone);
    EXPECT_EQ(key.size(), 12u);
    EXPECT_EQ(key.back(), '=');
    EXPECT_NE(client.PublicInfos(), key);

    // A greeting in another case gets nothing and is closed.
    CNetConnection other;
    other.ResolveRemoteHost("127.0.0.1", port);
    other.Connect(10);
    other.SendData("hello wimbrel starter\n", 10);
    std::string line;
    EXPECT_ANY_THROW(other.ReceiveLine(&line, 60, 256));
    EXPECT_TRUE(line.empty());

    EXPECT_TRUE(warden.Running());
}

TEST(WardenTest, LoginByUserKeyAndOneAdministratorAtATime)
{
    WardenHome home;
    WriteUsers(home);
    const std::string keyFile = home.SecretFile("key", "local-key-1\n");
    WardenProcess warden(home);
    const unsigned short port = warden.StartListening({"-localloginkey", "@" + keyFile});
    ASSERT_NE(port, 0);

    StarterClient user;
    ASSERT_TRUE(user.Open(port));
    user.PublicInfos();
    bool logged = false, admin = false;
    EXPECT_EQ(user.Login("reader", "reader-pw", false, false, "", &logged, &admin), 0);
    EXPECT_TRUE(logged);
    EXPECT_FALSE(admin);
    EXPECT_EQ(user.Login("reader", "wrong", false, false, "", &logged, &admin), 3001);
    EXPECT_FALSE(logged);
    EXPECT_EQ(user.Login("", "", false, false, "", &logged, &admin), 3000);
    EXPECT_EQ(user.Login("Reader", "reader-pw", false), 3001);
    EXPECT_EQ(user.Login("reader", "reader-pw", true, false, "", &logged, &admin), 3002);
    EXPECT_FALSE(logged);
    EXPECT_EQ(user.Login("nobody", "", false, false, "wrong-key"), 3001);
    EXPECT_EQ(user.Login("", "", false, false, "wrong-key"), 3000);

    // A hash made with an earlier key no longer logs in.
    const std::string earlier = user.ChallengeKey();
    user.PublicInfos();
    const std::string current = user.ChallengeKey();
    user.SetChallengeKey(earlier);
    EXPECT_EQ(user.Login("reader", "reader-pw", false), 3001);
    user.SetChallengeKey(current);
    EXPECT_EQ(user.Login("reader", "reader-pw", false), 0);

    // The local login key read from its file: an administrator.
    StarterClient byKey;
    ASSERT_TRUE(byKey.Open(port));
    EXPECT_EQ(byKey.Login("", "", true, false, "local-key-1", &logged, &admin), 0);
    EXPECT_TRUE(admin);
    // The same connection logging in again as administrator is not another one.
    EXPECT_EQ(byKey.Login("", "", true, false, "local-key-1", &logged, &admin), 0);
    EXPECT_TRUE(admin);

    // A second administrator is refused, then takes over with ForceAdmin.
    StarterClient second;
    ASSERT_TRUE(second.Open(port));
    second.PublicInfos();
    EXPECT_EQ(second.Login("admin", "admin-pw", true, false, "", &logged, &admin), 3003);
    EXPECT_FALSE(logged);
    EXPECT_EQ(second.Login("admin", "admin-pw", true, true, "", &logged, &admin), 0);
    EXPECT_TRUE(admin);
    EXPECT_TRUE(byKey.ClosedByServer());
    // The closed connection no longer counts: a third one is told about the second only.
    StarterClient third;
    ASSERT_TRUE(third.Open(port));
    third.PublicInfos();
    EXPECT_EQ(third.Login("admin", "admin-pw", true), 3003);
    EXPECT_EQ(third.Login("admin", "admin-pw", false, false, "", &logged, &admin), 0);
    EXPECT_TRUE(logged);
    EXPECT_FALSE(admin);
    EXPECT_TRUE(warden.Running());
}

TEST(WardenTest, SwitchesAndTaggedAdministration)
{
    WardenHome home;
    const std::string keyFile = home.SecretFile("key", "k\n");
    WardenProcess warden(home);
    const unsigned short port = warden.StartListening({"-localloginkey", "@" + keyFile});
    ASSERT_NE(port, 0);

    StarterClient client;
    ASSERT_TRUE(client.Open(port));
    mxml_node_t* tls = client.Request(mxmlNewElement(MXML_NO_PARENT, StarterProtocol::startTLS));
    bool starting = false;
    EXPECT_EQ(RootName(tls), StarterProtocol::startingTLS);
    EXPECT_TRUE(XMLHelper::GetBool(tls, nullptr, starting));
    mxmlDelete(tls);
    ASSERT_TRUE(starting);
    client.Connection().StartUsingSSL(true, "", 32, false);
    EXPECT_TRUE(client.Connection().IsUsingSSL(nullptr));
    EXPECT_EQ(client.PublicInfos().size(), 12u);

    // Compression: only "bzip2" switches it, and from the very next answer.
    for (const char* method : {"BZIP2", "bzip2"}) {
        mxml_node_t* enable = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::enableCompression);
        XMLHelper::AddString(enable, StarterProtocol::compressionMethod, method);
        client.Send(enable);
        std::string header;
        mxml_node_t* answer =
            client.Request(mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getPublicInfos), &header);
        EXPECT_EQ(RootName(answer), StarterProtocol::getPublicInfosResult);
        mxmlDelete(answer);
        EXPECT_EQ(header.rfind(std::string(method) == "bzip2" ? "xml-bzip2 " : "xml ", 0), 0u) << header;
    }
    // A compressed request is understood too.
    client.Send(mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getPublicInfos), XMLHelper::kBZip2Compression);
    mxml_node_t* compressed = client.Receive();
    EXPECT_EQ(RootName(compressed), StarterProtocol::getPublicInfosResult);
    mxmlDelete(compressed);

    // From a connection that is not an administrator: no answer, no stop.
    mxml_node_t* ignored = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::starterAdmin);
    AdminCommand(ignored, StarterProtocol::quit, 8);
    client.Send(ignored);
    mxml_node_t* next = client.Request(mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getPublicInfos));
    EXPECT_EQ(RootName(next), StarterProtocol::getPublicInfosResult);
    mxmlDelete(next);
    EXPECT_TRUE(warden.Running());

    ASSERT_EQ(client.Login("", "", true, false, "k"), 0);
    mxml_node_t* admin = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::starterAdmin);
    AdminCommand(admin, StarterProtocol::quit, 8);
    AdminCommand(admin, "Foo", 0);
    mxml_node_t* answer = client.Request(admin);
    ASSERT_EQ(RootName(answer), StarterProtocol::starterAdminResult);
    std::vector<mxml_node_t*> results;
    for (mxml_node_t* child = mxmlGetFirstChild(answer); child; child = mxmlGetNextSibling(child))
        if (mxmlGetType(child) == MXML_ELEMENT)
            results.push_back(child);
    ASSERT_EQ(results.size(), 2u);
    int tag = 0;
    EXPECT_EQ(RootName(results[0]), StarterProtocol::result);
    EXPECT_TRUE(XMLHelper::GetInt(results[0], StarterProtocol::resultTag, tag));
    EXPECT_EQ(tag, 8);
    EXPECT_EQ(mxmlGetFirstChild(results[1]), nullptr);
    mxmlDelete(answer);

    ASSERT_TRUE(warden.WaitForExit());
    EXPECT_EQ(warden.ExitCode(), 0);
    EXPECT_EQ(home.Settings().mStarterPID, 0);
}

// Zeros compressed: a small body that unpacks far beyond any request limit.
std::string BZip2Bomb()
{
    const std::string zeros(64u * 1024 * 1024, '\0');
    std::string packed(1024 * 1024, '\0');
    unsigned int length = static_cast<unsigned int>(packed.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(packed.data(), &length, const_cast<char*>(zeros.data()),
                                       static_cast<unsigned int>(zeros.size()), 9, 0, 30),
              BZ_OK);
    packed.resize(length);
    return packed;
}

[[maybe_unused]] long long PeakResidentBytes(int pid)
{
    std::istringstream status(ReadText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::atoll(line.c_str() + 6) * 1024;
    return -1;
}

TEST(WardenTest, BadInputEndsOnlyItsOwnConnection)
{
    WardenHome home;
    WardenProcess warden(home);
    const unsigned short port = warden.StartListening({});
    ASSERT_NE(port, 0);

    int fd = GreetedSocket(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(SendBytes(fd, "xml abc\n"));
    EXPECT_TRUE(ServerCloses(fd));
    close(fd);

    fd = GreetedSocket(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(SendBytes(fd, "xml 100\n" + std::string(40, 'a')));
    EXPECT_TRUE(ServerCloses(fd));  // at the body's read time-out
    close(fd);

    fd = GreetedSocket(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(SendBytes(fd, Frame("this is not XML <<<")));
    EXPECT_TRUE(SendBytes(fd, Frame(Document(StarterProtocol::getPublicInfos))));
    std::string header, body;
    ASSERT_TRUE(ReadFrame(fd, header, body));
    EXPECT_NE(body.find(StarterProtocol::getPublicInfosResult), std::string::npos) << body;
    close(fd);

    // A body that is not bzip2 data is reported and the connection goes on;
    // the same failure right again ends it.
    fd = GreetedSocket(port);
    ASSERT_GE(fd, 0);
    const std::string notBZip2 = "xml-bzip2 12\nnot bzip2 !!";
    EXPECT_TRUE(SendBytes(fd, notBZip2 + Frame(Document(StarterProtocol::getPublicInfos))));
    ASSERT_TRUE(ReadFrame(fd, header, body));
    EXPECT_NE(body.find(StarterProtocol::getPublicInfosResult), std::string::npos) << body;
    EXPECT_TRUE(SendBytes(fd, notBZip2 + notBZip2));
    EXPECT_TRUE(ServerCloses(fd));
    close(fd);
    EXPECT_TRUE(WaitFor([&] { return home.Log().find("class=SSer") != std::string::npos; }, 30)) << home.Log();

    fd = GreetedSocket(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(SendBytes(fd, "xml 4000000000\n"));
    EXPECT_TRUE(ServerCloses(fd));
    close(fd);

    const std::string bomb = BZip2Bomb();
    fd = GreetedSocket(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(SendBytes(fd, "xml-bzip2 " + std::to_string(bomb.size()) + "\n" + bomb));
    EXPECT_TRUE(ServerCloses(fd));
    close(fd);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(PeakResidentBytes(warden.Pid()), 64ll * 1024 * 1024);
#endif

    StarterClient after;
    ASSERT_TRUE(after.Open(port));
    EXPECT_EQ(after.PublicInfos().size(), 12u);
    EXPECT_TRUE(warden.Running());
}

TEST(WardenTest, IdleConnectionsNeitherBlockNorPileUp)
{
    WardenHome home;
    {
        CPreferences preferences(kStarterPreferencesDomain);
        preferences.SetInteger(kLoginTimeoutKey, 3);
        ASSERT_TRUE(preferences.Synchronize());
    }
    WardenProcess warden(home);
    const unsigned short port = warden.StartListening({});
    ASSERT_NE(port, 0);

    // Silent clients, greeted or not: a new client is still served. They
    // connect all at once (a full accept queue delays each connect by the
    // SYN retry, not the test).
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 || errno == EINPROGRESS)
            idle.push_back(fd);
        else
            close(fd);
    }
    for (size_t i = 0; i < idle.size(); ++i) {
        pollfd entry{idle[i], POLLOUT, 0};
        EXPECT_EQ(poll(&entry, 1, 60000), 1);
        fcntl(idle[i], F_SETFL, 0);
        if (i % 2 == 0)
            SendBytes(idle[i], std::string(StarterProtocol::greating) + "\n");
    }
    EXPECT_EQ(idle.size(), 300u);
    StarterClient client;
    ASSERT_TRUE(client.Open(port));
    EXPECT_EQ(client.PublicInfos().size(), 12u);

    // Without a login they are closed at the login time-out.
    timeval limit{60, 0};
    setsockopt(idle.back(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_TRUE(ServerCloses(GreetedSocket(port)));
    EXPECT_TRUE(client.ClosedByServer());
    for (int fd : idle)
        close(fd);
    EXPECT_NE(home.Log().find("no login within 3 seconds"), std::string::npos);
    EXPECT_TRUE(warden.Running());
}

TEST(WardenTest, QuitOrphanStopsWhenTheLastClientLeaves)
{
    WardenHome home;
    WardenProcess warden(home);
    const unsigned short port = warden.StartListening({"-quitorphan"});
    ASSERT_NE(port, 0);
    {
        StarterClient first;
        ASSERT_TRUE(first.Open(port));
        StarterClient second;
        ASSERT_TRUE(second.Open(port));
        EXPECT_EQ(second.PublicInfos().size(), 12u);
    }
    ASSERT_TRUE(warden.WaitForExit());
    EXPECT_EQ(warden.ExitCode(), 0);
    EXPECT_EQ(home.Settings().mStarterPID, 0);
}

// Started with -quitorphan, warden ends soon once its launcher is gone where
// orphans go to a process other than init (a service manager, a container's
// first process, here the test itself): gone before warden first looked (its
// parent is then that other process from its start), or while it runs,
// started directly or through a program that waits for it. The key file names
// the launcher on its second line; an older client's names none. While the
// launcher lives, warden stays.
TEST(WardenTest, QuitOrphanEndsOnceItsLauncherIsGoneThoughOrphansGoToASubreaper)
{
    ScopedSubreaper subreaper;
    ASSERT_TRUE(subreaper.Set());
    WardenHome home;
    const std::string orphanStarter = home.Root() / "orphanstart";
    WriteOrphanStarter(orphanStarter, kWardenProgram);
    const std::string wrapper = home.Root() / "wrapper";
    WriteBytes(wrapper, "#!/bin/sh\n'" + kWardenProgram + "' \"$@\"\nexit $?\n");
    chmod(wrapper.c_str(), 0700);
    enum class Start { kLauncherGoneFirst, kDirectly, kThroughWrapper };
    struct Case {
        const char* name;
        Start start;
        bool namesLauncher;  // the key file's second line
    };
    const Case cases[] = {
        {"gone before warden looks", Start::kLauncherGoneFirst, true},
        {"gone while warden runs", Start::kDirectly, true},
        {"gone while warden runs, the key file naming no launcher", Start::kDirectly, false},
        {"gone while warden runs, started through a program that waits for it", Start::kThroughWrapper, true},
    };
    const std::string keyFile = home.Root() / "key";
    const std::vector<std::string> arguments{"-port", "0", "-autostart", "0", "-quitorphan", "-localloginkey",
                                             "@" + keyFile};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(home.LogPath());
        const std::string program = c.start == Start::kLauncherGoneFirst ? orphanStarter
                                    : c.start == Start::kDirectly        ? kWardenProgram
                                                                         : wrapper;
        ShellLauncher launcher(program, c.start != Start::kLauncherGoneFirst, arguments);
        ASSERT_GT(launcher.Pid(), 0);
        home.SecretFile("key", c.namesLauncher ? "the-key\n" + std::to_string(launcher.Pid()) + "\n" : "the-key\n");
        const pid_t started = launcher.Go();
        ASSERT_GT(started, 0);
        WardenProcess warden(home);
        ChildProcess wrapperProcess;
        if (c.start == Start::kLauncherGoneFirst) {
            launcher.Wait();
            warden.Adopt(started);
        } else {
            int pid = started;
            if (c.start == Start::kThroughWrapper) {
                wrapperProcess.Adopt(started);
                ASSERT_TRUE(WaitFor(
                    [&] {
                        for (const ListedProcess& process : RunningProcesses())
                            if (process.parent == started && process.name == "warden")
                                pid = process.pid;
                        return pid != started;
                    },
                    kWardenStartLimit));
            }
            warden.Adopt(pid);
            ASSERT_TRUE(WaitFor([&] { return home.Log().find("starter server port = ") != std::string::npos; },
                                kWardenStartLimit));
            // A few of its looks at the launcher, which lives.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const std::vector<ListedProcess> running = RunningProcesses();
            EXPECT_TRUE(std::any_of(running.begin(), running.end(),
                                    [&](const ListedProcess& process) { return process.pid == pid; }))
                << home.Log();
            EXPECT_EQ(home.Log().find("the program that launched this starter has ended"), std::string::npos)
                << home.Log();
            launcher.Kill();
        }
        // Now a child of this process, or of the wrapper, which is.
        if (c.start == Start::kThroughWrapper) {
            EXPECT_TRUE(wrapperProcess.WaitForExit(kWardenStopLimit)) << home.Log();
        } else {
            EXPECT_TRUE(warden.WaitForExit()) << home.Log();
            EXPECT_EQ(warden.ExitCode(), 0);
        }
        EXPECT_NE(home.Log().find("the program that launched this starter has ended\n"), std::string::npos)
            << home.Log();
        EXPECT_EQ(home.Settings().mStarterPID, 0);
    }
}

TEST(WardenTest, PortInUseFailsTheStartWithoutARecord)
{
    WardenHome home;
    HeldPort taken;
    ASSERT_NE(taken.Port(), 0);
    const std::string port = std::to_string(taken.Port());

    WardenProcess warden(home);
    const int status = warden.RunToEnd({"-port", port, "-autostart", "0", "-launch"});
    taken.Release();
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    // One sentence says why and what to do; nothing else reaches the terminal.
    EXPECT_EQ(warden.Errors(), "warden: cannot listen on port " + port +
                                   ": another program uses it; stop it or choose another port with -port, then "
                                   "start warden again (details in " + home.LogPath() + ")\n");
    EXPECT_EQ(warden.Output(), "");
    const std::string log = home.Log();
    EXPECT_NE(log.find("class=NetC, what=5"), std::string::npos) << log;
    EXPECT_EQ(log.find("starter server port"), std::string::npos);
    StarterSettings settings = home.Settings();
    EXPECT_EQ(settings.mErrorCode, 100);
    EXPECT_EQ(settings.mStarterPID, 0);
    EXPECT_EQ(settings.mStarterCurrentPort, 0);
}

// A settings folder that cannot be written (a file in its place, which
// stops root too): the start fails in one sentence, before anything runs.
TEST(WardenTest, SettingsThatCannotBeWrittenFailTheStartInOneSentence)
{
    WardenHome home;
    const std::string folder = std::filesystem::path(home.SettingsPath()).parent_path().string();
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path());
    WriteBytes(folder, "not a folder\n");
    WardenProcess warden(home);
    const int status = warden.RunToEnd({"-port", "0", "-autostart", "0", "-launch"});
    EXPECT_EQ(status, 2);
    EXPECT_EQ(CountOf(warden.Errors(), "\n"), 1) << warden.Errors();
    EXPECT_EQ(warden.Errors().rfind("warden: cannot write its settings file " + home.SettingsPath() +
                                        ": check that you may write in its folder, then start warden again",
                                    0),
              0u)
        << warden.Errors();
}

TEST(WardenTest, GarbageCertificateFailsTheStart)
{
    WardenHome home;
    const std::string certificate = home.Root() / "garbage.pem";
    const std::string key = home.Root() / "garbage-key.pem";
    WriteBytes(certificate, "not a certificate\n");
    WriteBytes(key, "not a key\n");
    StarterSettings settings;
    settings.mTLSCertificate = certificate;
    settings.mTLSPrivateKey = key;
    home.WriteSettings(settings);

    WardenProcess warden(home);
    const int status = warden.RunToEnd({"-port", "0", "-autostart", "0"});
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    const std::string log = home.Log();
    EXPECT_NE(log.find("### SSL/TLS CAN'T BE USED ###"), std::string::npos) << log;
    EXPECT_NE(log.find("Please make sure that these are valid and readable:"), std::string::npos);
    EXPECT_NE(log.find("    Certificate: " + certificate), std::string::npos);
    EXPECT_NE(log.find("    Private Key: " + key), std::string::npos);
    EXPECT_EQ(log.find("starter server port"), std::string::npos);
    EXPECT_EQ(home.Settings().mStarterPID, 0);
}

// Runs warden as an unprivileged user: itself when not root, else as
// "nobody" through setpriv, the scratch home given to that user.
int RunUnprivileged(const WardenHome& home, std::vector<std::string> arguments)
{
    if (getuid() != 0) {
        WardenProcess warden(home);
        return warden.RunToEnd(arguments);
    }
    constexpr uid_t kNobody = 65534;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.Root().Path()))
        lchown(entry.path().c_str(), kNobody, kNobody);
    lchown(home.Root().Path().c_str(), kNobody, kNobody);
    WardenProcess warden(home, "/usr/bin/setpriv");
    arguments.insert(arguments.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", kWardenProgram});
    return warden.RunToEnd(arguments);
}

TEST(WardenTest, PerUserStartupItemNamesAKeyFileNotTheKey)
{
    if (getuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "running as root without setpriv: no unprivileged user to run as";
    WardenHome home;
    const std::string unit = home.Root() / "home/config/systemd/user/com.velmor.wimbrel.serverstarter.service";
    ASSERT_EQ(RunUnprivileged(home, {"-port", "0", "-quit", "-autostart", "1", "-localloginkey", "start-up-key"}), 0)
        << home.Log();
    const std::string text = ReadText(unit);
    ASSERT_FALSE(text.empty()) << "no per-user unit";
    EXPECT_EQ(text.find("start-up-key"), std::string::npos) << text;
    const std::string keyFile = home.Root() / "home/data/Wimbrel Server/Wimbrel Starter Login Key";
    EXPECT_NE(text.find("-localloginkey"), std::string::npos) << text;
    EXPECT_NE(text.find(keyFile), std::string::npos) << text;
    struct stat info {};
    ASSERT_EQ(stat(keyFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadText(keyFile), "start-up-key\n");
    EXPECT_FALSE(home.Settings().mDaemonMode);

    ASSERT_EQ(RunUnprivileged(home, {"-port", "0", "-quit", "-autostart", "0"}), 0);
    EXPECT_NE(access(unit.c_str(), F_OK), 0);
    EXPECT_NE(access(keyFile.c_str(), F_OK), 0);  // the key goes with the item
}

}  // namespace

namespace {

// Every file under root (folders left out), as paths relative to it.
std::vector<std::string> Files(const std::string& root)
{
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (!it->is_directory())
            found.push_back(std::filesystem::relative(it->path(), root).string());
    std::sort(found.begin(), found.end());
    return found;
}

// A warden started by hand in a fresh home, as a person runs it and as the
// search program's local launch runs it: no unit, no autostart entry, no
// key file for one; the log in the state folder, no file in the home but
// in the server's own folders and its preferences.
TEST(WardenTest, StartedByHandItInstallsNothingToStartAtLogin)
{
    if (getuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "running as root without setpriv: no unprivileged user to run as";
    const std::vector<std::vector<std::string>> starts = {{"-port", "0", "-quit"},
                                                          {"-port", "0", "-quitorphan", "-localloginkey", "k", "-quit"}};
    for (const std::vector<std::string>& start : starts) {
        WardenHome home;
        ASSERT_EQ(RunUnprivileged(home, start), 0) << home.Log();
        EXPECT_NE(home.Log().find("Stopping Starter\n"), std::string::npos) << "the log in the state folder";
        const std::string root = home.Root() / "home";
        std::string outside;
        for (const std::string& path : Files(root))
            if (path.rfind("data/Wimbrel Server/", 0) != 0 && path.rfind("state/Wimbrel Server/", 0) != 0 &&
                path.rfind("config/com.velmor.", 0) != 0)
                outside += path + "\n";
        EXPECT_EQ(outside, "") << start.back();
        for (const char* item : {"config/systemd/user/com.velmor.wimbrel.serverstarter.service",
                                 "config/systemd/user/default.target.wants", "config/autostart",
                                 "data/Wimbrel Server/Wimbrel Starter Login Key"})
            EXPECT_FALSE(std::filesystem::exists(root + "/" + item)) << item;
        EXPECT_TRUE(home.Settings().mDisableLaunchAtStartup);
        EXPECT_FALSE(home.Settings().mDaemonMode);
    }
    EXPECT_FALSE(std::filesystem::exists("/etc/systemd/system/com.velmor.wimbrel.serverstarter.service"));
}

// The log an earlier version kept in ~/Wimbrel Server moves once into the
// state folder, and the emptied folder goes.
TEST(WardenTest, TheEarlierLogMovesToTheStateFolderOnce)
{
    WardenHome home;
    const std::string earlier = home.Root() / "home/Wimbrel Server";
    ASSERT_EQ(mkdir(earlier.c_str(), 0700), 0);
    WriteBytes(earlier + "/WimbrelStarter.log", "an earlier start\n");
    WardenProcess warden(home);
    ASSERT_EQ(warden.RunToEnd({"-port", "0", "-quit", "-autostart", "0"}), 0) << warden.Errors();
    const std::string log = home.Log();
    EXPECT_EQ(log.rfind("an earlier start\n", 0), 0u) << log;
    EXPECT_NE(log.find("Stopping Starter\n"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(earlier));

    // A later file of that name is not moved over the log in use.
    ASSERT_EQ(mkdir(earlier.c_str(), 0700), 0);
    WriteBytes(earlier + "/WimbrelStarter.log", "stray\n");
    WardenProcess again(home);
    ASSERT_EQ(again.RunToEnd({"-port", "0", "-quit", "-autostart", "0"}), 0) << again.Errors();
    EXPECT_EQ(home.Log().rfind("an earlier start\n", 0), 0u);
    EXPECT_EQ(ReadText(earlier + "/WimbrelStarter.log"), "stray\n");
}

}  // namespace
