/*
 * Runs one client connection to a server on its own thread, from name lookup to disconnect. Run
 * performs the handshake, which ends in a virtual hook where the protocol's subclass negotiates
 * TLS and compression, then enters a loop that takes a command, sends its document and reads one
 * reply. Replies, failures and the final disconnect go back as results queued through the manager.
 * Besides a queued quit, another thread can stop it through atomic flags and a cancelled socket
 * operation. The two concrete clients share all this code and differ in their table of words.
 */
#include "client/protocolclient.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "client/protocolmanager.h"
#include "foundation/net/loopbackpeer.h"
#include "foundation/platform/threaderrors.h"
#include "foundation/settings/preferences.h"
#include "indexer/wimbrelprotocol.h"
#include "starter/starterprotocol.h"

namespace {

// Copied into each client at construction, so a change does not touch clients that already exist.
std::atomic<double> sIdleLimitSeconds{kClientIdleLimitSeconds};

// The "DisableCompression" preference, from the first domain that has it.
bool CompressionDisabled()
{
    // The first domain that holds the key decides, even with false: false in the first and true in
    // the second leaves compression on. A domain whose read throws is passed over like one without
    // the key.
    for (const char* domain : {"com.velmor.Wimbrel", "com.velmor.WimbrelPro"}) {
        try {
            bool value = false;
            if (CPreferences(domain).GetBool("DisableCompression", value))
                return value;
        } catch (...) {
        }
    }
    return false;
}

bool IsAbortedPipe(const ContextualException& e)
{
    // CommandLoop takes exactly this failure as an order to quit and passes other exceptions on.
    return e.mClassCode == kClassThread && e.mWhat == ThreadError::kWhatPipeAborted;
}

}  // namespace

// Parts without leading digits give 0: "3.12" gives 3 and 12, "7" gives 7 and 0, "x.5" gives 0 and
// 5.
void ParseProtocolVersion(const std::string& line, int* major, int* minor)
{
    auto number = [](const std::string& text, size_t at) {
        long value = 0;
        // Stops once the value has reached 0x7fff, which keeps a long run of digits from
        // overflowing. 32766 may still take one more digit, so the largest result is 327669.
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && value < 0x7fff)
            value = value * 10 + (text[at++] - '0');
        return static_cast<int>(value);
    };
    *major = number(line, 0);
    const size_t point = line.find('.');
    *minor = point == std::string::npos ? 0 : number(line, point + 1);
}

void WBProtocolClient::SetIdleLimitSeconds(double seconds)
{
    sIdleLimitSeconds.store(seconds);
}

double WBProtocolClient::IdleLimitSeconds()
{
    return sIdleLimitSeconds.load();
}

WBProtocolClient::WBProtocolClient(CThread** externalRef, CMutex* ownerMutex, CSemaphore* ownerSemaphore,
                                   WBProtocolManager* manager, const std::string& host, int port)
    : CThread(externalRef, ownerMutex, ownerSemaphore),
      mManager(manager),
      mCommandPipe(manager->GetCommandPipe()),
      mResultPipe(manager->GetResultPipe()),
      // Made here rather than in Run, so that DisconnectConnection never
      // races with its creation.
      mConnection(new CSSLConnection),
      mHost(host),
      mPort(port),
      mIdleLimit(IdleLimitSeconds())
{
}

WBProtocolClient::~WBProtocolClient()
{
    delete mConnection;
}

// Thrown as a network abort, so that a handshake told to close unwinds through Run's handlers like
// a lost connection.
void WBProtocolClient::CheckClosing() const
{
    if (mClosing.load())
        throw ContextualException(kClassNet, kNetWhatAborted, kNetWhenConnect, 0);
}

// A cancel that arrives while there is no socket, as during name resolution, has nothing to drop.
// The repeated CheckClosing calls catch that case at the next step.
void WBProtocolClient::Handshake()
{
    mConnection->ResolveRemoteHost(mHost, static_cast<unsigned short>(mPort));
    CheckClosing();
    mConnection->Connect(kClientConnectTimeout);
    CheckClosing();
    mConnection->SendData(mGreeting + "\n", 0);

    std::string answer;
    mConnection->ReceiveLine(&answer, kClientAnswerTimeout, kClientLineMax);
    if (answer != mAnswer)
        throw HierarchicalException(mExceptionClass, kClientWhatBadAnswer, 1, 0,
                                    static_cast<const std::string*>(nullptr));

    std::string version;
    mConnection->ReceiveLine(&version, kClientVersionTimeout, kClientLineMax);
    CheckClosing();
    int major = 0, minor = 0;
    ParseProtocolVersion(version, &major, &minor);
    mMajorVersion.store(major);
    mMinorVersion.store(minor);
    // Packs both numbers into the exception: version 2.3 becomes 2 * 65536 + 3 = 131075.
    const long err = static_cast<long>(major) * 65536 + minor;
    // Only the major number decides, and both ends of the range are accepted.
    if (major < mMinMajorVersion)
        throw HierarchicalException(mExceptionClass, kClientWhatVersionTooOld, 1, err,
                                    static_cast<const std::string*>(nullptr));
    if (major > mCurrentMajorVersion)
        throw HierarchicalException(mExceptionClass, kClientWhatVersionTooNew, 1, err,
                                    static_cast<const std::string*>(nullptr));

    // Has to be known before ConnectionEstablished, since the negotiation reads mLocalPeer to
    // decide on compression.
    mLocalPeer = mConnection->IsLocalHost(mHost);
    mManager->SetPeerLocal(mLocalPeer);
    mManager->SetPeerOwner(JudgeLoopbackPeer(*mConnection));
    ConnectionEstablished();
    CheckClosing();
}

// Ends on a quit command, an aborted command pipe or the idle limit; other failures are thrown to
// Run.
void WBProtocolClient::CommandLoop()
{
    const auto idleLimit = std::chrono::microseconds(static_cast<long long>(mIdleLimit * 1e6));
    auto idleSince = std::chrono::steady_clock::now();
    // What a TLS server sends after its handshake unasked (session tickets)
    // is read with the first reply.
    bool replied = false;
    while (!mQuit) {
        WBProtocolManagerData::Command command;
        try {
            const long long idleLeft = std::chrono::duration_cast<std::chrono::microseconds>(
                                           idleLimit - (std::chrono::steady_clock::now() - idleSince))
                                           .count();
            // Waits in slices of at most 250000 microseconds, to look at the connection in
            // between. With 3000 s left a slice has full length, with 0.1 s left it is 100000, and
            // a limit already passed gives 1 rather than zero or a negative wait.
            if (!mCommandPipe->TimedGet(&command, std::clamp(idleLeft, 1LL, kClientPeerWatchMicroseconds))) {
                // Between requests the server sends nothing: what arrives
                // is its end (a stop, a crash), read now so that a
                // connection nobody uses does not look alive.
                if (replied && mConnection->HasInput())
                    ReceiveResult();
                if (std::chrono::steady_clock::now() - idleSince >= idleLimit) {
                    // Goes out with the disconnected result, which lets the manager tell this end
                    // from the others.
                    mIdleEnd = true;
                    break;
                }
                continue;
            }
        } catch (const ContextualException& e) {
            if (!IsAbortedPipe(e))
                throw;
            mQuit = true;
            break;
        }
        // Idle time runs from the arrival of a command, so the time its reply takes counts too:
        // after a 20 s reply, 2980 s of the 3000 remain.
        idleSince = std::chrono::steady_clock::now();
        if (command.kind == WBProtocolManagerData::Command::kQuit) {
            mQuit = true;
        } else if (command.kind == WBProtocolManagerData::Command::kSend) {
            // The reply is awaited before the next command is taken, so two requests are never
            // under way at once.
            SendDocument(command.xml, mCompression);
            ReceiveResult();
            replied = true;
        }
        // The send consumes the tree through its reference, so what is still set here came with a
        // command that was not sent.
        if (command.xml)
            mxmlDelete(command.xml);
    }
}

void WBProtocolClient::Run()
{
    // Picks the failure kind in both handlers: false until the whole handshake, TLS negotiation
    // included, has succeeded, then true for whatever CommandLoop throws.
    bool connected = false;
    try {
        WithHierarchicalExceptions([&] {
            mQuit = false;
            Handshake();
            mManager->PushResultFromThread({WBProtocolManagerData::Result::kConnected});
            connected = true;
            CommandLoop();
        });
    } catch (HierarchicalException& e) {
        // After a Cut the exception is just the effect of the dropped socket, so only the
        // disconnect below is reported.
        if (!mCut.load()) {
            e.AddLevel(mExceptionClass, connected ? kClientWhatConnected : kClientWhatConnecting, 1, 0,
                       static_cast<const std::string*>(nullptr));
            mManager->PushResultFromThread({connected ? WBProtocolManagerData::Result::kException
                                                      : WBProtocolManagerData::Result::kConnectionFailed,
                                            new HierarchicalException(e)});
        }
    } catch (...) {
        if (!mCut.load())
            mManager->PushResultFromThread({connected ? WBProtocolManagerData::Result::kException
                                                      : WBProtocolManagerData::Result::kConnectionFailed});
    }
    // A failing disconnect is swallowed because the disconnected result must still be queued after
    // it.
    try {
        mConnection->Disconnect();
    } catch (...) {
    }
    WBProtocolManagerData::Result end{WBProtocolManagerData::Result::kDisconnected};
    end.idleEnd = mIdleEnd;
    mManager->PushResultFromThread(end);
    CSSLConnection::ReleaseThreadState();
}

void WBProtocolClient::ConnectionEstablished()
{
    bool tls = false, verified = false;
    IsConnectionSecure(&tls, &verified);
    mManager->SetPeerCertificate(tls ? mPeerFingerprint : std::string());
    mManager->SetConnectionSecure(tls, verified);
}

void WBProtocolClient::IsConnectionSecure(bool* tls, bool* verified)
{
    // Starts as not verified, so that "verified" needs both TLS in use and a positive status.
    // Either pointer may be null.
    int status = kSSLNotVerified;
    const bool usingTLS = mConnection && mConnection->IsUsingSSL(&status);
    if (tls)
        *tls = usingTLS;
    if (verified)
        *verified = usingTLS && status == kSSLVerified;
}

void WBProtocolClient::DisconnectConnection()
{
    // Set before the cancel. A thread that passes the check after Connect just before this already
    // has a socket, which the cancel then drops; in the opposite order it could pass the check
    // after the cancel and go on.
    mClosing.store(true);
    // Cancelling only drops the socket; the thread itself disconnects.
    try {
        mConnection->CancelCurrentOperation(this);
    } catch (...) {
    }
}

void WBProtocolClient::Cut()
{
    // Set first: the thread may fail as soon as the socket drops, and Run must by then find mCut
    // true.
    mCut.store(true);
    DisconnectConnection();
}

void WBProtocolClient::SendDocument(mxml_node_t*& tree, XMLHelper::CompressionMethod method)
{
    XMLHelper::SendXMLToConnection(mConnection, kClientSendTimeout, method, tree, nullptr);
}

// The order matters: the TLS request goes out uncompressed, and reading its answer makes the
// switch through ReceiveReply and StartTLS. Only then is compression chosen, so its request
// already travels over the switched connection.
void WBProtocolClient::NegotiateTLSAndCompression(const char* startTLS, const char* enableCompression,
                                                  const char* method, const char* bzip2)
{
    mxml_node_t* request = mxmlNewElement(MXML_NO_PARENT, startTLS);
    SendDocument(request, XMLHelper::kNoCompression);
    ReceiveResult();

    if (!mLocalPeer && !CompressionDisabled()) {
        // Set before the request is sent, so the document that announces bzip2 is itself
        // compressed, as are the commands after it.
        mCompression = XMLHelper::kBZip2Compression;
        mxml_node_t* enable = mxmlNewElement(MXML_NO_PARENT, enableCompression);
        XMLHelper::AddString(enable, method, bzip2);
        SendDocument(enable, mCompression);
    }
    // The class name turns off virtual dispatch. A plain call would reach the WBWordsClient
    // override, which calls this function again, without end.
    WBProtocolClient::ConnectionEstablished();
}

void WBProtocolClient::ReceiveReply(const char* startingTLS)
{
    mxml_node_t* root = XMLHelper::ReceiveXMLFromConnection(mConnection, kClientReceiveTimeout, nullptr,
                                                            kXMLServerReplyLimits, mRecordTaker.get());
    if (!root)
        return;
    const char* name = mxmlGetElement(root);
    // mxmlGetElement returns null for a node that is not an element, and std::string must not be
    // built from null. Such a root is queued as a reply.
    if (name && std::string(name) == startingTLS) {
        bool start = false;
        XMLHelper::GetBool(root, nullptr, start);
        // Deleted before StartTLS, which may throw and would then leak the tree.
        mxmlDelete(root);
        if (start)
            StartTLS();
        return;
    }
    mManager->PushResultFromThread({WBProtocolManagerData::Result::kXMLReply, nullptr, root});
}

void WBProtocolClient::StartTLS()
{
    mConnection->StartUsingSSL(true, mHost.c_str(), kClientMinimumCipherBits, false);
    // A certificate that a trusted authority issued for another name is
    // refused outright; an unverified one is judged by what the client
    // remembers of this server (before any login is sent).
    int status = kSSLNotVerified;
    mConnection->IsUsingSSL(&status);
    if (status == kSSLHostMismatch)
        throw ContextualException(kClassSSL, kSSLWhatHostMismatch, kSSLWhenStart, 0);
    // Kept for ConnectionEstablished, which runs after the switch and hands it to the manager.
    mPeerFingerprint = mConnection->PeerCertificateFingerprint();
}

namespace {

// Filled by position, in the field order of WBProtocolWords; several entries share a type, so two
// swapped ones would still compile. WBWordsClient keeps a reference to the table, which therefore
// has to live as long as the program.
constexpr WBProtocolWords kWimbrelWords = {MakeClassCode("WbCl"),
                                           WimbrelProtocol::greating,
                                           WimbrelProtocol::greatingAnswer,
                                           WimbrelProtocol::minMajorVersion,
                                           WimbrelProtocol::currentMajorVersion,
                                           WimbrelProtocol::startTLS,
                                           WimbrelProtocol::enableCompression,
                                           WimbrelProtocol::compressionMethod,
                                           WimbrelProtocol::compressionBZip2,
                                           WimbrelProtocol::startingTLS};

// Its class code marks the exceptions that Handshake and Run raise for a starter connection, which
// tells them from those of an index server.
constexpr WBProtocolWords kStarterWords = {MakeClassCode("StCl"),
                                           StarterProtocol::greating,
                                           StarterProtocol::greatingAnswer,
                                           StarterProtocol::minMajorVersion,
                                           StarterProtocol::currentMajorVersion,
                                           StarterProtocol::startTLS,
                                           StarterProtocol::enableCompression,
                                           StarterProtocol::compressionMethod,
                                           StarterProtocol::compressionBZip2,
                                           StarterProtocol::startingTLS};

}  // namespace

WBWordsClient::WBWordsClient(const WBProtocolWords& words, CThread** externalRef, CMutex* ownerMutex,
                             CSemaphore* ownerSemaphore, WBProtocolManager* manager, const std::string& host,
                             int port)
    : WBProtocolClient(externalRef, ownerMutex, ownerSemaphore, manager, host, port), mWords(words)
{
    // These replace the base class's defaults. Handshake reads them, so they have to be in place
    // before the thread runs.
    mExceptionClass = words.exceptionClass;
    mGreeting = words.greeting;
    mAnswer = words.answer;
    mMinMajorVersion = words.minMajorVersion;
    mCurrentMajorVersion = words.currentMajorVersion;
}

// Reached from Handshake once the version is accepted; the negotiation ends by calling the base
// version, which reports the outcome to the manager.
void WBWordsClient::ConnectionEstablished()
{
    NegotiateTLSAndCompression(mWords.startTLS, mWords.enableCompression, mWords.compressionMethod,
                               mWords.compressionBZip2);
}

void WBWordsClient::ReceiveResult()
{
    // Serves the answer to the TLS request as well as the replies to commands; the word passed in
    // lets ReceiveReply tell them apart.
    ReceiveReply(mWords.startingTLS);
}

WBWimbrelClient::WBWimbrelClient(CThread** externalRef, CMutex* ownerMutex, CSemaphore* ownerSemaphore,
                                 WBProtocolManager* manager, const std::string& host, int port)
    : WBWordsClient(kWimbrelWords, externalRef, ownerMutex, ownerSemaphore, manager, host, port)
{
}

WBStarterClient::WBStarterClient(CThread** externalRef, CMutex* ownerMutex, CSemaphore* ownerSemaphore,
                                 WBProtocolManager* manager, const std::string& host, int port)
    : WBWordsClient(kStarterWords, externalRef, ownerMutex, ownerSemaphore, manager, host, port)
{
}
