// Whom the client talks to, against a real warden on 127.0.0.1 and a man in
// the middle of the tests' own (its own certificate, or a refused StartTLS):
// the first certificate is remembered, a changed one or clear text after
// TLS stops the login before any secret is sent, a certificate verified for
// another name is refused, and a login is remembered with the state of the
// connection it went over.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "client/centersettings.h"
#include "client/servertrust.h"
#include "client/tests/support/centertest.h"
#include "client/tests/support/tlsproxy.h"
#include "starter/starterprotocol.h"
#include "foundation/tests/support/process_test_support.h"
#include "starter/tests/support/wardenprocess.h"

namespace {

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ServerTrustTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteUsers(mHome);
        mPort = mWarden.StartListening({});
        ASSERT_NE(mPort, 0) << mWarden.Errors();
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
    // A first direct connection, which remembers the warden's certificate.
    void MeetTheWarden()
    {
        CenterHarness harness;
        SearchSource* source = Add(harness, mPort);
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

    WardenHome mHome;
    WardenProcess mWarden{mHome};
    unsigned short mPort = 0;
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
        const std::string file = ReadWhole(ServerTrust::KnownServersPath());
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
    CenterHarness harness;
    SearchSource* source = Add(harness, proxy.Port());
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
    SearchSource* next = Add(again, proxy.Port());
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
    CenterHarness harness;
    SearchSource* source = Add(harness, proxy.Port());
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
    // The proxy's certificate names this machine's host name and localhost,
    // never 127.0.0.1; trusted, it is verified but its name does not match.
    ASSERT_TRUE(CSSLConnection::TrustCertificate(ReadWhole(mCertificate), false));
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

// The file of known servers alone: what each key's record makes of a
// certificate, and a private file that a damaged line does not spoil.
TEST(KnownServers, RecordsJudgeCertificatesByEveryKey)
{
    ScratchHome home;
    const std::vector<std::string> keys{"starter 7", "host srv.example:50000"};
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
        {{"starter 7"}, "BB", kWBCertificateChanged},
        {{"starter 8", "host srv.example:50000"}, "BB", kWBCertificateChanged} /* another ID, same address */,
        {{"starter 7", "host relay.example:4000"}, "BB", kWBCertificateChanged} /* same ID, another address */,
        {{"starter 7", "host relay.example:4000"}, "AA", kWBCertificateSame},
        {{"starter 9", "host other.example:50000"}, "BB", kWBCertificateFirstUse},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ServerTrust::Judge(c.keys, c.fingerprint, false), c.state) << c.keys.back() << " " << c.fingerprint;

    // A tab or line end in a key cannot forge another record.
    ASSERT_TRUE(ServerTrust::Remember({"host evil\tCC\nstarter 7"}, "DD"));
    EXPECT_EQ(ServerTrust::Judge({"starter 7"}, "AA", false), kWBCertificateSame);
    // Lines that do not parse are skipped.
    WriteBytes(ServerTrust::KnownServersPath(), ReadText(ServerTrust::KnownServersPath()) + "no tab here\n\t\n");
    EXPECT_EQ(ServerTrust::Judge(keys, "AA", false), kWBCertificateSame);
    ASSERT_TRUE(ServerTrust::Forget(keys));
    EXPECT_EQ(ServerTrust::Judge(keys, "BB", false), kWBCertificateFirstUse);
}
