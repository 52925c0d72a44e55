/*
 * Carries a conversation in clear or through TLS, over an inner connection that does the plain
 * operations. StartUsingSSL takes a reference to a process-wide context, builds a TLS state whose
 * records travel through a BIO to the inner connection, runs the handshake, checks the peer, and
 * only then sets the flag that sends data through the library. StopUsingSSL clears the flag and
 * frees that state. A failed handshake, transfer or shutdown ends in ThrowAfterFailure, which
 * prefers the transport's kept exception to the library's error. One mutex guards the context;
 * reference counts keep it alive while in use.
 */
#include "foundation/net/sslconnection.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>

#include "foundation/core/exceptions.h"
#include "foundation/net/sslbio.h"
#include "foundation/net/ssltrust.h"
#include "foundation/platform/mutex.h"

namespace {

// The library's code for a failed certificate verification.
constexpr int kLibrarySSL = ERR_LIB_SSL;
constexpr int kReasonCertificateVerifyFailed = SSL_R_CERTIFICATE_VERIFY_FAILED;
// Error number of a peer that closed the connection.
constexpr int kPeerClosedError = EPIPE;
// The TLS 1.2 suites offered and accepted: ECDHE with AES-GCM or ChaCha20-Poly1305.
constexpr const char* kTLS12CipherSuites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
// Suffix of certificate files read as DER.
constexpr const char* kDerSuffix = ".cer";

// The process-wide context and its lock.
CMutex& ContextMutex()
{
    static CMutex mutex;
    return mutex;
}

// Returned by reference so that callers can replace the pointer; they hold ContextMutex while they
// read or write it. Null means that no context has been made yet or that it was terminated.
SSL_CTX*& Context()
{
    static SSL_CTX* context = nullptr;
    return context;
}

[[noreturn]] void ThrowContextFailure()
{
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    throw ContextualException(kClassSSL, kSSLWhatOther, kSSLWhenContext, static_cast<long>(error));
}

SSL_CTX* NewContext(const char* certificateFile, const char* privateKeyFile)
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    SSL_CTX* context = SSL_CTX_new(TLS_method());
    if (!context)
        ThrowContextFailure();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> holder(context, SSL_CTX_free);
    // TLS 1.2 or later, and in TLS 1.2 only forward-secret AEAD suites (TLS
    // 1.3 has no others).
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(context, kTLS12CipherSuites) != 1)
        ThrowContextFailure();
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, VerifyOptionalCallback);
    SSL_CTX_set_default_verify_paths(context);
    if (certificateFile && *certificateFile) {
        const size_t length = std::strlen(certificateFile);
        const size_t suffix = std::strlen(kDerSuffix);
        // The length test keeps the comparison inside a short name. Case counts: "server.cer" is
        // read as DER, "server.CER" as PEM.
        const bool der = length >= suffix && std::strcmp(certificateFile + length - suffix, kDerSuffix) == 0;
        if (SSL_CTX_use_certificate_file(context, certificateFile, der ? SSL_FILETYPE_ASN1 : SSL_FILETYPE_PEM) != 1)
            ThrowContextFailure();
    }
    if (privateKeyFile && *privateKeyFile) {
        if (SSL_CTX_use_PrivateKey_file(context, privateKeyFile, SSL_FILETYPE_PEM) != 1)
            ThrowContextFailure();
        if (certificateFile && *certificateFile && SSL_CTX_check_private_key(context) != 1)
            ThrowContextFailure();
    }
    return holder.release();
}

// The context, made without certificate when there is none; the caller
// owns the reference it gets.
SSL_CTX* AcquireContext()
{
    // The lock spans both the making and the counting: two first callers cannot each build a
    // context, and a concurrent replacement cannot free this one before the caller's reference is
    // counted.
    CMutexLocker lock(ContextMutex());
    if (!Context())
        Context() = NewContext(nullptr, nullptr);
    SSL_CTX_up_ref(Context());
    return Context();
}

bool IsCertificateVerifyFailure(unsigned long error)
{
    return ERR_GET_LIB(error) == kLibrarySSL && ERR_GET_REASON(error) == kReasonCertificateVerifyFailed;
}

struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

bool MatchesCommonName(X509* certificate, const std::string& host)
{
    X509_NAME* subject = X509_get_subject_name(certificate);
    for (int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); index >= 0;
         index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) {
        ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
        // Taken by pointer and length, so a zero byte inside the name stays part of the comparison
        // instead of ending it.
        const std::string name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                               static_cast<size_t>(ASN1_STRING_length(data)));
        if (CSSLConnection::MatchNameOrDomain(name, host))
            return true;
    }
    return false;
}

bool MatchesAlternativeName(X509* certificate, const std::string& host)
{
    // A decoded copy that this function owns; null when the certificate has no such extension. The
    // loop therefore ends through `matched` and not by returning, so the copy is freed on a match
    // too.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (!names)
        return false;
    bool matched = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !matched; ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
        if (entry->type != GEN_DNS)
            continue;
        const ASN1_STRING* data = entry->d.dNSName;
        const std::string name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                               static_cast<size_t>(ASN1_STRING_length(data)));
        matched = CSSLConnection::MatchNameOrDomain(name, host);
    }
    GENERAL_NAMES_free(names);
    return matched;
}

// An IP address given as the host: it matches only an address entry of the
// subject-alternative-name extension.
bool IsAddressLiteral(const char* host)
{
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(host);
    ASN1_OCTET_STRING_free(address);
    return address != nullptr;
}

bool MatchesAlternativeAddress(X509* certificate, const std::string& host)
{
    // Only 1 is a match; 0 means no such entry and negative values an error, so a plain truth test
    // would take errors for matches.
    return IsAddressLiteral(host.c_str()) && X509_check_ip_asc(certificate, host.c_str(), 0) == 1;
}

}  // namespace

CSSLConnection::CSSLConnection() : CNetConnection(nullptr), mInner(new CNetConnection) {}

CSSLConnection::CSSLConnection(CNetConnection* inner) : CNetConnection(nullptr), mInner(inner) {}

CSSLConnection::~CSSLConnection()
{
    // Sends no close_notify, so no TLS shutdown waits for the peer here; the catch keeps a failure
    // from leaving a destructor. The TLS state goes before mInner, because the BIO points to it.
    if (mUsingSSL) {
        try {
            StopUsingSSL(false, false);
        } catch (...) {
        }
    }
    FreeTLSState();
    delete mInner;
}

// --- Plain operations: always the inner connection ---

void CSSLConnection::CancelCurrentOperation(const CThread* thread)
{
    mInner->CancelCurrentOperation(thread);
}

void CSSLConnection::ResolveRemoteHost(const std::string& host, unsigned short port)
{
    mInner->ResolveRemoteHost(host, port);
}

void CSSLConnection::GetLocalHostName(std::string* name)
{
    mInner->GetLocalHostName(name);
}

void CSSLConnection::GetLocalHostAddr(std::string* address)
{
    mInner->GetLocalHostAddr(address);
}

void CSSLConnection::GetLocalHostAddresses(std::vector<std::string>* addresses)
{
    mInner->GetLocalHostAddresses(addresses);
}

void CSSLConnection::GetHostAddr(const std::string* host, std::string* address)
{
    mInner->GetHostAddr(host, address);
}

void CSSLConnection::Connect(unsigned int timeout)
{
    mInner->Connect(timeout);
}

void CSSLConnection::Disconnect()
{
    mInner->Disconnect();
}

unsigned short CSSLConnection::SetServerPort(bool anyAddress, unsigned short firstPort, unsigned short lastPort,
                                             int backlog)
{
    return mInner->SetServerPort(anyAddress, firstPort, lastPort, backlog);
}

CNetConnection* CSSLConnection::WaitClientConnection(unsigned int timeout)
{
    std::unique_ptr<CNetConnection> accepted(mInner->WaitClientConnection(timeout));
    if (!accepted)
        return nullptr;
    return new CSSLConnection(accepted.release());
}

void CSSLConnection::GetPeerHost(std::string* host, unsigned short& port)
{
    mInner->GetPeerHost(host, port);
}

void CSSLConnection::GetLocalEnd(std::string* host, unsigned short& port)
{
    mInner->GetLocalEnd(host, port);
}

int CSSLConnection::GetStatus()
{
    return mInner->GetStatus();
}

// --- Data: through TLS while it is active ---

void CSSLConnection::SetTransportTimeout(unsigned int timeout)
{
    // Needs a live mBIO. It comes before each handshake, transfer and shutdown, as each brings its
    // own limit.
    BIO_ctrl(mBIO, kOvraBIOSetTimeout, static_cast<long>(timeout), nullptr);
}

void CSSLConnection::ThrowAfterFailure(int result, int when)
{
    // Asked first, because SSL_get_error also looks at the error queue that the branches below
    // empty.
    const int error = SSL_get_error(mSSL, result);
    // When the transport failed, the library only saw 0 bytes; the kept exception has the real
    // reason, such as a time-out or a cancellation.
    if (std::exception_ptr failure = TakeOvraBIOFailure(mBIO)) {
        ERR_clear_error();
        std::rethrow_exception(failure);
    }
    // While receiving, a close_notify, or an end with no library error queued, becomes the "NetC"
    // closed failure, so callers can handle a closed peer without knowing whether TLS was on.
    if (when == kSSLWhenReceive && (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))) {
        ERR_clear_error();
        throw ContextualException(kClassNet, kNetWhatClosed, kNetWhenReceive, kPeerClosedError);
    }
    ThrowSSLException(error, when, 0);
    throw ContextualException(kClassSSL, kSSLWhatOther, when, error);  // a result of 0 still failed here
}

unsigned int CSSLConnection::SendData(const char* data, unsigned int length, unsigned int timeout)
{
    if (!mUsingSSL)
        return mInner->SendData(data, length, timeout);
    // A zero-byte write would return 0, which the test below takes for a failure.
    if (length == 0)
        return 0;
    SetTransportTimeout(timeout);
    const int written = SSL_write(mSSL, data, static_cast<int>(length));
    if (written < 1)
        ThrowAfterFailure(written, kSSLWhenSend);
    return static_cast<unsigned int>(written);
}

void CSSLConnection::ReceiveData(char* data, unsigned int& length, unsigned int timeout)
{
    if (!mUsingSSL) {
        mInner->ReceiveData(data, length, timeout);
        return;
    }
    if (length == 0)
        return;
    SetTransportTimeout(timeout);
    const int read = SSL_read(mSSL, data, static_cast<int>(length));
    if (read < 1)
        ThrowAfterFailure(read, kSSLWhenReceive);
    length = static_cast<unsigned int>(read);
}

bool CSSLConnection::ReceiveLine(char* data, unsigned int& length, unsigned int timeout)
{
    if (!mUsingSSL)
        return mInner->ReceiveLine(data, length, timeout);
    using Clock = std::chrono::steady_clock;
    // One deadline for the whole line: each byte gets what is left, so a peer sending slowly
    // cannot restart the time-out.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout);
    const unsigned int wanted = length;
    unsigned int taken = 0;
    while (taken < wanted) {
        unsigned int left = 0;
        if (timeout) {
            // Rounded up, since 0 would mean no limit: with 5 seconds allowed and 4.7 gone, 0.3 is
            // left and 1 is passed on.
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
            if (seconds <= 0)
                throw ContextualException(kClassNet, kNetWhatTimedOut, kNetWhenReceive, 0);
            left = static_cast<unsigned int>(seconds);
        }
        // One byte at a time, so nothing after the line end is taken; the library serves the bytes
        // from its decrypted record, not from one socket read each.
        unsigned int one = 1;
        ReceiveData(data + taken, one, left);
        ++taken;
        if (data[taken - 1] == '\n') {
            length = taken;
            return true;
        }
    }
    length = taken;
    return false;
}

bool CSSLConnection::HasInput()
{
    // A record can leave the socket whole while the caller has taken only part: of 100 bytes with
    // 10 read, 90 wait here and the socket looks idle.
    if (mUsingSSL && SSL_pending(mSSL) > 0)
        return true;
    return mInner->HasInput();
}

unsigned int CSSLConnection::GetAmountUnread()
{
    if (!mUsingSSL)
        return mInner->GetAmountUnread();
    return static_cast<unsigned int>(SSL_pending(mSSL));
}

bool CSSLConnection::PeerHasClosed()
{
    // SSL_has_pending also counts records buffered but not yet decrypted, which SSL_pending leaves
    // out.
    if (mUsingSSL && SSL_has_pending(mSSL))
        return false;
    return mInner->HasInput() && mInner->GetAmountUnread() == 0;
}

// --- Switching ---

void CSSLConnection::FreeTLSState()
{
    if (mSSL)
        SSL_free(mSSL);  // frees the BIO with it
    mSSL = nullptr;
    mBIO = nullptr;
}

void CSSLConnection::StartUsingSSL(bool asClient, const char* hostName, unsigned short minimumCipherBits,
                                   bool requireVerified)
{
    if (mUsingSSL)
        return;
    SSL_CTX* context = AcquireContext();
    mSSL = SSL_new(context);
    SSL_CTX_free(context);  // the state object holds its own reference
    if (!mSSL)
        ThrowSSLException(SSL_ERROR_SSL, kSSLWhenStart, 0);
    mBIO = NewOvraBIO(mInner);
    if (!mBIO) {
        FreeTLSState();
        ThrowSSLException(SSL_ERROR_SSL, kSSLWhenStart, 0);
    }
    // Passing the same BIO for both directions hands over a single reference, so from here
    // SSL_free releases it and nothing else may.
    SSL_set_bio(mSSL, mBIO, mBIO);
    try {
        // Both sides ask for the peer's certificate and verify it; only a
        // required verification fails the handshake.
        if (requireVerified)
            SSL_set_verify(mSSL, SSL_VERIFY_PEER | (asClient ? 0 : SSL_VERIFY_FAIL_IF_NO_PEER_CERT),
                           VerifyRequiredCallback);
        else
            SSL_set_verify(mSSL, SSL_VERIFY_PEER, VerifyOptionalCallback);
        // Server name indication carries names only, never address literals.
        if (asClient && hostName && *hostName && !IsAddressLiteral(hostName))
            SSL_set_tlsext_host_name(mSSL, hostName);

        SetTransportTimeout(kSSLHandshakeTimeout);
        const int result = asClient ? SSL_connect(mSSL) : SSL_accept(mSSL);
        if (result != 1)
            ThrowAfterFailure(result, kSSLWhenStart);

        // Asked after the handshake, when the suite is settled: a minimum of 256 refuses AES-128.
        // 0 skips the test.
        if (minimumCipherBits && SSL_get_cipher_bits(mSSL, nullptr) < minimumCipherBits)
            throw ContextualException(kClassSSL, kSSLWhatWeakCipher, kSSLWhenStart, 0);
        mStatus = CheckPeer(hostName, asClient, requireVerified);
    } catch (...) {
        FreeTLSState();
        throw;
    }
    // Set last: until here sends and receives still go to the inner connection, and a throw above
    // leaves them there.
    mUsingSSL = true;
}

int CSSLConnection::CheckPeer(const char* hostName, bool asClient, bool requireVerified)
{
    // The library also reports X509_V_OK when the peer sent no certificate, so both are tested.
    // This call gives a counted reference, which the holder releases.
    std::unique_ptr<X509, X509Deleter> peer(SSL_get1_peer_certificate(mSSL));
    const long verifyResult = SSL_get_verify_result(mSSL);
    if (!peer || verifyResult != X509_V_OK) {
        const bool rejected = verifyResult == X509_V_ERR_CERT_REJECTED;
        if (requireVerified)
            throw ContextualException(kClassSSL, rejected ? kSSLWhatRejected : kSSLWhatLibrary, kSSLWhenStart,
                                      SSL_ERROR_SSL);
        return rejected ? kSSLRejected : kSSLNotVerified;
    }
    // A server checking its client has no name to match; a client always
    // has one, and an empty one matches nothing.
    std::string host = hostName ? hostName : "";
    // An IPv6 host may come in URL form: "[::1]" becomes "::1", which the address parser reads.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // An address never matches a name (the common name, a name entry or a
    // wildcard): only an address entry.
    bool matched = !asClient;
    if (!host.empty())
        matched = IsAddressLiteral(host.c_str())
                      ? MatchesAlternativeAddress(peer.get(), host)
                      : MatchesCommonName(peer.get(), host) || MatchesAlternativeName(peer.get(), host);
    if (matched)
        return kSSLVerified;
    if (requireVerified)
        throw ContextualException(kClassSSL, kSSLWhatHostMismatch, kSSLWhenStart, 0);
    return kSSLHostMismatch;
}

void CSSLConnection::StopUsingSSL(bool sendCloseNotify, bool waitForPeer)
{
    if (!mUsingSSL)
        return;
    // Cleared before anything can fail: whatever the shutdown does, the connection is plain
    // afterwards, and the guard frees the state on return and on throw.
    mUsingSSL = false;
    mStatus = kSSLVerified;  // cleared
    struct Release {
        CSSLConnection* connection;
        ~Release() { connection->FreeTLSState(); }
    } release{this};
    if (!sendCloseNotify)
        return;
    SetTransportTimeout(kSSLHandshakeTimeout);
    int result = SSL_shutdown(mSSL);
    // 0 means that our close_notify went out and the peer's has not come; the second call waits
    // for it. A peer's close_notify left unread may later turn up as plain input.
    if (result == 0 && waitForPeer)
        result = SSL_shutdown(mSSL);
    if (result < 0)
        ThrowAfterFailure(result, kSSLWhenStop);
}

std::string CSSLConnection::PeerCertificateFingerprint()
{
    if (!mSSL)
        return std::string();
    std::unique_ptr<X509, X509Deleter> peer(SSL_get1_peer_certificate(mSSL));
    if (!peer)
        return std::string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(peer.get(), EVP_sha256(), digest, &length) != 1)
        return std::string();
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i)
            text += ':';
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0xf];
    }
    return text;
}

bool CSSLConnection::IsUsingSSL(int* status)
{
    if (status)
        *status = mStatus;
    return mUsingSSL;
}

void CSSLConnection::ThrowSSLException(int result, int when, unsigned long libraryError)
{
    // 0 stands for the oldest entry of this thread's queue. The queue is emptied before the test
    // for result 0, so it is empty even when nothing is thrown.
    if (libraryError == 0)
        libraryError = ERR_get_error();
    ERR_clear_error();
    int what = kSSLWhatOther;
    if (result == 0)
        return;
    // Result codes 2 to 7 pass through as `what`; 1 is split into a rejected certificate or a
    // library failure, and the rest become kSSLWhatOther.
    if (result == SSL_ERROR_SSL)
        what = IsCertificateVerifyFailure(libraryError) ? kSSLWhatRejected : kSSLWhatLibrary;
    else if (result >= SSL_ERROR_WANT_READ && result <= SSL_ERROR_WANT_CONNECT)
        what = result;
    throw ContextualException(kClassSSL, what, when, result);
}

// --- Context and trust ---

void CSSLConnection::InitialiseSSLContext(const char* certificateFile, const char* privateKeyFile)
{
    // Built outside the lock and before the old one is dropped, so unreadable files throw and
    // leave the current context in use. Connections on the old context keep it through their own
    // references.
    SSL_CTX* context = NewContext(certificateFile, privateKeyFile);
    CMutexLocker lock(ContextMutex());
    if (Context())
        SSL_CTX_free(Context());
    Context() = context;
}

void CSSLConnection::TerminateSSLContext()
{
    // Connections under way keep their references; the next StartUsingSSL makes a context without
    // a certificate unless InitialiseSSLContext comes first.
    CMutexLocker lock(ContextMutex());
    if (Context())
        SSL_CTX_free(Context());
    Context() = nullptr;
}

void CSSLConnection::ReleaseThreadState() { OPENSSL_thread_stop(); }

bool CSSLConnection::TrustCertificate(const std::string& certificatePem, bool remember)
{
    return AddTrustedCertificate(certificatePem, remember);
}

std::string CSSLConnection::TrustedCertificatesPath()
{
    return TrustedCertificatesFilePath();
}
