// Warden login benchmark: a real warden on loopback takes N password logins
// of one account, each from its own loopback address (the flood a server
// open to many clients sees), then N anonymous ones, `clients` at a time.
// Prints the seconds of each flood and their ratio (password ÷ anonymous).
//
//   wardenlogin_bench [--logins N] [--clients N] [--addresses N] [--bin DIR]
//
// --addresses spreads the logins over N addresses (default: one each).
// --bin names the folder holding warden (default: the build's bin folder).
// The run uses a private home of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/benchsupport.h"
#include "foundation/net/sslconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/settings/startersettings.h"
#include "foundation/tests/support/loopbackpeer.h"
#include "starter/starterprotocol.h"

// Starts warden in a private home with prepared settings, learns its port from its log and probes
// it until a login succeeds. It then times a password flood and an anonymous one. Each login is a
// LogIn call on its own Peer connection, and Flood spreads the calls over threads. The private
// folders must be in the environment before the settings are written and warden is spawned,
// because warden inherits that environment. The exit status is 0 only when every login of both
// floods was accepted.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadAll(const std::string& path)
{
    // A file that does not exist yet reads as an empty string, which lets main poll for the log
    // before warden has created it.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One connection from a chosen loopback source address.
class Peer {
public:
    ~Peer()
    {
        if (mFd >= 0)
            close(mFd);
    }
    bool Open(unsigned short port, const std::string& source)
    {
        mFd = ConnectFromLoopback(source, port);
        if (mFd < 0)
            return false;
        // A read that gets nothing for 60 seconds fails, so a silent server costs one login
        // instead of blocking its thread for good.
        timeval limit{60, 0};
        setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // The order of the operands is the order of the protocol: the greeting goes out, then the
        // answer line and the version line are read.
        return Put(std::string(StarterProtocol::greating) + "\n") && Line() == StarterProtocol::greatingAnswer &&
               Line() == "2.1";
    }
    // Sends the element (consumed) and returns the answer's body.
    std::string Request(mxml_node_t* element)
    {
        mxml_node_t* document = XMLHelper::NewXML(element);
        std::string text;
        XMLHelper::SaveToString(document, text);
        mxmlDelete(document);
        if (!Put("xml " + std::to_string(text.size()) + "\n" + text))
            return "";
        const std::string header = Line();
        // The length is the number after the last space: "xml 120" gives 120 bytes. An empty
        // header, as after a closed connection, gives 0 and so an empty body.
        std::string body(static_cast<size_t>(std::atoll(header.c_str() + header.rfind(' ') + 1)), '\0');
        // A stream may deliver the body in several parts, so this reads until the announced length
        // is there; a close or timeout midway discards what came.
        for (size_t got = 0; got < body.size();) {
            const ssize_t n = recv(mFd, &body[got], body.size() - got, 0);
            if (n <= 0)
                return "";
            got += static_cast<size_t>(n);
        }
        return body;
    }

private:
    bool Put(const std::string& bytes)
    {
        // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a
        // SIGPIPE that would end the benchmark. A partial send also counts as failure.
        return send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    std::string Line()
    {
        // Reading byte by byte stops exactly after the newline, so the body that follows a header
        // is left for Request to read.
        std::string line;
        for (char c = 0; recv(mFd, &c, 1, 0) == 1 && c != '\n';)
            line += c;
        return line;
    }
    int mFd = -1;
};

std::string Field(const std::string& body, const std::string& name)
{
    mxml_node_t* tree = XMLHelper::LoadFromString(body.c_str());
    std::string value;
    XMLHelper::GetString(tree, name.c_str(), value);
    mxmlDelete(tree);
    return value;
}

// One login from source; true when accepted.
bool LogIn(unsigned short port, const std::string& source, const std::string& user, const std::string& password)
{
    Peer peer;
    if (!peer.Open(port, source))
        return false;
    // The challenge is fetched on the same connection that then carries the login.
    const std::string challenge =
        Field(peer.Request(mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getPublicInfos)),
              StarterProtocol::challengeKey);
    std::string hash;
    // The password is hashed with the salt, and that result is hashed again with the challenge, so
    // the answer sent changes with the challenge. An empty password leaves the hash empty, which
    // is how the anonymous logins are made.
    if (!password.empty()) {
        std::string stored;
        CSSLConnection::CryptographicHash(password + kDefaultPasswordSalt, stored);
        CSSLConnection::CryptographicHash(stored + challenge, hash);
    }
    mxml_node_t* login = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::login);
    XMLHelper::AddString(login, StarterProtocol::user, user, true);
    XMLHelper::AddString(login, StarterProtocol::passwordHash, hash, true);
    XMLHelper::AddString(login, StarterProtocol::localLoginKey, "", true);
    XMLHelper::AddBool(login, StarterProtocol::admin, false);
    XMLHelper::AddBool(login, StarterProtocol::forceAdmin, false);
    const std::string body = peer.Request(login);
    return Field(body, StarterProtocol::error) == "0";
}

// Seconds for count logins from addresses 127.<base + a/250>.<a%250+1>.3,
// a = i % addresses, `clients` at a time; accepted counts those accepted.
double Flood(unsigned short port, int count, int clients, int addresses, int base, const std::string& user,
             const std::string& password, int& accepted)
{
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    // Each thread captures its own copy of t, since the loop variable changes while the threads
    // run.
    for (int t = 0; t < clients; ++t)
        threads.emplace_back([&, t] {
            // Stepping by clients shares out the logins without a common counter: with 5 logins
            // and 2 clients, thread 0 takes 0, 2 and 4, and thread 1 takes 1 and 3.
            for (int i = t; i < count; i += clients) {
                // With base 100 and 5000 addresses, login 251 has a = 251 and comes from
                // 127.101.2.3.
                const int a = i % addresses;
                const std::string source =
                    "127." + std::to_string(base + a / 250) + "." + std::to_string(a % 250 + 1) + ".3";
                if (LogIn(port, source, user, password))
                    ++ok;
            }
        });
    // All threads are joined before the count and the clock are read, so the time runs to the end
    // of the last login.
    for (std::thread& thread : threads)
        thread.join();
    accepted = ok.load();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    int logins = 5000;
    int clients = 2;
    int addresses = 0;
    std::string bin = WIMBREL_BINARY_DIR_FOR_BENCH "/bin";
    // Options are read in pairs, so a last argument without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--logins")
            logins = std::atoi(argv[i + 1]);
        else if (option == "--clients")
            clients = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--addresses")
            addresses = std::atoi(argv[i + 1]);
        else if (option == "--bin")
            bin = argv[i + 1];
    }
    // More addresses than logins could never all be used, so the number is cut to keep the printed
    // figure true.
    if (addresses <= 0 || addresses > logins)
        addresses = logins;
    const std::string root = bench::PrivateRoot("/tmp/wardenlogin-XXXXXX");
    if (root.empty())
        return 1;
    {
        // The settings hold one index open to anonymous logins and one user, reader, whose
        // password the first flood uses.
        StarterSettings settings;
        StarterSettings::Source open;
        open.mID = 1;
        open.mName = "Open";
        open.mPath = root + "/Open.wbindex";
        open.mAnonymousLogin = true;
        open.mAllowRemoteConnection = true;
        settings.mSources = {open};
        StarterSettings::User reader;
        reader.mUID = 1;
        reader.mName = "reader";
        reader.mPasswordHash = settings.HashPassword("reader-pw");
        settings.mUsers = {reader};
        settings.mLastUserUID = 1;
        if (!settings.WriteStarterSettings(true, false)) {
            std::fprintf(stderr, "cannot write the settings\n");
            return 1;
        }
    }
    const std::string program = bin + "/warden";
    // Port 0 leaves the real port unknown here, which is why it is read from the log below.
    std::vector<std::string> arguments{program, "-port", "0", "-autostart", "0"};
    // The pointers refer into the strings of arguments, which must stay unchanged until the spawn;
    // the list has to end with a null pointer.
    std::vector<char*> argv2;
    for (std::string& argument : arguments)
        argv2.push_back(argument.data());
    argv2.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv2.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", program.c_str());
        return 1;
    }
    const std::string log = root + "/home/state/Wimbrel Server/WimbrelStarter.log";
    unsigned short port = 0;
    // Polls every 10 ms for about a minute at most. The line must be complete before it is parsed,
    // or a half-written port could be taken for a shorter number. The 22 is the length of the text
    // searched for.
    for (int tries = 0; tries < 6000 && port == 0; ++tries) {
        const std::string text = ReadAll(log);
        const size_t at = text.find("starter server port = ");
        if (at != std::string::npos && text.find('\n', at) != std::string::npos)
            port = static_cast<unsigned short>(std::atoi(text.c_str() + at + 22));
        else
            usleep(10000);
    }
    // The port is logged as the listener starts: the first login waits for it.
    bool ready = false;
    // When no port was found the loop is skipped and ready stays false.
    for (int tries = 0; port != 0 && tries < 600 && !(ready = LogIn(port, "127.0.0.1", "", "")); ++tries)
        usleep(10000);
    int status = 1;
    if (!ready)
        std::fprintf(stderr, "warden took no login\n");
    if (ready) {
        int passwordAccepted = 0;
        int anonymousAccepted = 0;
        // Bases 100 and 150 keep the address ranges of the two floods apart for up to 12,500
        // addresses, 50 blocks of 250.
        const double password = Flood(port, logins, clients, addresses, 100, "reader", "reader-pw", passwordAccepted);
        const double anonymous = Flood(port, logins, clients, addresses, 150, "", "", anonymousAccepted);
        std::printf("%d password logins (%d accepted) from %d addresses, %d at a time: %.2f s\n", logins,
                    passwordAccepted, addresses, clients, password);
        std::printf("%d anonymous logins (%d accepted), %d at a time: %.2f s\n", logins, anonymousAccepted, clients,
                    anonymous);
        std::printf("ratio password/anonymous: %.2f\n", anonymous > 0 ? password / anonymous : 0.0);
        status = passwordAccepted == logins && anonymousAccepted == logins ? 0 : 1;
        if (status != 0) {
            // The log lies inside the private folder, so its last 2000 bytes are printed before
            // the folder is removed.
            const std::string text = ReadAll(log);
            std::fprintf(stderr, "logins were refused; the end of warden's log:\n%s\n",
                         text.substr(text.size() > 2000 ? text.size() - 2000 : 0).c_str());
        }
    }
    kill(pid, SIGTERM);
    // Waiting for warden to exit reaps it and ensures that it no longer writes into the folder
    // removed next.
    waitpid(pid, nullptr, 0);
    std::error_code error;
    // With an error code passed in, a failed removal does not throw, and the benchmark's status is
    // still returned.
    std::filesystem::remove_all(root, error);
    return status;
}
