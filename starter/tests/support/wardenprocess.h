#pragma once
// The real warden for the process-level tests: a scratch home (HOME, XDG_*
// and XDG_RUNTIME_DIR point into it), the program started with its options,
// its output, log and settings file read back, and a small client of the
// starter protocol built from the protocol's names.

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
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/net/sslconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/thread.h"
#include "foundation/settings/startersettings.h"
#include "foundation/tests/support/file_test_support.h"
#include "foundation/tests/support/journalhold_env.h"
#include "foundation/tests/support/process_test_support.h"
#include "foundation/tests/support/scoped_env.h"
#include "starter/starterprotocol.h"

extern char** environ;

inline const std::string kWardenProgram = WIMBREL_BINARY_DIR "/bin/warden";
// Generous limits for a loaded machine.
inline constexpr double kWardenStartLimit = 90;
inline constexpr double kWardenStopLimit = 60;

// The indexer process recorded in an index's Config; 0 when none is.
inline int IndexerPID(const std::string& indexPath) { return RecordedIndexerPID(indexPath); }

// Whether the process has the file open.
inline bool ProcessHasOpen(int pid, const std::string& path)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        if (std::filesystem::read_symlink(entry.path(), error) == path)
            return true;
    return false;
}

// A scratch home for the warden processes of one test.
class WardenHome : public ScratchHome {
public:
    std::string LogPath() const { return mRoot / "home/state/Wimbrel Server/WimbrelStarter.log"; }
    std::string Log() const { return ReadText(LogPath()); }
    std::string SettingsPath() const { return mRoot / "home/data/Wimbrel Server/Wimbrel Starter Settings.wbsstg"; }
    // The lock a warden holds on its settings while it runs.
    std::string SettingsLockPath() const { return mRoot / "home/data/Wimbrel Server/Wimbrel Starter Settings.lock"; }
    // The settings file as the starter left it.
    StarterSettings Settings() const
    {
        StarterSettings settings;
        settings.ReadStarterSettings(true, false, false);
        return settings;
    }
    // The warden the settings file names, with the file's time when read.
    struct RecordedWarden {
        int pid = 0;
        double written = -1;
    };
    RecordedWarden Warden() const
    {
        RecordedWarden warden;
        warden.pid = Settings().mStarterPID;
        warden.written = FileWrittenAt(SettingsPath());
        return warden;
    }
    // Kills the warden the settings file names (one a test's launch left),
    // if it is still that warden. True when it was killed.
    bool KillRecordedWarden() const
    {
        const RecordedWarden warden = Warden();
        return KillRecordedProcess(warden.pid, "warden", warden.written);
    }
    // Writes the settings file before a start.
    void WriteSettings(StarterSettings& settings) const { ASSERT_TRUE(settings.WriteStarterSettings(true, false)); }
    // A file of this user, mode 0600, holding text.
    std::string SecretFile(const std::string& name, const std::string& text) const
    {
        const std::string path = mRoot / name;
        WriteBytes(path, text);
        chmod(path.c_str(), 0600);
        return path;
    }
};

// Writes settings (the given ones, by default empty) with an administrator
// "admin" (password "admin-pw") and an ordinary user "reader" ("reader-pw").
inline void WriteUsers(const WardenHome& home, StarterSettings settings = {})
{
    StarterSettings::User admin;
    admin.mUID = 1;
    admin.mName = "admin";
    admin.mPasswordHash = settings.HashPassword("admin-pw");
    admin.mAdmin = admin.mRemoteAdmin = true;
    StarterSettings::User reader;
    reader.mUID = 2;
    reader.mName = "reader";
    reader.mPasswordHash = settings.HashPassword("reader-pw");
    settings.mUsers = {admin, reader};
    settings.mLastUserUID = 2;
    home.WriteSettings(settings);
}

// One warden process; killed when the object dies.
class WardenProcess : public ChildProcess {
public:
    explicit WardenProcess(const WardenHome& home, std::string program = kWardenProgram)
        : mHome(home), mProgram(std::move(program))
    {
    }
    ~WardenProcess() { Kill(); }
    WardenProcess(const WardenProcess&) = delete;
    WardenProcess& operator=(const WardenProcess&) = delete;

    // Starts warden with the arguments; standard output and error go to files.
    void Start(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> all{mProgram};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, OutputPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, ErrorPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, mProgram.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        Adopt(pid);
    }

    // Runs warden to its end; its exit status (-1 when it did not end).
    int RunToEnd(const std::vector<std::string>& arguments)
    {
        Start(arguments);
        if (!WaitForExit())
            return -1;
        return ExitCode();
    }

    // Starts warden and waits for its port; 0 when it logged none.
    unsigned short StartListening(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"-port", "0", "-autostart", "0"});
        const size_t logged = mHome.Log().size();
        Start(arguments);
        unsigned short port = 0;
        WaitFor(
            [&] {
                const std::string log = mHome.Log();
                const size_t at = log.find("starter server port = ", logged);
                if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
                    port = static_cast<unsigned short>(std::atoi(log.c_str() + at + 22));
                    return true;
                }
                return Reap();
            },
            kWardenStartLimit);
        return port;
    }

    // StartListening with the hold library preloaded, its gate the folder
    // gate.
    unsigned short StartListeningHeld(const std::string& gate, std::vector<std::string> arguments = {})
    {
        ScopedJournalHold hold(gate);
        return StartListening(std::move(arguments));
    }

    // Waits until the settings record port as the running starter's: warden
    // logs its port before it writes its settings, and clients that find it
    // through the settings (teller) may read the port of a starter before it.
    bool WaitForRecordedPort(unsigned short port)
    {
        return WaitFor([&] { return mHome.Settings().mStarterCurrentPort == port; }, kWardenStartLimit);
    }

    bool WaitForExit(double seconds = kWardenStopLimit) { return ChildProcess::WaitForExit(seconds); }
    bool Running() { return !Reap(); }
    int ExitCode() const { return WIFEXITED(ExitStatus()) ? WEXITSTATUS(ExitStatus()) : -1; }
    std::string Output() const { return ReadText(OutputPath()); }
    std::string Errors() const { return ReadText(ErrorPath()); }

private:
    std::string OutputPath() const { return mHome.Root() / "warden.out"; }
    std::string ErrorPath() const { return mHome.Root() / "warden.err"; }

    const WardenHome& mHome;
    std::string mProgram;
};

// A client of the starter protocol.
class StarterClient {
public:
    // Connects and passes the greeting; false when the answer is not the
    // starter's welcome and version 2.1.
    bool Open(unsigned short port)
    {
        mConnection.ResolveRemoteHost("127.0.0.1", port);
        mConnection.Connect(10);
        mConnection.SendData(std::string(StarterProtocol::greating) + "\n", 10);
        mConnection.ReceiveLine(&mWelcome, 30, 256);
        mConnection.ReceiveLine(&mVersion, 30, 256);
        return mWelcome == StarterProtocol::greatingAnswer && mVersion == "2.1";
    }
    void Send(mxml_node_t* element, XMLHelper::CompressionMethod method = XMLHelper::kNoCompression)
    {
        XMLHelper::SendXMLToConnection(&mConnection, 30, method, element, "");
    }
    // The next answer's root; its header line into *header.
    mxml_node_t* Receive(std::string* header = nullptr, unsigned timeout = 60)
    {
        std::string line;
        mConnection.ReceiveLine(&line, timeout, 256);
        if (header)
            *header = line;
        return XMLHelper::ReceiveXMLFromConnection(&mConnection, 60, line.c_str());
    }
    mxml_node_t* Request(mxml_node_t* element, std::string* header = nullptr)
    {
        Send(element);
        return Receive(header);
    }
    // GetPublicInfos; keeps the challenge key.
    std::string PublicInfos()
    {
        mxml_node_t* answer = Request(mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getPublicInfos));
        mChallengeKey.clear();
        XMLHelper::GetString(answer, StarterProtocol::challengeKey, mChallengeKey);
        mxmlDelete(answer);
        return mChallengeKey;
    }
    // Login as the client library sends it; the answer's Error (-1 when
    // none came), Logged and Admin.
    int Login(const std::string& user, const std::string& password, bool admin, bool forceAdmin = false,
              const std::string& localKey = "", bool* logged = nullptr, bool* isAdmin = nullptr)
    {
        std::string hash;
        if (!password.empty()) {
            CSSLConnection::CryptographicHash(password + kDefaultPasswordSalt, hash);
            if (!mChallengeKey.empty()) {
                std::string salted;
                CSSLConnection::CryptographicHash(hash + mChallengeKey, salted);
                hash = salted;
            }
        }
        return LoginWithHash(user, hash, admin, forceAdmin, localKey, logged, isAdmin);
    }
    int LoginWithHash(const std::string& user, const std::string& hash, bool admin, bool forceAdmin,
                      const std::string& localKey, bool* logged = nullptr, bool* isAdmin = nullptr)
    {
        mxml_node_t* login = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::login);
        XMLHelper::AddString(login, StarterProtocol::user, user, true);
        XMLHelper::AddString(login, StarterProtocol::passwordHash, hash, true);
        XMLHelper::AddString(login, StarterProtocol::localLoginKey, localKey, true);
        XMLHelper::AddBool(login, StarterProtocol::admin, admin);
        XMLHelper::AddBool(login, StarterProtocol::forceAdmin, forceAdmin);
        mxml_node_t* answer = Request(login);
        int error = -1;
        bool loggedValue = false, adminValue = false;
        if (answer && std::string(mxmlGetElement(answer)) == StarterProtocol::loginResult) {
            XMLHelper::GetInt(answer, StarterProtocol::error, error);
            XMLHelper::GetBool(answer, StarterProtocol::logged, loggedValue);
            XMLHelper::GetBool(answer, StarterProtocol::admin, adminValue);
        }
        mxmlDelete(answer);
        if (logged)
            *logged = loggedValue;
        if (isAdmin)
            *isAdmin = adminValue;
        return error;
    }
    // True when the server closed the connection (the next read ends).
    bool ClosedByServer(unsigned timeout = 60)
    {
        try {
            std::string line;
            mConnection.ReceiveLine(&line, timeout, 256);
            return false;
        } catch (...) {
            return true;
        }
    }
    CSSLConnection& Connection() { return mConnection; }
    const std::string& ChallengeKey() const { return mChallengeKey; }
    void SetChallengeKey(const std::string& key) { mChallengeKey = key; }

private:
    CSSLConnection mConnection;
    std::string mWelcome;
    std::string mVersion;
    std::string mChallengeKey;
};

// A StarterAdmin element holding one command with a tag.
inline mxml_node_t* AdminCommand(mxml_node_t* admin, const char* name, int tag)
{
    mxml_node_t* command = XMLHelper::AddElement(admin, name);
    if (tag != 0)
        XMLHelper::AddInt(command, StarterProtocol::commandTag, tag);
    return command;
}
