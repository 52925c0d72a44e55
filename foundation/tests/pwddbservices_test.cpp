// The password store through a real Secret Service: gnome-keyring started
// by the test on a private session bus (its own dbus-daemon), with the
// user's folders in a scratch folder. Skipped, with the reason, where the
// programs are missing or do not come up.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "foundation/platform/pwddbservices.h"
#include "foundation/tests/support/scoped_env.h"

// Checks two sides of the password store: a bus address that leads nowhere, and a live keyring
// reached over a private bus. The suite's set-up points the environment at scratch folders, starts
// the bus, then the keyring, and polls new store objects until one reports itself unlocked. A step
// that fails leaves its reason in a shared string, which SetUp turns into a skip of the test. The
// environment has to be in place before the two programs start, because they inherit it through
// environ. Tear-down stops the keyring before the bus and removes the folder last.
extern char** environ;

namespace {

// A fresh service object: the singleton asks for a store only once.
class FreshPwdDBServices : public CPwdDBServices {
public:
    FreshPwdDBServices() : CPwdDBServices(NewPwdDBServicesImp()) {}
};

// Starts a program found through PATH and returns its pid, or -1 when posix_spawnp reports an
// error. stdinFd becomes the child's standard input and closeFd is closed in the child; a negative
// number leaves that step out. A pid says only that the program was started, so the set-up waits
// for a sign of life afterwards.
pid_t Spawn(const std::vector<std::string>& args, int stdinFd, int closeFd)
{
    std::vector<char*> argv;
    // The pointers borrow the strings of args, which outlive the spawn call. The list must end
    // with a null pointer, as the program's argv has no count of its own here.
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 does not carry the close-on-exec flag, so it stays open in the started
    // program although the pipe was made with O_CLOEXEC.
    if (stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    // A write end left open in the child would keep its own standard input from ever reaching the
    // end.
    if (closeFd >= 0)
        posix_spawn_file_actions_addclose(&actions, closeFd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int result = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

// Asks the process to end and waits without a limit, which also reaps it. The guard matters: kill
// with -1 would signal every process the user may signal, and with 0 the test's own process group.
void Stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

TEST(PwdDBServices, WithoutASecretServiceThereIsNoStoreAndItSaysWhy)
{
    char pattern[] = "/tmp/wimbrel-nobus-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // The folder is new and empty, so no socket exists at this path and connecting fails.
    const std::string address = std::string("unix:path=") + pattern + "/none";
    {
        ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address.c_str());
        FreshPwdDBServices store;
        EXPECT_FALSE(store.HasPwdDB());
        EXPECT_FALSE(store.HasPwdDB()); // asked once, same answer
        EXPECT_NE(store.NoStoreReason().find("no password store"), std::string::npos) << store.NoStoreReason();
        EXPECT_FALSE(store.IsUnlocked());
        store.Unlock(); // nothing to do, nothing fails
    }
    rmdir(pattern);
}

// One private session bus and keyring for the suite: the process keeps its
// connection to the session bus, so the bus outlives every test.
class SecretServiceTest : public ::testing::Test {
protected:
    // Runs once, before the first test. An early return has stored its reason, and whatever was
    // started by then stays in the static fields for TearDownTestSuite to stop.
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/wimbrel-secrets-XXXXXX";
        // root stays empty on this path, so the tear-down has no folder to remove.
        if (!mkdtemp(pattern)) {
            skipReason = "no scratch folder";
            return;
        }
        root = pattern;
        for (const char* sub : {"/home", "/data", "/config", "/run"})
            std::filesystem::create_directories(root + sub);
        // The XDG rules ask for a runtime folder that its owner alone can enter.
        chmod((root + "/run").c_str(), 0700);
        // Held through a pointer so that the tear-down can end the settings at a chosen moment,
        // not at the end of the process.
        env = new std::vector<std::unique_ptr<ScopedEnv>>();
        env->emplace_back(std::make_unique<ScopedEnv>("HOME", (root + "/home").c_str()));
        env->emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (root + "/data").c_str()));
        env->emplace_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (root + "/config").c_str()));
        env->emplace_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", (root + "/run").c_str()));
        const std::string address = "unix:path=" + root + "/bus";
        env->emplace_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address.c_str()));

        // With --nofork the bus stays under the spawned pid; a daemon that forked away could not
        // be stopped or reaped through it.
        bus = Spawn({"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--address=" + address,
                     "--nofork"},
                    -1, -1);
        if (bus < 0) {
            skipReason = "dbus-daemon cannot be started";
            return;
        }
        // The socket file appears when the bus begins to listen. The keyring needs the bus at its
        // start, so it must wait for this.
        if (!WaitFor([&] { return std::filesystem::exists(root + "/bus"); })) {
            skipReason = "the private session bus did not come up";
            return;
        }
        int password[2];
        if (pipe2(password, O_CLOEXEC) != 0) {
            skipReason = "no pipe";
            return;
        }
        // --unlock makes the daemon read the keyring password from standard input, here the pipe's
        // read end, so no dialog is needed. --foreground keeps it under the spawned pid.
        keyring = Spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, password[0],
                        password[1]);
        close(password[0]);
        const char kPassword[] = "scratch keyring";
        // sizeof counts the closing zero byte too: of 16 bytes, the 15 of the text are written.
        const bool written = write(password[1], kPassword, sizeof kPassword - 1) ==
                             static_cast<ssize_t>(sizeof kPassword - 1);
        // Closing the write end gives the daemon the end of its input, and with it the end of the
        // password.
        close(password[1]);
        if (keyring < 0 || !written) {
            skipReason = "gnome-keyring-daemon cannot be started";
            return;
        }
        // The daemon owns its name before its login keyring (the default
        // collection) is made and unlocked.
        if (!WaitFor([&] {
                // A new object on each try, since one that has been told there is no store would
                // keep that answer.
                FreshPwdDBServices store;
                return store.HasPwdDB() && store.IsUnlocked();
            }))
            skipReason = "gnome-keyring-daemon did not answer on the session bus";
    }
    static void TearDownTestSuite()
    {
        // The process's session-bus connection would end the process when
        // the bus goes away.
        if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(connection, FALSE);
            g_object_unref(connection);
        }
        // The keyring goes while its bus still runs. A pid still at -1 makes Stop return at once.
        Stop(keyring);
        Stop(bus);
        delete env;
        env = nullptr;
        if (!root.empty())
            std::filesystem::remove_all(root);
    }
    void SetUp() override
    {
        if (!skipReason.empty())
            GTEST_SKIP() << "no password store to test: " << skipReason;
    }
    // Calls done about every 50 ms for up to 30 s and returns true at its first success. The limit
    // is checked between calls, so a slow done can overrun it. The steady clock is not moved by
    // changes of the system time.
    template <class Done>
    static bool WaitFor(Done done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    static inline std::string root;
    // Empty means the suite is ready; any text makes SetUp skip the test before its body runs.
    static inline std::string skipReason;
    static inline std::vector<std::unique_ptr<ScopedEnv>>* env = nullptr;
    static inline pid_t bus = -1;
    static inline pid_t keyring = -1;
};

TEST_F(SecretServiceTest, GenericPasswordsAreStoredFoundChangedAndRemoved)
{
    FreshPwdDBServices store;
    ASSERT_TRUE(store.HasPwdDB());
    EXPECT_EQ(store.NoStoreReason(), "");
    EXPECT_TRUE(store.IsUnlocked());

    // The preset text shows that a failed lookup leaves the caller's string as it was.
    std::string password = "unchanged";
    EXPECT_FALSE(store.GetPassword("Wimbrel: never", "ann", &password));
    EXPECT_EQ(password, "unchanged");

    // The three entries overlap in server or account, so a lookup that ignored either part would
    // bring back a wrong password.
    ASSERT_TRUE(store.AddPassword("Wimbrel: server one", "ann", "first secret"));
    ASSERT_TRUE(store.AddPassword("Wimbrel: server one", "bob", "bob's secret"));
    ASSERT_TRUE(store.AddPassword("Wimbrel: server two", "ann", "other server"));
    EXPECT_TRUE(store.GetPassword("Wimbrel: server one", "ann", &password));
    EXPECT_EQ(password, "first secret");

    // A second add for the pair replaces the password.
    ASSERT_TRUE(store.AddPassword("Wimbrel: server one", "ann", "second secret \xC3\xA9"));
    EXPECT_TRUE(store.GetPassword("Wimbrel: server one", "ann", &password));
    // The last two bytes are one UTF-8 character: text beyond ASCII must come back byte for byte.
    EXPECT_EQ(password, "second secret \xC3\xA9");
    EXPECT_TRUE(store.GetPassword("Wimbrel: server one", "bob", &password));
    EXPECT_EQ(password, "bob's secret");
    EXPECT_TRUE(store.GetPassword("Wimbrel: server two", "ann", &password));
    EXPECT_EQ(password, "other server");

    // Removal takes the named pair alone; bob's entry for the same server has to survive it.
    EXPECT_TRUE(store.RemovePassword("Wimbrel: server one", "ann"));
    EXPECT_FALSE(store.GetPassword("Wimbrel: server one", "ann", &password));
    EXPECT_TRUE(store.GetPassword("Wimbrel: server one", "bob", &password));
}

TEST_F(SecretServiceTest, InternetPasswordsByProtocolServerAccountAndPort)
{
    FreshPwdDBServices store;
    ASSERT_TRUE(store.HasPwdDB());
    // Server and account are the same in both entries, so protocol and port have to tell them
    // apart.
    ASSERT_TRUE(store.AddPassword(CBasicPwdDBServices::kIMAPProtocol, "mail.example.org", "ann", 993, "imap"));
    ASSERT_TRUE(store.AddPassword(CBasicPwdDBServices::kSMTPProtocol, "mail.example.org", "ann", 587, "smtp"));
    std::string password;
    EXPECT_TRUE(store.GetPassword(CBasicPwdDBServices::kIMAPProtocol, "mail.example.org", "ann", 993, &password));
    EXPECT_EQ(password, "imap");
    EXPECT_TRUE(store.GetPassword(CBasicPwdDBServices::kSMTPProtocol, "mail.example.org", "ann", 587, &password));
    EXPECT_EQ(password, "smtp");
    // Each of these two lookups changes one part of a stored key, first the protocol and then the
    // account, and must find nothing.
    EXPECT_FALSE(store.GetPassword(CBasicPwdDBServices::kPOP3Protocol, "mail.example.org", "ann", 993, &password));
    EXPECT_FALSE(store.GetPassword(CBasicPwdDBServices::kIMAPProtocol, "mail.example.org", "bob", 993, &password));
    // Adding the same key again replaces the password, as it does for generic entries.
    ASSERT_TRUE(store.AddPassword(CBasicPwdDBServices::kIMAPProtocol, "mail.example.org", "ann", 993, "imap 2"));
    EXPECT_TRUE(store.GetPassword(CBasicPwdDBServices::kIMAPProtocol, "mail.example.org", "ann", 993, &password));
    EXPECT_EQ(password, "imap 2");
}

} // namespace
