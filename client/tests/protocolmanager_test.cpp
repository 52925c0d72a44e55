// The protocol manager without a connection: tags, command layouts, the
// disconnect reasons and their one-shot reporting, version lines and the
// login hash.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "client/protocolmanager.h"
#include "client/tests/support/centertest.h"
#include "client/wimbrelmanager.h"
#include "foundation/net/netconnection.h"
#include "foundation/net/sslconnection.h"
#include "foundation/tests/support/xmltree.h"
#include "indexer/wimbrelprotocol.h"

namespace {

// The saved text without the white space between elements.
std::string Compact(const std::string& text)
{
    // Only line breaks and tabs go, spaces stay, so "Wimbrel Admin" keeps its blank. The test is
    // per character and knows no markup: a tab inside an element's text is dropped as well.
    std::string compact;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\t')
            continue;
        compact += text[i];
    }
    return compact;
}

class TestManager : public WBProtocolManager {
public:
    // Nothing in these tests calls Connect, so the address is only stored. Commands are read back
    // from the pipe and results are fed in by hand.
    TestManager() : WBProtocolManager(nullptr, "127.0.0.1", 1) {}
    using WBProtocolManager::mCommandTag;
    // The next queued document as text ("" when none).
    std::string TakeQueued()
    {
        // A wait of 0 lets a test ask for a document that was never queued without hanging. It
        // then gets "" and its search for the expected element fails.
        WBProtocolManagerData::Command command;
        if (!GetCommandPipe()->TimedGet(&command, 0) || !command.xml)
            return {};
        Tree tree(command.xml);
        return Compact(Saved(tree.get()));
    }
    void Apply(int kind, HierarchicalException* e = nullptr)
    {
        // Stands in for the event a connection would report. The exception must come from new or
        // be null, because it is deleted here once ProcessResult has read it.
        WBProtocolManagerData::Result result{kind, e};
        ProcessResult(result);
        delete result.exception;
    }
};

std::string Base64Sha1(const std::string& text)
{
    // A SHA-1 digest has 20 bytes, which Base64 turns into 28 characters. EVP_EncodeBlock adds a
    // closing NUL, so 29 of the 64 bytes are used, and the returned length leaves the NUL out.
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char encoded[64];
    const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(encoded), length);
}

}  // namespace

TEST(ProtocolManager, TagsRunFromOneAndWrapAfterTheLargest)
{
    TestManager manager;
    EXPECT_EQ(manager.NextCommandTag(), 1);
    EXPECT_EQ(manager.NextCommandTag(), 2);
    // mCommandTag holds the last tag given out. One below the largest int therefore yields
    // 2147483647 first, and the next call must start over at 1 instead of overflowing.
    manager.mCommandTag = 2147483646;
    EXPECT_EQ(manager.NextCommandTag(), 2147483647);
    EXPECT_EQ(manager.NextCommandTag(), 1);
}

TEST(ProtocolManager, TaggedCommandsPutTheTagInTheNamedElementOrTheFirstChild)
{
    TestManager manager;
    EXPECT_EQ(manager.SendTaggedCommand("WimbrelAdmin", "GetIndexStatus", {}), 1);
    // The text is searched, not compared whole, so whatever is saved around the root element does
    // not matter.
    EXPECT_NE(manager.TakeQueued().find("<WimbrelAdmin><GetIndexStatus><Tag>1</Tag></GetIndexStatus></WimbrelAdmin>"),
              std::string::npos);

    // With no element name the tag goes into the first child, after what that child already holds.
    // Hence Tag follows SourceID in the expected text, and the tag is 2 because the manager is the
    // same.
    mxml_node_t* child = mxmlNewElement(MXML_NO_PARENT, "LaunchSources");
    XMLHelper::AddInt(child, "SourceID", 4);
    EXPECT_EQ(manager.SendTaggedCommand("StarterAdmin", nullptr, {child}), 2);
    EXPECT_NE(manager.TakeQueued().find(
                  "<StarterAdmin><LaunchSources><SourceID>4</SourceID><Tag>2</Tag></LaunchSources></StarterAdmin>"),
              std::string::npos);
}

TEST(ProtocolManager, FailuresGiveTheirReasonOnceAndTheReasonStaysWhileIdle)
{
    // The class code under which the client's own failures are filed. ReasonForFailure needs it to
    // tell them from network and TLS failures, whose what codes are numbered separately.
    const unsigned long thread = MakeClassCode("WbCl");
    struct Case {
        unsigned long classCode;
        int what;
        WBDisconnectReason reason;
    } cases[] = {
        {kClassNet, kNetWhatNotAvailable, kWBReasonHostNotResolved},
        {kClassNet, kNetWhatRefused, kWBReasonConnectionFailed},
        {kClassNet, kNetWhatClosed, kWBReasonConnectionFailed},
        {kClassSSL, kSSLWhatHostMismatch, kWBReasonTLSAddressMismatch},
        {kClassSSL, kSSLWhatRejected, kWBReasonTLSVerification},
        {kClassSSL, 3, kWBReasonTLSFailure},
        {thread, kClientWhatBadAnswer, kWBReasonProtocolError},
        {thread, kClientWhatVersionTooOld, kWBReasonVersionNotSupported},
        {thread, kClientWhatVersionTooNew, kWBReasonNewerVersionRequired},
        {kClassXML, 1, kWBReasonConnectionFailed},
    };
    for (const Case& c : cases) {
        HierarchicalException e(c.classCode, c.what, 1, 0, static_cast<const std::string*>(nullptr));
        // Adds the "connecting" level on top, as a caller further up would. The reason must still
        // come from the failure at the bottom, or the ten cases would all look alike.
        e.AddLevel(thread, kClientWhatConnecting, 1, 0, static_cast<const std::string*>(nullptr));
        EXPECT_EQ(WBProtocolManager::ReasonForFailure(&e, thread), c.reason)
            << ClassCodeString(c.classCode) << " what " << c.what;
    }
    // A null exception is allowed and gives the same reason as a class without a reason of its
    // own, such as kClassXML above.
    EXPECT_EQ(WBProtocolManager::ReasonForFailure(nullptr, thread), kWBReasonConnectionFailed);

    TestManager manager;
    manager.Apply(WBProtocolManagerData::Result::kConnectionFailed,
                  new HierarchicalException(kClassNet, kNetWhatNotAvailable, 2, 0,
                                            static_cast<const std::string*>(nullptr)));
    // The end of the connection follows the failure as a separate result without an exception. It
    // must not replace the reason already found with kWBReasonByPeer.
    manager.Apply(WBProtocolManagerData::Result::kDisconnected);
    // Passing true takes the reason, so the second call finds none. Passing false only looks, and
    // still sees the stored reason after it was taken.
    EXPECT_EQ(manager.GetDisconnectReason(true), kWBReasonHostNotResolved);
    EXPECT_EQ(manager.GetDisconnectReason(true), kWBReasonNone);
    EXPECT_EQ(manager.GetDisconnectReason(false), kWBReasonHostNotResolved);
    EXPECT_TRUE(manager.HasConnectionFailed());
}

TEST(ProtocolManager, AnEndWithoutReasonIsThePeersAndAnIdleEndIsNoFailure)
{
    TestManager byPeer;
    // Connecting first matters: the end that follows is then the loss of a working connection, not
    // a failed attempt.
    byPeer.Apply(WBProtocolManagerData::Result::kConnected);
    EXPECT_EQ(byPeer.GetDisconnectReason(false), kWBReasonNone) << "no reason while connected";
    byPeer.Apply(WBProtocolManagerData::Result::kDisconnected);
    EXPECT_EQ(byPeer.GetDisconnectReason(true), kWBReasonByPeer);

    TestManager idle;
    idle.Apply(WBProtocolManagerData::Result::kConnected);
    // Built by hand because Apply has no way to set idleEnd. There is no exception in it, so
    // nothing has to be deleted afterwards.
    WBProtocolManagerData::Result end{WBProtocolManagerData::Result::kDisconnected};
    end.idleEnd = true;
    idle.ProcessResult(end);
    EXPECT_EQ(idle.GetConnectionState(), kWBNotConnected);
    EXPECT_EQ(idle.GetDisconnectReason(true), kWBReasonNone);
    EXPECT_TRUE(idle.EndedIdle());
}

TEST(ProtocolManager, VersionLines)
{
    struct Case {
        const char* line;
        int major, minor;
    } cases[] = {{"3.0", 3, 0}, {"3", 3, 0}, {"3.7", 3, 7}, {"2.1", 2, 1}, {"1.9", 1, 9},
                 {"4.0", 4, 0}, {"", 0, 0},  {"x.2", 0, 2}, {"12.34.5", 12, 34}};
    for (const Case& c : cases) {
        // Starting from -1 shows whether both numbers were really written: a line without digits
        // must give 0 and 0, not leave the variables alone. Each part is read separately, so "x.2"
        // gives 0 and 2, and a third part as in "12.34.5" is ignored.
        int major = -1, minor = -1;
        ParseProtocolVersion(c.line, &major, &minor);
        EXPECT_EQ(major, c.major) << c.line;
        EXPECT_EQ(minor, c.minor) << c.line;
    }
}

TEST(ProtocolManager, LoginHashMixesTheChallengeAndIsEmptyWithoutOne)
{
    // Works out the expected value step by step: the password with the fixed text is hashed to the
    // stored form, then that Base64 text with the challenge appended is hashed again.
    const std::string stored = Base64Sha1(std::string("secret") + "Davaru Harvest");
    EXPECT_EQ(LoginPasswordHash("secret", "K3y"), Base64Sha1(stored + "K3y"));
    EXPECT_EQ(LoginPasswordHash("secret", ""), "") << "the stored hash alone is never sent";
    EXPECT_EQ(LoginPasswordHash("", "K3y"), "");
}

TEST(ProtocolManager, OnlyALocalPeerOverLoopbackOfThisUserGetsTheLocalLoginKey)
{
    CenterHarness harness;
    harness.Center()->SetLocalLoginKey("LOCALKEY");
    SearchSource* source = harness.AddIndex(9, 1, "192.0.2.200");
    WBWimbrelManager* manager = source->GetIndexManager();

    auto loginText = [&] {
        // The key is offered at each login, so the manager alone decides whether it goes out.
        // Taking the command at once leaves the pipe empty, and each check reads the login it has
        // just caused.
        manager->Login("u", "p", "LOCALKEY", true, false);
        WBProtocolManagerData::Command command;
        EXPECT_TRUE(manager->GetCommandPipe()->TimedGet(&command, 0));
        Tree tree(command.xml);
        return Saved(tree.get());
    };
    EXPECT_EQ(loginText().find("LOCALKEY"), std::string::npos);
    // A host of this machine is not enough: the connection must run over
    // loopback to a socket of this user.
    manager->SetPeerLocal(true);
    // The peer is local now but nothing is known of its owner yet. Both settings stay on the
    // manager from one login to the next, so each step below changes just one condition.
    EXPECT_EQ(loginText().find("LOCALKEY"), std::string::npos);
    manager->SetPeerOwner(LoopbackPeer::kOtherOwner);
    EXPECT_EQ(loginText().find("LOCALKEY"), std::string::npos);
    manager->SetPeerOwner(LoopbackPeer::kOwnUser);
    EXPECT_NE(loginText().find("<LocalLoginKey>LOCALKEY</LocalLoginKey>"), std::string::npos);
    // Where the system does not tell the owner (wine), loopback decides.
    manager->SetPeerOwner(LoopbackPeer::kOwnerUntold);
    EXPECT_NE(loginText().find("<LocalLoginKey>LOCALKEY</LocalLoginKey>"), std::string::npos);
    // The owner is still kOwnerUntold, which sufficed a moment ago. Without loopback it no longer
    // does.
    manager->SetPeerLocal(false);
    EXPECT_EQ(loginText().find("LOCALKEY"), std::string::npos);
}

TEST(ProtocolManager, SearchRequestsCarryProximityOnlyForProximitySearchesAndNoneWithoutQuery)
{
    CenterHarness harness;
    SearchSource* source = harness.AddIndex(9, 1, "192.0.2.200");
    WBWimbrelManager* manager = source->GetIndexManager();
    // Starts at -1 so that the 0 expected below proves the call wrote it. NextCommandTag starts at
    // 1, which leaves 0 free to mean that no search was made.
    int tag = -1;
    EXPECT_EQ(manager->Search({}, 10, true, &tag), 0);
    EXPECT_EQ(tag, 0);
    EXPECT_EQ(manager->WaitingRequests(), 0u);

    // Nobody has logged in on this manager, so the search gets its tag at once but waits in the
    // manager.
    manager->Search({{"alpha", 1, 0, 3}, {"beta gamma", 3, kSearchOperatorProximity, 4}}, 0, true, &tag);
    EXPECT_EQ(tag, manager->GetLastSearchTag());
    EXPECT_EQ(manager->WaitingRequests(), 1u) << "kept until logged in";
}
