#pragma once
// CSSLConnection: a CNetConnection that can switch to TLS in the middle of a
// conversation and back. TLS runs over an inner CNetConnection through a BIO
// of ours ("ovra BIO"), so time-outs, cancellation and the "NetC" errors of
// the socket stay in force. The class also holds the system's cryptographic
// helpers (password hash, random keys, the symmetric cipher, self-signed
// certificates).
//
// Process-wide state: one TLS context (InitialiseSSLContext), and the list of
// certificates trusted beyond the system store: those of the per-user file
// TrustedCertificatesPath() plus those trusted explicitly. A certificate is
// trusted only by an explicit decision (TrustCertificate), never because a
// handshake met it. The list is guarded by a mutex.
//
// Threads: as CNetConnection (one sender, one receiver). The context is
// built or replaced only while no connection is switching to TLS.
//
// Failures: ContextualException("SSL ", what, when, library result); when 1
// context, 2 switching to TLS, 3 shutdown, 4 sending, 5 receiving. Closes and
// time-outs of the transport stay "NetC" failures.

#include <string>

#include "foundation/net/netconnection.h"

struct ssl_st;
struct bio_st;

// "SSL " what numbers beyond the library's result codes (2 to 7).
inline constexpr int kSSLWhatLibrary = 1;
inline constexpr int kSSLWhatWeakCipher = 8;
inline constexpr int kSSLWhatHostMismatch = 9;
inline constexpr int kSSLWhatRejected = 10;
inline constexpr int kSSLWhatOther = 100;
// "SSL " when numbers.
inline constexpr int kSSLWhenContext = 1;
inline constexpr int kSSLWhenStart = 2;
inline constexpr int kSSLWhenStop = 3;
inline constexpr int kSSLWhenSend = 4;
inline constexpr int kSSLWhenReceive = 5;

// Verification status of a TLS connection.
inline constexpr int kSSLVerified = 0;
inline constexpr int kSSLNotVerified = 1;
inline constexpr int kSSLHostMismatch = 9;
inline constexpr int kSSLRejected = 10;

// Seconds a TLS handshake may wait for the peer.
inline constexpr unsigned int kSSLHandshakeTimeout = 30;
// Key size and validity of generated certificates never go below these.
inline constexpr int kMinimumCertificateKeyBits = 2048;

class CSSLConnection : public CNetConnection {
public:
    CSSLConnection();
    ~CSSLConnection() override;

    void CancelCurrentOperation(const CThread* thread) override;
    void ResolveRemoteHost(const std::string& host, unsigned short port) override;
    void GetLocalHostName(std::string* name) override;
    void GetLocalHostAddr(std::string* address) override;
    void GetLocalHostAddresses(std::vector<std::string>* addresses) override;
    void GetHostAddr(const std::string* host, std::string* address) override;
    void Connect(unsigned int timeout) override;
    void Disconnect() override;
    unsigned short SetServerPort(bool anyAddress, unsigned short firstPort, unsigned short lastPort,
                                 int backlog) override;
    // A new plain CSSLConnection around the accepted socket, owned by the caller.
    CNetConnection* WaitClientConnection(unsigned int timeout = 0) override;
    void GetPeerHost(std::string* host, unsigned short& port) override;
    void GetLocalEnd(std::string* host, unsigned short& port) override;
    using CNetConnection::SendData;
    unsigned int SendData(const char* data, unsigned int length, unsigned int timeout) override;
    // Under TLS: one read of at most `length` bytes (fewer may come).
    void ReceiveData(char* data, unsigned int& length, unsigned int timeout) override;
    using CNetConnection::ReceiveLine;
    bool ReceiveLine(char* data, unsigned int& length, unsigned int timeout) override;
    unsigned int GetAmountUnread() override;
    int GetStatus() override;
    bool HasInput() override;

    // Runs the handshake over this connection; nothing when TLS is active.
    // A failure leaves the connection plain.
    virtual void StartUsingSSL(bool asClient, const char* hostName, unsigned short minimumCipherBits,
                               bool requireVerified);
    // Leaves TLS; the socket stays open.
    virtual void StopUsingSSL(bool sendCloseNotify, bool waitForPeer);
    virtual bool IsUsingSSL(int* status);
    // True when the peer has closed: the socket is readable with nothing to
    // read and TLS holds nothing not yet taken. A record waiting at the
    // socket is no end.
    bool PeerHasClosed();
    // The SHA-256 fingerprint of the peer's certificate as colon-separated
    // hexadecimal pairs; empty without TLS or without a peer certificate.
    std::string PeerCertificateFingerprint();


    // --- Process-wide TLS context ---

    // Certificate: DER when the name ends in ".cer", else PEM; key: PEM.
    static void InitialiseSSLContext(const char* certificateFile, const char* privateKeyFile);
    static void TerminateSSLContext();
    // Frees the calling thread's own TLS and crypto state (error queue,
    // random generators). A thread whose end lets the process exit calls it
    // last: otherwise that state is freed by the thread's exit, which may
    // run after the process-wide cleanup.
    static void ReleaseThreadState();

    // --- Trust ---

    // Trusts a certificate (PEM) for this process, and for later ones too
    // when remember is set (added to the per-user file, mode 0600). False
    // when the text holds no certificate or the file cannot be written.
    static bool TrustCertificate(const std::string& certificatePem, bool remember);
    // The per-user file of trusted certificates.
    static std::string TrustedCertificatesPath();

    // --- Cryptographic helpers ---

    // Base64 of the SHA-1 digest of text (followed by salt): 28 characters.
    static void CryptographicHash(const std::string& text, std::string& hash);
    static void CryptographicHash(const std::string& text, const std::string& salt, std::string& hash);
    static void RandomSeedOnce();
    // Base64 of a random 8-byte DES key (odd parity, never a weak key).
    static void GenerateRandomKey(std::string& key);
    // Blowfish-CFB64, the whole key string as key, zero IV. Encrypting gives
    // Base64 text; decrypting takes it. False for an empty key or text that
    // is not Base64.
    static bool SymetricEncrypt(const std::string& text, const std::string& key, bool encrypt, std::string& result);
    // RSA (at least 2048 bits) with a self-signed SHA-256 certificate for
    // this host: it names the host name, localhost, the ".local" name and
    // the machine's addresses at creation (127.0.0.1, ::1 and every
    // interface's); the key file is written mode 0600. False when generation or
    // writing fails.
    static bool CreateSelfSignedCertificate(int keyBits, int serialNumber, int validDays, const char* certificatePath,
                                            const char* privateKeyPath);
    static bool CreateSelfSignedCertificate(int keyBits, int serialNumber, int validDays, std::string& certificatePem,
                                            std::string& privateKeyPem);
    // A certificate name against a host name: equal ignoring case, or "*."
    // plus at least two labels matching all but the host's first label.
    static bool MatchNameOrDomain(const std::string& name, const std::string& hostName);
    static bool CaseInsensitiveEqualString(const char* a, int lengthA, const char* b, int lengthB);

    // Throws the "SSL " failure of a library result (see the header comment);
    // nothing for result 0. The library error queue is emptied.
    static void ThrowSSLException(int result, int when, unsigned long libraryError);

private:
    explicit CSSLConnection(CNetConnection* inner);

    void FreeTLSState();
    // After a failed library call: the transport's own failure when it had
    // one, else the "SSL " failure of the call's result.
    [[noreturn]] void ThrowAfterFailure(int result, int when);
    void SetTransportTimeout(unsigned int timeout);
    int CheckPeer(const char* hostName, bool asClient, bool requireVerified);

    CNetConnection* mInner;
    bool mUsingSSL = false;
    int mStatus = kSSLNotVerified;
    ssl_st* mSSL = nullptr;
    bio_st* mBIO = nullptr;
};
