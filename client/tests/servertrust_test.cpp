// Whom the client talks to, against a real warden on 127.0.0.1 and a man in
// the middle of the tests' own (its own certificate, or a refused StartTLS)
// put behind the address the client dialled before: the first certificate
// is remembered, a changed one or clear text after TLS stops the login
// before any secret is sent, a certificate verified for another name is
// refused, a login is remembered with the state of the connection it went
// over, and the ID a server states never selects what is known of another.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "client/centersettings.h"
#include "client/servertrust.h"
#include "client/startermanager.h"
#include "client/tests/support/centertest.h"
#include "client/tests/support/driverprocess.h"
#include "client/tests/support/frontrelay.h"
#include "client/tests/support/tlsproxy.h"
#include "starter/starterprotocol.h"
#include "foundation/tests/support/journalhold_env.h"
#include "foundation/tests/support/process_test_support.h"
#include "starter/tests/support/wardenprocess.h"

namespace {

// The process's end once it has ended by itself; -1 when it had to be killed.
int WaitForEnd(pid_t pid, double seconds = 120)
{
    int status = 0;
    if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return status;
}

class ServerTrustTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteUsers(mHome);
        mPort = mWarden.StartListening({});
        ASSERT_NE(mPort, 0) << mWarden.Errors();
        mFront = std::make_unique<FrontRelay>(mPort);
        ASSERT_NE(mFront->Port(), 0);
        // The proxy's own certificate, in this process's TLS context.
        mCertificate = mHome.Root() / "proxy.pem";
        const std::string key = mHome.Root() / "proxy.key";
        ASSERT_TRUE(CSSLConnection::CreateSelfSignedCertificate(kMinimumCertificateKeyBits, 7, 30,
                                                                mCertificate.c_str(), key.c_str()));
        CSSLConnection::InitialiseSSLContext(mCertificate.c_str(), key.c_str());
    }
    void TearDown() override { CSSLConnection::TerminateSSLContext(); }

    // A starter source at port, logged in as the administrator (who stays
    // connected; an ordinary user's connection ends once the indexes are
    // listed).
    static SearchSource* Add(CenterHarness& harness, unsigned short port)
    {
        auto* source = static_cast<SearchSource*>(WBAddSource(harness.Center(), "127.0.0.1", port, true, false, true));
        WBSetSourceLogin(source, "admin", "admin-pw", false);
        WBConnectSource(source, true, false);
        return source;
    }
    // Pumps until the source is logged in or refused; false after the limit.
    static bool Settle(CenterHarness& harness, SearchSource* source)
    {
        return harness.PumpUntil([&] {
            return source->IsLoggedIn() || (!harness.Reasons(source).empty() &&
                                            source->GetConnectionState() == kWBNotConnected &&
                                            !source->GetManager()->IsConnected());
        });
    }
    static WBSourceInfos Infos(SearchSource* source)
    {
        WBSourceInfos infos;
        WBGetSourceInfos(source, &infos);
        return infos;
    }
    // A first connection through the front, which remembers the warden's
    // certificate under the front's address.
    void MeetTheWarden()
    {
        CenterHarness harness;
        SearchSource* source = Add(harness, mFront->Port());
        ASSERT_TRUE(Settle(harness, source)) << "the direct login";
        ASSERT_TRUE(source->IsLoggedIn()) << ::testing::PrintToString(harness.Reasons(source));
        mWardenFingerprint = source->GetPresentedCertificate();
    }
    static void ExpectNoSecretIn(const std::string& text)
    {
        EXPECT_EQ(text.find(StarterProtocol::passwordHash), std::string::npos) << text;
        EXPECT_EQ(text.find(StarterProtocol::localLoginKey), std::string::npos) << text;
        EXPECT_EQ(text.find(StarterProtocol::login), std::string::npos) << text;
    }
    // Whether a login with a password hash went.
    static bool PasswordSentIn(const std::string& text)
    {
        const std::string open = std::string("<") + StarterProtocol::passwordHash + ">";
        for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1))
            if (at + open.size() < text.size() && text[at + open.size()] != '<')
                return true;
        return false;
    }

    WardenHome mHome;
    WardenProcess mWarden{mHome};
    unsigned short mPort = 0;
    std::unique_ptr<FrontRelay> mFront;
    std::string mCertificate;
    std::string mWardenFingerprint;
};

}  // namespace

TEST_F(ServerTrustTest, TheFirstCertificateIsRememberedAndKnownAgain)
{
    {
        CenterHarness harness;
        SearchSource* source = Add(harness, mPort);
        ASSERT_TRUE(Settle(harness, source)) << "the first login";
        ASSERT_TRUE(source->IsLoggedIn());
        const WBSourceInfos infos = Infos(source);
        EXPECT_TRUE(infos.encrypted);
        EXPECT_FALSE(infos.trusted) << "met for the first time";
        EXPECT_EQ(infos.certificateState, kWBCertificateStateFirstUse);
        const char* presented = nullptr;
        const char* remembered = nullptr;
        WBGetSourceCertificates(source, &presented, &remembered);
        ASSERT_NE(std::string(presented), "");
        EXPECT_EQ(std::string(remembered), "") << "nothing was known before";
        const std::string file = ReadText(ServerTrust::KnownServersPath());
        EXPECT_NE(file.find(presented), std::string::npos) << file;
        mWardenFingerprint = presented;
    }
    CenterHarness harness;
    SearchSource* source = Add(harness, mPort);
    ASSERT_TRUE(Settle(harness, source)) << "the second login";
    ASSERT_TRUE(source->IsLoggedIn());
    const WBSourceInfos infos = Infos(source);
    EXPECT_TRUE(infos.trusted) << "the same certificate as before";
    EXPECT_EQ(infos.certificateState, kWBCertificateStateSame);
    const char* remembered = nullptr;
    WBGetSourceCertificates(source, nullptr, &remembered);
    EXPECT_EQ(std::string(remembered), mWardenFingerprint);
}

TEST_F(ServerTrustTest, AChangedCertificateStopsTheLoginBeforeAnySecretUntilItIsAccepted)
{
    ASSERT_NO_FATAL_FAILURE(MeetTheWarden());
    TLSProxy proxy(mPort, TLSProxy::Mode::kOwnCertificate);
    mFront->Retarget(proxy.Port());
    CenterHarness harness;
    SearchSource* source = Add(harness, mFront->Port());
    ASSERT_TRUE(Settle(harness, source)) << "the refusal through the proxy";
    EXPECT_FALSE(source->IsLoggedIn());
    EXPECT_EQ(harness.Reasons(source), std::vector<int>{kWBDisconnectCertificateChanged});
    EXPECT_EQ(Infos(source).certificateState, kWBCertificateStateChanged);
    const char* presented = nullptr;
    const char* remembered = nullptr;
    WBGetSourceCertificates(source, &presented, &remembered);
    EXPECT_EQ(std::string(remembered), mWardenFingerprint);
    EXPECT_NE(std::string(presented), mWardenFingerprint);
    EXPECT_NE(std::string(presented), "");
    const std::string accepted = presented;
    ExpectNoSecretIn(proxy.ClientText());

    // Refused again while not accepted.
    WBConnectSource(source, true, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return harness.Reasons(source).size() == 2; })) << "the second refusal";
    ExpectNoSecretIn(proxy.ClientText());

    // Accepted on purpose: the login goes, and the new certificate is the
    // one remembered from then on.
    WBAcceptSourceCertificate(source);
    ASSERT_TRUE(harness.PumpUntil([&] { return !source->GetManager()->IsConnected(); }));
    WBConnectSource(source, true, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); })) << "the accepted login";
    EXPECT_NE(proxy.ClientText().find(StarterProtocol::passwordHash), std::string::npos);
    // The next connection knows it (the administrator stays logged in on
    // the first: this one is judged, then refused by the warden).
    CenterHarness again;
    SearchSource* next = Add(again, mFront->Port());
    ASSERT_TRUE(again.PumpUntil([&] { return Infos(next).certificateState != kWBCertificateStateClearText; }))
        << "the next connection's certificate";
    EXPECT_EQ(Infos(next).certificateState, kWBCertificateStateSame);
    const char* now = nullptr;
    WBGetSourceCertificates(next, nullptr, &now);
    EXPECT_EQ(std::string(now), accepted);
}

TEST_F(ServerTrustTest, ARefusedStartTLSAfterTLSWasSeenStopsTheLogin)
{
    ASSERT_NO_FATAL_FAILURE(MeetTheWarden());
    TLSProxy proxy(mPort, TLSProxy::Mode::kRefuseTLS);
    mFront->Retarget(proxy.Port());
    CenterHarness harness;
    SearchSource* source = Add(harness, mFront->Port());
    ASSERT_TRUE(Settle(harness, source)) << "the refusal through the proxy";
    EXPECT_FALSE(source->IsLoggedIn());
    EXPECT_EQ(harness.Reasons(source), std::vector<int>{kWBDisconnectClearTextRefused});
    const WBSourceInfos infos = Infos(source);
    EXPECT_FALSE(infos.encrypted);
    EXPECT_EQ(infos.certificateState, kWBCertificateStateClearText);
    ExpectNoSecretIn(proxy.ClientText());

    // Accepting clear text forgets the server's certificate; the password
    // then still waits for the user's consent to clear text.
    WBAcceptSourceCertificate(source);
    WBConnectSource(source, true, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return harness.Reasons(source).size() == 2; })) << "the clear-text login";
    EXPECT_EQ(harness.Reasons(source).back(), kWBDisconnectClearTextLogin);
    ExpectNoSecretIn(proxy.ClientText());
    EXPECT_EQ(ServerTrust::RememberedFingerprint(source->ServerIdentityKeys()), "");

    WBAllowClearTextLogin(source, true);
    ASSERT_TRUE(harness.PumpUntil([&] { return !source->GetManager()->IsConnected(); }));
    WBConnectSource(source, true, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); })) << "the allowed clear-text login";
    EXPECT_NE(proxy.ClientText().find(StarterProtocol::passwordHash), std::string::npos);
}

TEST_F(ServerTrustTest, APasswordWaitsForConsentOverClearTextWithAServerNeverMet)
{
    TLSProxy proxy(mPort, TLSProxy::Mode::kRefuseTLS);
    CenterHarness harness;
    SearchSource* source = Add(harness, proxy.Port());
    ASSERT_TRUE(Settle(harness, source)) << "the refusal through the proxy";
    EXPECT_EQ(harness.Reasons(source), std::vector<int>{kWBDisconnectClearTextLogin});
    ExpectNoSecretIn(proxy.ClientText());
}

TEST_F(ServerTrustTest, ATrustedCertificateForAnotherNameIsRefused)
{
    // The proxy's certificate, made here, names another host only; trusted,
    // it is verified but its name does not match 127.0.0.1.
    const std::string certificate = mHome.Root() / "elsewhere.pem";
    const std::string key = mHome.Root() / "elsewhere.key";
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=elsewhere.example "
                           "-addext subjectAltName=DNS:elsewhere.example -keyout '" +
                           key + "' -out '" + certificate + "' > /dev/null 2>&1")
                              .c_str()),
              0);
    CSSLConnection::TerminateSSLContext();
    CSSLConnection::InitialiseSSLContext(certificate.c_str(), key.c_str());
    ASSERT_TRUE(CSSLConnection::TrustCertificate(ReadText(certificate), false));
    TLSProxy proxy(mPort, TLSProxy::Mode::kOwnCertificate);
    CenterHarness harness;
    SearchSource* source = Add(harness, proxy.Port());
    ASSERT_TRUE(Settle(harness, source)) << "the refusal through the proxy";
    EXPECT_EQ(harness.Reasons(source), std::vector<int>{kWBDisconnectTLSAddressMismatch});
    ExpectNoSecretIn(proxy.ClientText());
    EXPECT_EQ(ServerTrust::RememberedFingerprint(source->ServerIdentityKeys()), "") << "nothing remembered";
}

TEST_F(ServerTrustTest, ALoginSetBeforeTheFirstConnectionIsRememberedWithItsConnectionsState)
{
    {
        // Over clear text (allowed, with a server never met) the remembered
        // login says so.
        TLSProxy proxy(mPort, TLSProxy::Mode::kRefuseTLS);
        CenterHarness plain;
        auto* source =
            static_cast<SearchSource*>(WBAddSource(plain.Center(), "127.0.0.1", proxy.Port(), true, false, false));
        WBSetSourceLogin(source, "admin", "admin-pw", true);
        WBAllowClearTextLogin(source, true);
        WBConnectSource(source, true, false);
        ASSERT_TRUE(plain.PumpUntil([&] { return source->IsLoggedIn(); })) << "the clear-text login";
        ASSERT_EQ(plain.Center()->RememberedLogins().size(), 1u);
        EXPECT_FALSE(plain.Center()->RememberedLogins()[0].encrypted);
    }
    CenterHarness harness;
    auto* source = static_cast<SearchSource*>(WBAddSource(harness.Center(), "127.0.0.1", mPort, true, false, false));
    WBSetSourceLogin(source, "admin", "admin-pw", true);
    std::vector<LoginInfo>& logins = harness.Center()->RememberedLogins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(logins[0].encrypted && logins[0].trusted)
        << "before it went, a remembered login asks for a trusted encrypted connection";
    WBConnectSource(source, true, false);
    ASSERT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); })) << "the login";
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].userName, "admin");
    EXPECT_TRUE(logins[0].encrypted) << "the login went over TLS";
    EXPECT_FALSE(logins[0].trusted) << "to a certificate met for the first time";
}

// A hostile server (the test's own certificate) that relays the warden's
// public information, and so states the warden's starter ID. The meetings
// before the last go without a password: what matters is how the
// certificate is judged, before any login.
TEST_F(ServerTrustTest, TheIDAServerStatesNeverSelectsWhatIsKnownOfAnother)
{
    TLSProxy hostile(mPort, TLSProxy::Mode::kOwnCertificate);
    auto meet = [](CenterHarness& harness, unsigned short port) {
        auto* source = static_cast<SearchSource*>(WBAddSource(harness.Center(), "127.0.0.1", port, true, false, true));
        WBConnectSource(source, true, false);
        EXPECT_TRUE(Settle(harness, source)) << "the meeting at port " << port;
        return source;
    };
    std::string hostileFingerprint;
    {
        // Met once, at its own address.
        CenterHarness harness;
        SearchSource* source = meet(harness, hostile.Port());
        EXPECT_EQ(Infos(source).certificateState, kWBCertificateStateFirstUse);
        hostileFingerprint = source->GetPresentedCertificate();
        ASSERT_NE(hostileFingerprint, "");
        ASSERT_NE(source->GetStarterManager()->GetStarterID(), 0) << "it states the warden's ID";
    }
    {
        // The real warden at its address, never met: no false change.
        CenterHarness harness;
        SearchSource* source = meet(harness, mPort);
        EXPECT_EQ(Infos(source).certificateState, kWBCertificateStateFirstUse);
        EXPECT_NE(source->GetPresentedCertificate(), hostileFingerprint);
        const std::vector<int> reasons = harness.Reasons(source);
        EXPECT_EQ(std::count(reasons.begin(), reasons.end(), kWBDisconnectCertificateChanged), 0)
            << ::testing::PrintToString(reasons);
    }
    // The hostile certificate on the first connection to the address of a
    // server whose password is remembered (for trusted connections only):
    // met for the first time, not trusted, and the password stays.
    mFront->Retarget(hostile.Port());
    const size_t before = hostile.ClientText().size();
    CenterHarness harness;
    LoginInfo login;
    login.identifier = "127.0.0.1:" + std::to_string(mFront->Port());
    login.userName = "admin";
    login.password = "admin-pw";
    login.encrypted = login.trusted = true;
    harness.Center()->RememberedLogins().push_back(login);
    SearchSource* source = meet(harness, mFront->Port());
    EXPECT_FALSE(source->IsLoggedIn());
    EXPECT_EQ(Infos(source).certificateState, kWBCertificateStateFirstUse);
    EXPECT_FALSE(Infos(source).trusted);
    EXPECT_EQ(source->GetPresentedCertificate(), hostileFingerprint);
    EXPECT_FALSE(PasswordSentIn(hostile.ClientText().substr(before))) << hostile.ClientText().substr(before);
}

// The file of known servers alone: what each key's record makes of a
// certificate, and a private file that a damaged line does not spoil.
TEST(KnownServers, RecordsJudgeCertificatesByEveryKey)
{
    ScratchHome home;
    const std::vector<std::string> keys{"host srv.example:50000"};
    EXPECT_EQ(ServerTrust::Judge(keys, "AA", false), kWBCertificateFirstUse);
    EXPECT_EQ(ServerTrust::Judge(keys, "AA", true), kWBCertificateVerified);
    ASSERT_TRUE(ServerTrust::Remember(keys, "AA"));
    EXPECT_EQ(ServerTrust::RememberedFingerprint(keys), "AA");
    struct stat status {};
    ASSERT_EQ(stat(ServerTrust::KnownServersPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    struct Case {
        std::vector<std::string> keys;
        const char* fingerprint;
        WBCertificateState state;
    } cases[] = {
        {keys, "AA", kWBCertificateSame},
        {keys, "BB", kWBCertificateChanged},
        {{"host srv.example:50001"}, "BB", kWBCertificateFirstUse} /* another port */,
        {{"host relay.example:50000"}, "AA", kWBCertificateFirstUse} /* another host */,
        {{"host relay.example:4000", "host srv.example:50000"}, "BB", kWBCertificateChanged},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ServerTrust::Judge(c.keys, c.fingerprint, false), c.state) << c.keys.back() << " " << c.fingerprint;

    // A tab or line end in a key cannot forge another record.
    ASSERT_TRUE(ServerTrust::Remember({"host evil\tCC\nhost srv.example:50000"}, "DD"));
    EXPECT_EQ(ServerTrust::Judge(keys, "AA", false), kWBCertificateSame);
    // Lines that do not parse are skipped.
    WriteBytes(ServerTrust::KnownServersPath(), ReadText(ServerTrust::KnownServersPath()) + "no tab here\n\t\n");
    EXPECT_EQ(ServerTrust::Judge(keys, "AA", false), kWBCertificateSame);
    ASSERT_TRUE(ServerTrust::Forget(keys));
    EXPECT_EQ(ServerTrust::Judge(keys, "BB", false), kWBCertificateFirstUse);
}

// A file of an earlier version, whose records were keyed by the starter ID a
// server stated as well as by its address: the ID records select nothing
// and go with the next change; the address records still hold.
TEST(KnownServers, RecordsOfStatedIDsFromEarlierVersionsAreNotTrusted)
{
    ScratchHome home;
    ASSERT_TRUE(ServerTrust::Remember({"host srv.example:50000"}, "AA"));
    WriteBytes(ServerTrust::KnownServersPath(), "starter 7\tEE\nhost srv.example:50000\tAA\n");
    EXPECT_EQ(ServerTrust::Judge({"starter 7"}, "EE", false), kWBCertificateFirstUse);
    EXPECT_EQ(ServerTrust::RememberedFingerprint({"starter 7"}), "");
    EXPECT_EQ(ServerTrust::Judge({"host srv.example:50000"}, "AA", false), kWBCertificateSame);
    EXPECT_EQ(ServerTrust::Judge({"host srv.example:50000"}, "EE", false), kWBCertificateChanged);
    ASSERT_TRUE(ServerTrust::Remember({"host other.example:50000"}, "BB"));
    EXPECT_EQ(ReadText(ServerTrust::KnownServersPath()), "host other.example:50000\tBB\nhost srv.example:50000\tAA\n");
}

// Two clients of this user meet servers at the same moment (here the warden
// at its own port and through the front): the first is held just before its
// new file of known servers takes the old one's place, while the second
// records the server it met. The second's record stays whether the first
// then goes on (its own record beside it) or is killed there (the file as
// the second left it, and written well again later).
TEST_F(ServerTrustTest, ClientsMeetingServersAtTheSameMomentKeepEachOnesRecord)
{
    const std::string direct = "host 127.0.0.1:" + std::to_string(mPort);
    const std::string front = "host 127.0.0.1:" + std::to_string(mFront->Port());
    const struct {
        const char* name;
        bool killFirst;
    } cases[] = {{"first-goes-on", false}, {"first-killed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(ServerTrust::KnownServersPath());
        const std::string gate = mHome.Root() / (std::string("gate-") + c.name);
        ASSERT_EQ(mkdir(gate.c_str(), 0700), 0);
        WriteBytes(gate + "/at", "wbdriver rename KnownServers.new 1\n");
        WriteBytes(gate + "/armed", "");
        auto driver = [&](unsigned short port, const std::string& name) {
            // Ordinary users (an administrator's login would end the other's),
            // whose connections end once the indexes are listed: the driver
            // may miss its login then and end at its time limit.
            return SpawnWithOutput({kDriverProgram, "--user", "reader", "--password", "reader-pw", "--starter",
                                    "127.0.0.1", std::to_string(port), "--until", "logged", "--seconds", "30"},
                                   mHome.Root() / (name + ".out"));
        };
        pid_t first = 0;
        {
            ScopedJournalHold hold(gate);
            first = driver(mPort, std::string("first-") + c.name);
        }
        ASSERT_GT(first, 0);
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(gate + "/held"); }, kWardenStartLimit))
            << "the first client's record was not held";
        const pid_t second = driver(mFront->Port(), std::string("second-") + c.name);
        ASSERT_GT(second, 0);
        bool secondEnded = false;
        ASSERT_TRUE(WaitFor(
            [&] {
                secondEnded = waitpid(second, nullptr, WNOHANG) == second;
                return secondEnded || WaitsOnAFlock(second);
            },
            kWardenStartLimit))
            << "the second client neither ended nor waited for the first";
        if (c.killFirst) {
            kill(first, SIGKILL);
            waitpid(first, nullptr, 0);
        } else {
            WriteBytes(gate + "/release", "");
            EXPECT_NE(WaitForEnd(first), -1) << "the first client did not end";
        }
        if (!secondEnded) {
            EXPECT_NE(WaitForEnd(second), -1) << "the second client did not end";
        }

        const std::string file = ReadText(ServerTrust::KnownServersPath());
        EXPECT_NE(file.find(front + "\t"), std::string::npos) << "the second's record was lost:\n" << file;
        if (!c.killFirst) {
            EXPECT_NE(file.find(direct + "\t"), std::string::npos) << "the first's record was lost:\n" << file;
        }
        // A client after a killed one records what it meets.
        ASSERT_TRUE(ServerTrust::Remember({"host later.example:1"}, "AA"));
        EXPECT_EQ(ServerTrust::RememberedFingerprint({"host later.example:1"}), "AA");
        EXPECT_EQ(ServerTrust::RememberedFingerprint({front}).empty(), false);
    }
}

// The user's files of known servers and trusted certificates when what
// stands at their path cannot be read (a link, never followed; a FIFO): a
// change is refused and the thing is left as it was, never replaced by a
// file holding the one new entry.
TEST(KnownServers, AFileThatCannotBeReadIsLeftAloneNotReplaced)
{
    ScratchHome home;
    std::string pem, key;
    ASSERT_TRUE(CSSLConnection::CreateSelfSignedCertificate(kMinimumCertificateKeyBits, 5, 30, pem, key));
    const struct {
        const char* name;
        std::string path;
        std::function<bool()> change;
    } files[] = {
        {"known servers", ServerTrust::KnownServersPath(),
         [] { return ServerTrust::Remember({"host new.example:1"}, "AA"); }},
        {"forgotten servers", ServerTrust::KnownServersPath(),
         [] { return ServerTrust::Forget({"host kept.example:1"}); }},
        {"trusted certificates", CSSLConnection::TrustedCertificatesPath(),
         [&] { return CSSLConnection::TrustCertificate(pem, true); }},
    };
    const std::string kept = "host kept.example:1\tBB\n";
    for (const auto& file : files) {
        for (const bool fifo : {false, true}) {
            SCOPED_TRACE(std::string(file.name) + (fifo ? ", a FIFO" : ", a link"));
            std::filesystem::create_directories(std::filesystem::path(file.path).parent_path());
            std::filesystem::remove(file.path);
            const std::string target = home.Root() / "elsewhere";
            WriteBytes(target, kept);
            if (fifo)
                ASSERT_EQ(mkfifo(file.path.c_str(), 0600), 0);
            else
                std::filesystem::create_symlink(target, file.path);
            EXPECT_FALSE(file.change()) << "a change written over what could not be read";
            struct stat status {};
            ASSERT_EQ(lstat(file.path.c_str(), &status), 0);
            EXPECT_TRUE(fifo ? S_ISFIFO(status.st_mode) : S_ISLNK(status.st_mode)) << "replaced";
            EXPECT_EQ(ReadText(target), kept);
            std::filesystem::remove(file.path);
        }
    }
}

// What stands at the path of the known servers cannot be read (a link,
// never followed; a FIFO): the certificate of a server met is not recorded,
// and the client says so rather than that it was remembered at first use.
TEST_F(ServerTrustTest, ACertificateThatCouldNotBeRecordedIsNotSaidToBeRemembered)
{
    const std::string path = ServerTrust::KnownServersPath();
    const std::string target = mHome.Root() / "elsewhere";
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a link");
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::filesystem::remove(path);
        WriteBytes(target, "");
        if (fifo)
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        else
            std::filesystem::create_symlink(target, path);
        CenterHarness harness;
        SearchSource* source = Add(harness, mPort);
        ASSERT_TRUE(Settle(harness, source)) << "the login";
        const WBSourceInfos infos = Infos(source);
        EXPECT_TRUE(infos.encrypted);
        EXPECT_FALSE(infos.trusted);
        EXPECT_EQ(infos.certificateState, kWBCertificateStateNotRemembered);
        struct stat status {};
        ASSERT_EQ(lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(fifo ? S_ISFIFO(status.st_mode) : S_ISLNK(status.st_mode)) << "replaced";
        EXPECT_EQ(ReadText(target), "");
        std::filesystem::remove(path);
    }
}
