// test-labels: tsan
#include "foundation/net/sslconnection.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/core/exceptions.h"
#include "foundation/core/memblock.h"
#include "foundation/net/base64encoder.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/tests/support/netloopback.h"

namespace {

using SSLPair = LoopbackPair<CSSLConnection>;

// Tests TLS over a loopback pair of connections, together with the hash, cipher, Base64,
// name-matching and trust functions around it. ServeCertificate makes a certificate and loads it
// into the context the process shares; RunHandshake then runs both ends at once and collects how
// each came out. Because client and server use the same context, the server's certificate is also
// the one the client shows. A test therefore loads a certificate, trusts it if it should verify,
// and then makes a new pair. ReadFile returns a whole file as raw bytes, or an empty string when
// it cannot be opened.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is closed at the end of the statement, so the content is with the system
// when the call returns. An existing file is replaced.
void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// A private folder for the test's files and its settings (the trusted
// certificates file lives under XDG_CONFIG_HOME).
class TLSTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/wimbrel-tls-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        mFolder = pattern;
        // Set before the trust list is used, so that the test works on its own trusted
        // certificates file and not on the user's.
        setenv("XDG_CONFIG_HOME", (mFolder + "/config").c_str(), 1);
    }

    void TearDown() override
    {
        // The context belongs to the process and not to the fixture, so it has to be ended here or
        // the next test would begin with it.
        CSSLConnection::TerminateSSLContext();
        std::system(("rm -rf '" + mFolder + "'").c_str());
    }

    std::string Path(const std::string& name) const { return mFolder + "/" + name; }

    // A server context with a certificate of the given names (CN, and DNS
    // subject-alternative names when not empty); returns its PEM.
    std::string ServeCertificate(const std::string& commonName, const std::string& altNames)
    {
        // Made once and kept for the whole run, because generating an RSA key is slow.
        // Certificates from different calls therefore share their key and differ in serial number,
        // dates and names.
        static EVP_PKEY* const key = EVP_RSA_gen(2048);
        std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
        X509* x = certificate.get();
        // X.509 counts versions from zero: 2 means version 3, the one that allows extensions.
        X509_set_version(x, 2);
        // The rising serial number makes two certificates with equal names differ, which
        // PeerFingerprintNamesTheCertificate relies on.
        ASN1_INTEGER_set(X509_get_serialNumber(x), ++mSerial);
        // Valid from now for 86400 seconds, which is one day.
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                   -1, -1, 0);
        // Issuer and subject are the same, so the certificate is self-signed and can be trusted by
        // itself, without an authority above it.
        X509_set_issuer_name(x, name);
        if (!altNames.empty()) {
            X509V3_CTX context;
            // No configuration database is needed, because the names come complete in the string,
            // such as DNS:a.name,DNS:*.right.name or IP:127.0.0.1.
            X509V3_set_ctx_nodb(&context);
            X509V3_set_ctx(&context, x, x, nullptr, nullptr, 0);
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, altNames.c_str());
            // X509_add_ext stores a copy at the end of the list, so the extension made here still
            // has to be freed.
            X509_add_ext(x, extension, -1);
            X509_EXTENSION_free(extension);
        }
        // Signing comes after the other fields are set; a later change would no longer fit the
        // signature.
        X509_sign(x, key, EVP_sha256());

        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, x);
        char* data = nullptr;
        // data points into the BIO's own buffer, so the text is copied into pem before BIO_free
        // takes that buffer away.
        const long length = BIO_get_mem_data(bio, &data);
        const std::string pem(data, static_cast<size_t>(length));
        BIO_free(bio);
        bio = BIO_new(BIO_s_mem());
        // No cipher is given, so the key is written unencrypted and loads without a pass phrase.
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        // This first call sets data. The two arguments of the string below are evaluated in no
        // fixed order, so the call inside them may be relied on for the length alone.
        BIO_get_mem_data(bio, &data);
        const std::string keyPem(data, static_cast<size_t>(BIO_get_mem_data(bio, &data)));
        BIO_free(bio);

        WriteFile(Path("server.pem"), pem);
        WriteFile(Path("server.key"), keyPem);
        CSSLConnection::InitialiseSSLContext(Path("server.pem").c_str(), Path("server.key").c_str());
        return pem;
    }

    std::string mFolder;
    int mSerial = 0;
};

// How both ends came out: the client's failure if it had one, whether the server threw, and the
// client's verification status, which starts at -1, a value the tests do not expect.
struct Handshake {
    std::optional<NetFailure> clientFailure;
    bool serverFailed = false;
    int status = -1;
};

// Runs the server's half in a second thread, since each half of a handshake waits for messages
// from the other. Host name, minimum strength and the demand for a verified peer go to the client;
// the server asks for none of them.
Handshake RunHandshake(SSLPair& pair, const char* hostName, unsigned short minimumBits = 0, bool requireVerified = false)
{
    Handshake result;
    std::thread server([&] {
        // An exception that left the thread's function would end the whole process, so it is kept
        // as a flag. Some tests make the client refuse, and the server may then fail as well.
        try {
            pair.server->StartUsingSSL(false, nullptr, 0, false);
        } catch (...) {
            result.serverFailed = true;
        }
    });
    result.clientFailure =
        NetFailureOf([&] { pair.client.StartUsingSSL(true, hostName, minimumBits, requireVerified); });
    // The join comes before the result is returned, so serverFailed is no longer being written
    // when the caller reads it.
    server.join();
    pair.client.IsUsingSSL(&result.status);
    return result;
}

TEST(CryptographicHelpers, HashVectors)
{
    std::string hash;
    CSSLConnection::CryptographicHash("abc", hash);
    EXPECT_EQ(hash, "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    CSSLConnection::CryptographicHash("", hash);
    EXPECT_EQ(hash, "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
    std::string salted;
    // Hashing ab with c gives the hash of abc: the second string simply follows the first.
    CSSLConnection::CryptographicHash("ab", "c", salted);
    EXPECT_EQ(salted, "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
}

TEST(CryptographicHelpers, BlowfishRoundTrip)
{
    const std::string key = "a pass phrase used as key";
    // The texts are 6, 1, 1000, 10 and 0 bytes long. The binary one needs its length given,
    // because it starts with a zero byte.
    for (const std::string& text : {std::string("secret"), std::string("x"), std::string(1000, 'p'),
                                    std::string("\0\x01\xff binary", 10), std::string()}) {
        std::string cipher;
        ASSERT_TRUE(CSSLConnection::SymetricEncrypt(text, key, true, cipher));
        std::string bytes;
        CBase64Encoder().DecodeHeaderStr(cipher, bytes);
        // The cipher text is as long as the plain text, 6 bytes for the word secret, so nothing is
        // padded or put in front.
        EXPECT_EQ(bytes.size(), text.size());
        // A text of a few bytes could come out unchanged by chance, so the comparison is kept to
        // longer ones.
        if (text.size() > 4) {
            EXPECT_NE(bytes, text);
        }
        std::string back;
        // With false the same function decrypts, and it takes the Base64 text that encryption
        // returned.
        ASSERT_TRUE(CSSLConnection::SymetricEncrypt(cipher, key, false, back));
        EXPECT_EQ(back, text);

        std::string other;
        // A wrong key is not noticed: the call succeeds and yields other bytes, so its result says
        // nothing about the key.
        ASSERT_TRUE(CSSLConnection::SymetricEncrypt(cipher, key + "!", false, other));
        if (!text.empty()) {
            EXPECT_NE(other, text) << "another key gives other bytes";
        }
    }
    std::string result;
    // An empty key is refused, and so is input for decryption that is not Base64.
    EXPECT_FALSE(CSSLConnection::SymetricEncrypt("text", "", true, result));
    EXPECT_FALSE(CSSLConnection::SymetricEncrypt("not base64!", "key", false, result));
}

TEST(CryptographicHelpers, RandomKeysAreOddParityDESKeys)
{
    std::string first;
    std::string second;
    CSSLConnection::GenerateRandomKey(first);
    CSSLConnection::GenerateRandomKey(second);
    // Eight bytes fill three groups of four Base64 characters, the last one padded: 12 in all.
    EXPECT_EQ(first.size(), 12u);
    EXPECT_NE(first, second);
    std::string bytes;
    CBase64Encoder().DecodeHeaderStr(first, bytes);
    ASSERT_EQ(bytes.size(), 8u);
    // DES keeps a parity bit in each key byte that makes the number of one bits odd: 0x01 has one
    // and passes, 0x03 has two and would fail.
    for (unsigned char byte : bytes) {
        int ones = 0;
        for (int bit = 0; bit < 8; ++bit)
            ones += (byte >> bit) & 1;
        EXPECT_EQ(ones % 2, 1);
    }
}

TEST(Base64Encoder, Vectors)
{
    const CBase64Encoder encoder;
    EXPECT_EQ(encoder.GetEncoding(), 4);
    struct Case {
        std::string plain;
        std::string encoded;
    };
    // The inputs leave a remainder of one, two or no bytes after groups of three, which gives two,
    // one or no padding signs.
    for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                          Case{"foob", "Zm9vYg=="}, Case{"foobar", "Zm9vYmFy"}, Case{"\xff\xfe", "//4="}}) {
        std::string text;
        encoder.EncodeHeaderStr(c.plain, text);
        EXPECT_EQ(text, c.encoded);
        std::string back;
        encoder.DecodeHeaderStr(text, back);
        EXPECT_EQ(back, c.plain);

        memblock in;
        in.append(c.encoded);
        memblock out;
        // The preset 99 shows that Decode writes the count even for empty input, where 0 is
        // expected.
        unsigned long consumed = 99;
        EXPECT_TRUE(encoder.Decode(in, &out, &consumed));
        // An empty block may have no data pointer, so an empty literal takes its place.
        EXPECT_EQ(std::string(out.data() ? out.data() : "", out.size()), c.plain);
        EXPECT_EQ(consumed, c.encoded.size());
    }

    // A padded group does not end the data.
    {
        memblock in;
        in.append(std::string("QQ==QkM="));
        memblock out;
        unsigned long consumed = 0;
        EXPECT_TRUE(encoder.Decode(in, &out, &consumed));
        // QQ== gives A and QkM= gives BC: eight characters read, three bytes written.
        EXPECT_EQ(std::string(out.data(), out.size()), "ABC");
        EXPECT_EQ(consumed, 8u);
    }

    // Line breaks after every 76 characters; blanks and line ends skipped.
    memblock data;
    data.append(std::string(100, 'z'));
    memblock encoded;
    encoder.Encode(data, &encoded, true);
    const std::string text(encoded.data(), encoded.size());
    EXPECT_EQ(text.find("\r\n"), 76u);
    // 100 bytes need 34 groups of four, 136 characters. The break after 76 adds two for CR LF, and
    // the remaining 60 characters end without one.
    EXPECT_EQ(text.size(), 136u + 2u);
    memblock decoded;
    unsigned long consumed = 0;
    EXPECT_TRUE(encoder.Decode(encoded, &decoded, &consumed));
    EXPECT_EQ(std::string(decoded.data(), decoded.size()), std::string(100, 'z'));

    // Characters outside the alphabet are reported; the header form skips them.
    memblock bad;
    bad.append(std::string("Zm9v*mFy"));
    // The star stands amid valid characters. Decode answers false, whereas DecodeHeaderStr below
    // passes over both the line end and the star and still gets foobar.
    EXPECT_FALSE(encoder.Decode(bad, &decoded, &consumed));
    std::string skipped;
    encoder.DecodeHeaderStr("Zm9v\n*YmFy", skipped);
    EXPECT_EQ(skipped, "foobar");
}

TEST(CertificateNames, MatchTable)
{
    struct Case {
        const char* name;
        const char* host;
        bool match;
    };
    // A wildcard stands for exactly one label that is not empty: *.d.e fits x.d.e, but not d.e,
    // y.x.d.e or .d.e. The rows also refuse a wildcard directly above a top-level name, as in
    // *.com, and one followed by an empty label. Upper and lower case count as equal.
    for (const Case& c : {Case{"*.d.e", "x.d.e", true}, Case{"*.d.e", "d.e", false},
                          Case{"*.d.e", "y.x.d.e", false}, Case{"HOST.D.E", "host.d.e", true},
                          Case{"host.d.e", "HOST.D.E", true}, Case{"*.D.E", "x.d.e", true},
                          Case{"*.com", "x.com", false}, Case{"*", "localhost", false},
                          Case{"*.d.e", ".d.e", false}, Case{"*.d..e", "x.d..e", false},
                          Case{"other.d.e", "host.d.e", false}, Case{"localhost", "localhost", true}}) {
        EXPECT_EQ(CSSLConnection::MatchNameOrDomain(c.name, c.host), c.match) << c.name << " / " << c.host;
    }
    // The lengths are passed along and take part in the comparison: three characters never equal
    // four, even when the first three agree.
    EXPECT_TRUE(CSSLConnection::CaseInsensitiveEqualString("abc", 3, "ABC", 3));
    EXPECT_FALSE(CSSLConnection::CaseInsensitiveEqualString("abc", 3, "ABCD", 4));
}

TEST_F(TLSTest, GeneratedCertificateLoadsAndServes)
{
    const std::string certificate = Path("generated.pem");
    const std::string key = Path("generated.key");
    ASSERT_TRUE(CSSLConnection::CreateSelfSignedCertificate(1024, 0, 9125, certificate.c_str(), key.c_str()));

    struct stat status{};
    ASSERT_EQ(stat(key.c_str(), &status), 0);
    // The key file may be read and written by its owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const std::string quiet = " > /dev/null 2>&1";
    // The openssl program reads the files as an outside judge, so a fault shared by the code's own
    // writer and reader would still show.
    EXPECT_EQ(std::system(("openssl x509 -in '" + certificate + "' -noout" + quiet).c_str()), 0);
    EXPECT_EQ(std::system(("openssl pkey -in '" + key + "' -noout" + quiet).c_str()), 0);
    const std::string text = Path("text.txt");
    std::system(("openssl x509 -in '" + certificate + "' -noout -text > '" + text + "' 2>&1").c_str());
    const std::string description = ReadFile(text);
    EXPECT_NE(description.find("2048 bit"), std::string::npos) << "a 1024-bit request gets 2048 bits";
    EXPECT_NE(description.find("sha256WithRSAEncryption"), std::string::npos);
    // It names every way a client reaches this machine.
    std::string host;
    CNetConnection probe;
    probe.GetLocalHostName(&host);
    // Spelled as openssl prints them: the IPv6 loopback address ::1 appears as eight groups.
    std::vector<std::string> expected{"DNS:localhost", "IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1"};
    if (!host.empty() && host != "localhost") {
        expected.push_back("DNS:" + host);
        // The first label gets .local behind it: box.example.org gives box.local. A host name
        // without a dot is taken whole, since find then returns npos.
        expected.push_back("DNS:" + host.substr(0, host.find('.')) + ".local");
    }
    std::vector<std::string> addresses;
    probe.GetLocalHostAddresses(&addresses);
    // Addresses with a colon are IPv6 and are passed over here; the IPv4 ones are expected in
    // dotted form.
    for (const std::string& address : addresses)
        if (address.find(':') == std::string::npos)
            expected.push_back("IP Address:" + address);
    for (const std::string& name : expected)
        EXPECT_NE(description.find(name), std::string::npos) << name << " in " << description;

    CSSLConnection::InitialiseSSLContext(certificate.c_str(), key.c_str());
    ASSERT_TRUE(CSSLConnection::TrustCertificate(ReadFile(certificate), false));
    // One name and one address, because the two are matched against different kinds of entries in
    // the certificate.
    for (const char* reached : {"localhost", "127.0.0.1"}) {
        SSLPair pair;
        const Handshake handshake = RunHandshake(pair, reached);
        ASSERT_FALSE(handshake.clientFailure) << reached;
        EXPECT_FALSE(handshake.serverFailed) << reached;
        EXPECT_EQ(handshake.status, kSSLVerified) << reached;
    }

    // A failure to write is reported, not hidden.
    WriteFile(Path("plain-file"), "x");
    // The path leads through a plain file as if it were a folder, so creating the files fails
    // whatever rights the user has.
    EXPECT_FALSE(CSSLConnection::CreateSelfSignedCertificate(2048, 1, 10, Path("plain-file/cert.pem").c_str(),
                                                             Path("plain-file/key.pem").c_str()));
}

TEST_F(TLSTest, VerificationStatus)
{
    const std::string pem = ServeCertificate("localhost", "");
    {
        SSLPair pair;
        // Without the demand for a verified peer, an unknown certificate does not stop the
        // handshake; the status alone tells the caller.
        const Handshake handshake = RunHandshake(pair, "localhost");
        ASSERT_FALSE(handshake.clientFailure);
        EXPECT_EQ(handshake.status, kSSLNotVerified) << "untrusted";
        int serverStatus = -1;
        EXPECT_TRUE(pair.server->IsUsingSSL(&serverStatus));
        // The client shows the process's certificate when asked; the server
        // verifies it without failing the handshake.
        EXPECT_EQ(serverStatus, kSSLNotVerified) << "untrusted client certificate";
    }
    {
        SSLPair pair;
        // The same certificate with verification demanded: the client now refuses, and the failure
        // names the rejection and the starting phase.
        const Handshake handshake = RunHandshake(pair, "localhost", 0, true);
        ASSERT_TRUE(handshake.clientFailure);
        EXPECT_EQ(handshake.clientFailure->classCode, kClassSSL);
        EXPECT_EQ(handshake.clientFailure->what, kSSLWhatRejected);
        EXPECT_EQ(handshake.clientFailure->when, kSSLWhenStart);
        EXPECT_FALSE(pair.client.IsUsingSSL(nullptr)) << "a failed start leaves the connection plain";
    }
    EXPECT_FALSE(std::ifstream(CSSLConnection::TrustedCertificatesPath()).good())
        << "meeting a certificate never stores it";

    ASSERT_TRUE(CSSLConnection::TrustCertificate(pem, false));
    {
        SSLPair pair;
        EXPECT_EQ(RunHandshake(pair, "localhost").status, kSSLVerified);
        int serverStatus = -1;
        EXPECT_TRUE(pair.server->IsUsingSSL(&serverStatus));
        EXPECT_EQ(serverStatus, kSSLVerified) << "trusted client certificate";
    }
    {
        SSLPair pair;
        // The certificate is trusted by now, so the status can single out the wrong host name.
        EXPECT_EQ(RunHandshake(pair, "elsewhere.example").status, kSSLHostMismatch);
    }
    {
        SSLPair pair;
        // Under the same demand a wrong host has a failure code of its own, apart from the one for
        // an untrusted certificate.
        const Handshake handshake = RunHandshake(pair, "elsewhere.example", 0, true);
        ASSERT_TRUE(handshake.clientFailure);
        EXPECT_EQ(handshake.clientFailure->what, kSSLWhatHostMismatch);
        EXPECT_EQ(handshake.clientFailure->when, kSSLWhenStart);
    }
    {
        SSLPair pair;
        // No TLS cipher reaches 1024 bits, the strongest have 256, so the check must fail although
        // certificate and host are in order.
        const Handshake handshake = RunHandshake(pair, "localhost", 1024);
        ASSERT_TRUE(handshake.clientFailure);
        EXPECT_EQ(handshake.clientFailure->what, kSSLWhatWeakCipher);
    }
}

TEST_F(TLSTest, HostMatchingAgainstNamesAndAlternativeNames)
{
    struct Case {
        const char* commonName;
        const char* altNames;
        const char* host;
        int status;
    };
    for (const Case& c : {Case{"*.d.e", "", "x.d.e", kSSLVerified}, Case{"*.d.e", "", "d.e", kSSLHostMismatch},
                          Case{"wrong.name", "DNS:right.name", "right.name", kSSLVerified},
                          Case{"wrong.name", "DNS:a.name,DNS:*.right.name", "www.right.name", kSSLVerified},
                          Case{"HOST.D.E", "", "host.d.e", kSSLVerified},
                          Case{"host.d.e", "DNS:other.d.e", "third.d.e", kSSLHostMismatch},
                          // A client always names the host it expects: no name matches nothing.
                          Case{"host.d.e", "DNS:host.d.e", "", kSSLHostMismatch},
                          // An address matches only an address entry: never the
                          // common name, a name entry or a wildcard.
                          Case{"host.d.e", "IP:127.0.0.1", "127.0.0.1", kSSLVerified},
                          Case{"host.d.e", "DNS:host.d.e", "127.0.0.1", kSSLHostMismatch},
                          Case{"127.0.0.1", "", "127.0.0.1", kSSLHostMismatch},
                          Case{"127.0.0.1", "DNS:127.0.0.1", "127.0.0.1", kSSLHostMismatch},
                          Case{"host.d.e", "DNS:*.0.0.1", "127.0.0.1", kSSLHostMismatch},
                          Case{"*.0.0.1", "DNS:other.d.e", "127.0.0.1", kSSLHostMismatch},
                          Case{"host.d.e", "IP:127.0.0.2", "127.0.0.1", kSSLHostMismatch},
                          // A name never matches an address entry.
                          Case{"other.d.e", "IP:127.0.0.1", "localhost", kSSLHostMismatch}}) {
        // Each row makes and trusts its own certificate, so trust is given and the status depends
        // on the names alone.
        CSSLConnection::TrustCertificate(ServeCertificate(c.commonName, c.altNames), false);
        SSLPair pair;
        const Handshake handshake = RunHandshake(pair, c.host);
        // A mismatch shows up in the status and not as a failure, because RunHandshake does not
        // demand verification here.
        ASSERT_FALSE(handshake.clientFailure) << c.commonName;
        EXPECT_EQ(handshake.status, c.status) << c.commonName << " " << c.altNames << " for " << c.host;
    }
}

TEST_F(TLSTest, PeerFingerprintNamesTheCertificate)
{
    // Runs a handshake on the given pair and returns the fingerprint of the certificate the client
    // was shown.
    auto fingerprintOf = [&](SSLPair& pair) {
        const Handshake handshake = RunHandshake(pair, "localhost");
        EXPECT_FALSE(handshake.clientFailure);
        return pair.client.PeerCertificateFingerprint();
    };
    ServeCertificate("localhost", "");
    SSLPair plain;
    EXPECT_EQ(plain.client.PeerCertificateFingerprint(), "") << "no TLS, no fingerprint";
    SSLPair first, second;
    const std::string one = fingerprintOf(first);
    // Room for 32 bytes of two digits each with 31 separators between them: 64 + 31 = 95
    // characters.
    EXPECT_EQ(one.size(), 32u * 3 - 1) << one;
    EXPECT_EQ(fingerprintOf(second), one) << "the same certificate gives the same fingerprint";
    // Same name and same key as before; the new serial number is enough to change the fingerprint.
    ServeCertificate("localhost", "");
    SSLPair third;
    EXPECT_NE(fingerprintOf(third), one) << "another certificate";
}

TEST_F(TLSTest, RememberedTrustGoesToAPrivateFile)
{
    const std::string pem = ServeCertificate("localhost", "");
    ASSERT_TRUE(CSSLConnection::TrustCertificate(pem, true));
    // The second call must succeed without adding the certificate again; the comparison of the
    // file with pem below would show a double entry.
    ASSERT_TRUE(CSSLConnection::TrustCertificate(pem, true));
    const std::string path = CSSLConnection::TrustedCertificatesPath();
    // rfind with start position 0 looks at the beginning alone, so a result of 0 means the path
    // starts with the test's own settings folder.
    EXPECT_EQ(path.rfind(mFolder + "/config/", 0), 0u) << path;
    struct stat status{};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const std::string stored = ReadFile(path);
    EXPECT_EQ(stored, pem) << "stored once";
    // Text without a certificate in it is refused.
    EXPECT_FALSE(CSSLConnection::TrustCertificate("no certificate here", true));

    // Another user setting (a fresh list) still trusts what the file holds.
    const std::string second = ServeCertificate("localhost", "DNS:localhost");
    // The second certificate goes into the file directly, without a call of TrustCertificate.
    WriteFile(path, stored + second);
    SSLPair pair;
    EXPECT_EQ(RunHandshake(pair, "localhost").status, kSSLVerified);
}

TEST_F(TLSTest, ContextFilesAndFormats)
{
    ServeCertificate("localhost", "");
    // A certificate file that does not exist makes the call throw, and the failure names the
    // context phase, not a handshake.
    auto failure = NetFailureOf([&] { CSSLConnection::InitialiseSSLContext(Path("absent.pem").c_str(), nullptr); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->classCode, kClassSSL);
    EXPECT_EQ(failure->what, kSSLWhatOther);
    EXPECT_EQ(failure->when, kSSLWhenContext);

    // A ".cer" file is read as DER.
    BIO* bio = BIO_new_file(Path("server.pem").c_str(), "r");
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_TRUE(certificate);
    // Given a null pointer, i2d_X509 allocates the buffer itself, which then has to be released
    // with OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    WriteFile(Path("server.cer"), std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length)));
    OPENSSL_free(der);
    X509_free(certificate);
    // The certificate is now read from DER while the key still comes from its PEM file, so the two
    // formats can be mixed.
    CSSLConnection::InitialiseSSLContext(Path("server.cer").c_str(), Path("server.key").c_str());
    SSLPair pair;
    EXPECT_FALSE(RunHandshake(pair, "localhost").clientFailure);
}

TEST_F(TLSTest, DataFramesAndLinesOverTLS)
{
    CSSLConnection::TrustCertificate(ServeCertificate("localhost", ""), false);
    SSLPair pair;
    ASSERT_FALSE(RunHandshake(pair, "localhost").clientFailure);

    // Both lines go out in one call and end differently, one with CR LF and one with LF.
    // ReceiveLine accepts either and leaves the ending out of the result.
    pair.client.SendData(std::string("first line\r\nsecond\n"), 5);
    std::string line;
    pair.server->ReceiveLine(&line, 5, 256);
    EXPECT_EQ(line, "first line");
    // Of the 19 bytes sent, the first line and its ending take 12; the 7 left over must be kept
    // for the next call.
    EXPECT_EQ(pair.server->GetAmountUnread(), 7u);
    pair.server->ReceiveLine(&line, 5, 256);
    EXPECT_EQ(line, "second");

    // A large document both ways, plain and compressed.
    mxml_node_t* tree = mxmlNewElement(MXML_NO_PARENT, "Big");
    // Uncompressed, this many elements far exceed the 16 KB that one TLS record can carry, so the
    // document has to be put together from many records.
    for (int i = 0; i < 20000; ++i)
        XMLHelper::AddInt(tree, "N", i);
    std::string expected;
    XMLHelper::SaveToString(tree, expected);
    for (auto method : {XMLHelper::kNoCompression, XMLHelper::kBZip2Compression}) {
        // The original tree is needed again for the next method, so a copy is sent.
        mxml_node_t* copy = XMLHelper::DuplicateTree(tree, nullptr);
        // Sender and receiver must run side by side: a document this large can fill the socket's
        // buffers, and the sender would then wait for a reader.
        std::thread sender([&] { XMLHelper::SendXMLToConnection(&pair.client, 10, method, copy, nullptr); });
        mxml_node_t* received = XMLHelper::ReceiveXMLFromConnection(pair.server.get(), 10, nullptr);
        sender.join();
        EXPECT_TRUE(received);
        if (!received)
            continue;
        // Blank text around the elements would make the saved form differ from expected, so it is
        // cleared before the comparison.
        XMLHelper::CleanupWhiteSpace(received);
        std::string text;
        XMLHelper::SaveToString(received, text);
        // Compared inside EXPECT_TRUE so that a difference does not print two huge documents.
        EXPECT_TRUE(text == expected);
        mxmlDelete(received);
    }
    mxmlDelete(tree);

    // Both leave TLS and go on in plain text on the same socket.
    std::thread server([&] { pair.server->StopUsingSSL(true, true); });
    // The server leaves TLS in its own thread at the same time, so that one end can wait for the
    // other's closing message.
    pair.client.StopUsingSSL(true, true);
    server.join();
    int status = -1;
    EXPECT_FALSE(pair.client.IsUsingSSL(&status));
    EXPECT_EQ(status, 0) << "leaving TLS clears the status";
    pair.client.SendData(std::string("plain again\n"), 5);
    pair.server->ReceiveLine(&line, 5, 256);
    EXPECT_EQ(line, "plain again");
}

TEST_F(TLSTest, PeerCloseAndCancelUnderTLS)
{
    CSSLConnection::TrustCertificate(ServeCertificate("localhost", ""), false);
    {
        SSLPair pair;
        ASSERT_FALSE(RunHandshake(pair, "localhost").clientFailure);
        // There is no line end in this text, so ReceiveLine has to go on reading and meets the end
        // of the connection instead of returning a line.
        pair.client.SendData(std::string("partial"), 5);
        pair.client.StopUsingSSL(true, false);
        pair.client.Disconnect();
        std::string line;
        auto failure = NetFailureOf([&] { pair.server->ReceiveLine(&line, 5, 256); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->classCode, kClassNet);
        EXPECT_EQ(failure->what, kNetWhatClosed);
        EXPECT_EQ(failure->when, kNetWhenReceive);
        // The closed connection is reported as a network failure with EPIPE, not as an SSL one, so
        // callers can treat it like a close without TLS.
        EXPECT_EQ(failure->err, EPIPE);
    }
    {
        SSLPair pair;
        ASSERT_FALSE(RunHandshake(pair, "localhost").clientFailure);
        std::optional<NetFailure> failure;
        std::thread receiver([&] {
            char buffer[16];
            unsigned int length = sizeof buffer;
            // The time-out of 0 must not end this call early: the failure expected below is the
            // abort, not a time-out.
            failure = NetFailureOf([&] { pair.server->ReceiveData(buffer, length, 0); });
        });
        // Gives the receiver time to get into ReceiveData, so that the cancel meets a read in
        // progress.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pair.server->CancelCurrentOperation(reinterpret_cast<const CThread*>(&receiver));
        // After the join the thread has finished writing failure, and it can be read without a
        // lock.
        receiver.join();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->classCode, kClassNet);
        EXPECT_EQ(failure->what, kNetWhatAborted);
    }
    {
        // A silent peer: the receive time-out fires under TLS too.
        SSLPair pair;
        ASSERT_FALSE(RunHandshake(pair, "localhost").clientFailure);
        char buffer[16];
        unsigned int length = sizeof buffer;
        // The client stays connected and sends nothing, so the time-out is what ends the call.
        auto failure = NetFailureOf([&] { pair.server->ReceiveData(buffer, length, 1); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->classCode, kClassNet);
        EXPECT_EQ(failure->what, kNetWhatTimedOut);
    }
}

}  // namespace
