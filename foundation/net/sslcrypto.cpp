// CSSLConnection's cryptographic helpers: hashes, random keys, the
// symmetric cipher of stored passwords, self-signed certificates and the
// matching of certificate names.

#define OPENSSL_SUPPRESS_DEPRECATED  // Blowfish through the legacy interface
#include <openssl/blowfish.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/core/exceptions.h"
#include "foundation/core/memblock.h"
#include "foundation/net/base64encoder.h"
#include "foundation/net/sslconnection.h"
#include "foundation/net/ssltrust.h"
#include "foundation/platform/file.h"
#include "foundation/platform/randomservices.h"

namespace {

constexpr int kDESKeyLength = 8;
constexpr int kBlowfishIVLength = 8;
constexpr const char* kCertificateCountry = "UK";
constexpr const char* kFallbackHostName = "localhost";
// Bits of a random serial number when none is given.
constexpr int kSerialBits = 63;

// DES keys that must never be handed out (weak and semi-weak keys).
const unsigned char kWeakDESKeys[][kDESKeyLength] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E}, {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE}, {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1}, {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1}, {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE}, {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E}, {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}, {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

// Bits 1 to 7 carry the key; bit 0 is set so that the byte has an odd count of ones. 0x06 has two
// and becomes 0x07; 0x03 loses bit 0, keeps one and becomes 0x02.
void SetOddParity(unsigned char* key)
{
    for (int i = 0; i < kDESKeyLength; ++i) {
        unsigned char byte = key[i] & 0xFE;
        int ones = 0;
        for (int bit = 1; bit < 8; ++bit)
            ones += (byte >> bit) & 1;
        key[i] = static_cast<unsigned char>(byte | ((ones % 2) ? 0 : 1));
    }
}

bool IsWeakDESKey(const unsigned char* key)
{
    for (const auto& weak : kWeakDESKeys)
        if (std::memcmp(key, weak, kDESKeyLength) == 0)
            return true;
    return false;
}

std::string Base64(const unsigned char* data, size_t length)
{
    std::string text;
    CBase64Encoder().EncodeHeaderStr(std::string(reinterpret_cast<const char*>(data), length), text);
    return text;
}

// Strict Base64: whole groups, blanks and line ends allowed between them.
bool DecodeBase64(const std::string& text, std::string& bytes)
{
    memblock in;
    in.append(text);
    memblock out;
    unsigned long consumed = 0;
    // Decode reports in `consumed` how far it read; the loop then refuses text that goes on with
    // anything but blanks. If it stops after the 4 characters of "QUJD x", the blank passes and
    // the x fails the call.
    if (!CBase64Encoder().Decode(in, &out, &consumed))
        return false;
    for (unsigned long i = consumed; i < text.size(); ++i)
        if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n')
            return false;
    // Guards against a null data() for an empty result, as std::string must not be given a null
    // pointer even with size 0. `bytes` stays as it was on the failures above.
    bytes.assign(out.data() ? out.data() : "", out.size());
    return true;
}

// Letters a to z only, whatever the locale; toupper would depend on it and is undefined for most
// negative char values. Other bytes come back unchanged.
char UpperASCII(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

struct EVPKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BIODeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

std::string MemoryBIOText(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(length));
}

// The value is text in the library's configuration syntax, where a leading "critical," marks the
// extension. The certificate stands as both issuer and subject, as it signs itself; "hash" is
// computed from its public key, which must be set before.
bool AddExtension(X509* certificate, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension)
        return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A failed or empty lookup falls back to localhost, so making a certificate does not depend on the
// machine having a usable name.
std::string LocalHostName()
{
    try {
        CNetConnection connection;
        std::string name;
        connection.GetLocalHostName(&name);
        if (!name.empty())
            return name;
    } catch (...) {
    }
    return kFallbackHostName;
}

// The names a client may reach this machine by: its host name, localhost,
// its ".local" name, and its addresses (loopback and every interface's now).
bool AddAlternativeNames(X509* certificate, const std::string& host)
{
    std::vector<std::string> names{host, kFallbackHostName};
    // "studio.example.org" adds "studio.local"; a host without a dot is used whole. A host already
    // called "studio.local" gives the same name again, which the loop below drops.
    const std::string shortName = host.substr(0, host.find('.'));
    if (!shortName.empty() && shortName != kFallbackHostName)
        names.push_back(shortName + ".local");
    std::vector<std::string> addresses{"127.0.0.1", "::1"};
    // Interface addresses are an extra: when the lookup throws, the loopback ones remain. The zone
    // is cut off, "fe80::1%en0" to "fe80::1", as the address parser would refuse it.
    try {
        CNetConnection connection;
        std::vector<std::string> found;
        connection.GetLocalHostAddresses(&found);
        for (std::string& address : found)
            addresses.push_back(address.substr(0, address.find('%')));
    } catch (...) {
    }
    std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> list(sk_GENERAL_NAME_new_null(),
                                                                      GENERAL_NAMES_free);
    if (!list)
        return false;
    std::vector<std::string> added;
    // Owns `value` from the call on, on every path: freed at once when no entry can be made,
    // otherwise held by the entry and then by the list. Callers must not free it after `add`, even
    // on false.
    auto add = [&](int type, void* value) {
        GENERAL_NAME* entry = GENERAL_NAME_new();
        if (!entry) {
            ASN1_STRING_free(static_cast<ASN1_STRING*>(value));
            return false;
        }
        GENERAL_NAME_set0_value(entry, type, value);
        if (sk_GENERAL_NAME_push(list.get(), entry) <= 0) {
            GENERAL_NAME_free(entry);
            return false;
        }
        return true;
    };
    for (const std::string& name : names) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name.empty() || std::find(added.begin(), added.end(), lower) != added.end())
            continue;
        added.push_back(lower);
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        if (!text || ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
            ASN1_STRING_free(text);
            return false;
        }
        if (!add(GEN_DNS, text))
            return false;
    }
    std::vector<std::string> octets;
    for (const std::string& address : addresses) {
        ASN1_OCTET_STRING* value = a2i_IPADDRESS(address.c_str());
        if (!value)
            continue;
        const std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                static_cast<size_t>(ASN1_STRING_length(value)));
        // Compared as octets and not as text: "::1" and "0:0:0:0:0:0:0:1" are one address. A
        // duplicate never reaches `add`, so it is freed here.
        if (std::find(octets.begin(), octets.end(), bytes) != octets.end()) {
            ASN1_OCTET_STRING_free(value);
            continue;
        }
        octets.push_back(bytes);
        if (!add(GEN_IPADD, value))
            return false;
    }
    return X509_add1_ext_i2d(certificate, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

bool SetSerialNumber(X509* certificate, int serialNumber)
{
    // A positive number is used as given; 0 and negative ones ask for a random serial. With 63
    // bits at most it is never negative and fits 8 bytes of DER, with no extra sign byte.
    if (serialNumber > 0)
        return ASN1_INTEGER_set(X509_get_serialNumber(certificate), serialNumber) == 1;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
    return serial && BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
           BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr;
}

}  // namespace

void CSSLConnection::CryptographicHash(const std::string& text, std::string& hash)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
    hash = Base64(digest, length);
}

void CSSLConnection::CryptographicHash(const std::string& text, const std::string& salt, std::string& hash)
{
    CryptographicHash(text + salt, hash);
}

void CSSLConnection::RandomSeedOnce()
{
    static std::once_flag seeded;
    // Concurrent first callers wait until the seeding is done, and if it throws a later call tries
    // again. The low 32 bits of `value` are used, lowest byte first: 0x01020304 gives 04 03 02 01.
    std::call_once(seeded, [] {
        const long value = GetRandomServices()->Random();
        unsigned char seed[4];
        for (int i = 0; i < 4; ++i)
            seed[i] = static_cast<unsigned char>(value >> (8 * i));
        RAND_seed(seed, sizeof seed);
    });
}

void CSSLConnection::GenerateRandomKey(std::string& key)
{
    RandomSeedOnce();
    unsigned char bytes[kDESKeyLength];
    // Parity is set before the test because the table is compared with parity bits included; a
    // weak key is drawn again. The 8 bytes make 12 Base64 characters.
    do {
        if (RAND_bytes(bytes, kDESKeyLength) != 1)
            throw ContextualException(kClassSSL, kSSLWhatOther, kSSLWhenContext, static_cast<long>(ERR_get_error()));
        SetOddParity(bytes);
    } while (IsWeakDESKey(bytes));
    key = Base64(bytes, kDESKeyLength);
}

bool CSSLConnection::SymetricEncrypt(const std::string& text, const std::string& key, bool encrypt,
                                     std::string& result)
{
    // `result` is left alone when this returns false. In decryption, true means only that the text
    // was Base64: a wrong key gives other bytes, not a failure.
    if (key.empty())
        return false;
    std::string input;
    if (encrypt)
        input = text;
    else if (!DecodeBase64(text, input))
        return false;
    BF_KEY schedule;
    BF_set_key(&schedule, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
    // The call advances both the vector and `offset`, so each message starts them afresh;
    // decryption matches only from the same start.
    unsigned char iv[kBlowfishIVLength] = {};
    int offset = 0;
    std::string output(input.size(), '\0');
    BF_cfb64_encrypt(reinterpret_cast<const unsigned char*>(input.data()), reinterpret_cast<unsigned char*>(output.data()),
                     static_cast<long>(input.size()), &schedule, iv, &offset, encrypt ? BF_ENCRYPT : BF_DECRYPT);
    // The schedule can stand in for the key; a plain memset just before it goes out of scope could
    // be optimised away.
    OPENSSL_cleanse(&schedule, sizeof schedule);
    result = encrypt ? Base64(reinterpret_cast<const unsigned char*>(output.data()), output.size()) : output;
    return true;
}

// On false both strings stay as they were: they are assigned only when key, certificate and both
// PEM forms are made. A keyBits of 1024 is raised to 2048, while 4096 is kept.
bool CSSLConnection::CreateSelfSignedCertificate(int keyBits, int serialNumber, int validDays,
                                                 std::string& certificatePem, std::string& privateKeyPem)
{
    RandomSeedOnce();
    // EVP_RSA_gen uses the public exponent 65537.
    const int bits = keyBits < kMinimumCertificateKeyBits ? kMinimumCertificateKeyBits : keyBits;
    std::unique_ptr<EVP_PKEY, EVPKeyDeleter> key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
    std::unique_ptr<X509, X509Deleter> certificate(X509_new());
    if (!key || !certificate)
        return false;
    X509* x = certificate.get();
    const std::string host = LocalHostName();
    X509_NAME* name = X509_get_subject_name(x);
    // Steps run in this order and stop at the first failure. Version 2 encodes X.509 v3, which
    // extensions need; the public key comes before the key identifier hashed from it; the subject
    // is complete before it is copied as issuer; the signature comes last, as it covers all the
    // rest.
    bool ok = X509_set_version(x, 2) == 1 && SetSerialNumber(x, serialNumber) &&
              X509_gmtime_adj(X509_getm_notBefore(x), 0) &&
              X509_time_adj_ex(X509_getm_notAfter(x), validDays, 0, nullptr) &&
              X509_set_pubkey(x, key.get()) == 1 &&
              X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>(kCertificateCountry), -1, -1, 0) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0) == 1 &&
              X509_set_issuer_name(x, name) == 1 &&
              AddExtension(x, NID_basic_constraints, "critical,CA:FALSE") &&
              AddExtension(x, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
              AddExtension(x, NID_ext_key_usage, "serverAuth") &&
              AddExtension(x, NID_subject_key_identifier, "hash") &&
              AddAlternativeNames(x, host) &&
              X509_sign(x, key.get(), EVP_sha256()) > 0;
    if (!ok)
        return false;
    std::unique_ptr<BIO, BIODeleter> certificateBIO(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, BIODeleter> keyBIO(BIO_new(BIO_s_mem()));
    if (!certificateBIO || !keyBIO || PEM_write_bio_X509(certificateBIO.get(), x) != 1 ||
        PEM_write_bio_PrivateKey(keyBIO.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return false;
    certificatePem = MemoryBIOText(certificateBIO.get());
    privateKeyPem = MemoryBIOText(keyBIO.get());
    return true;
}

bool CSSLConnection::CreateSelfSignedCertificate(int keyBits, int serialNumber, int validDays,
                                                 const char* certificatePath, const char* privateKeyPath)
{
    std::string certificatePem;
    std::string privateKeyPem;
    if (!certificatePath || !privateKeyPath ||
        !CreateSelfSignedCertificate(keyBits, serialNumber, validDays, certificatePem, privateKeyPem))
        return false;
    // The key goes first, so a failed key write leaves the certificate file untouched.
    const bool written = WriteFileReplacing(privateKeyPath, privateKeyPem, kPrivateFileMode) &&
                         WriteFileReplacing(certificatePath, certificatePem, kDefaultFileMode);
    OPENSSL_cleanse(privateKeyPem.data(), privateKeyPem.size());
    return written;
}

// Tries equality first, then the wildcard. Two empty strings are equal, so a caller must keep
// empty hosts away, as CheckPeer does.
bool CSSLConnection::MatchNameOrDomain(const std::string& name, const std::string& hostName)
{
    if (CaseInsensitiveEqualString(name.data(), static_cast<int>(name.size()), hostName.data(),
                                   static_cast<int>(hostName.size())))
        return true;
    // "*." followed by at least two labels, none empty.
    if (name.size() < 2 || name[0] != '*' || name[1] != '.')
        return false;
    // Keeps the leading dot, so the search from 1 asks for a second one: "*.example.com" gives
    // ".example.com" and passes, "*.com" gives ".com" and fails.
    const std::string domain = name.substr(1);
    if (domain.find('.', 1) == std::string::npos || domain.find("..") != std::string::npos || domain.back() == '.')
        return false;
    const size_t dot = hostName.find('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    const std::string hostDomain = hostName.substr(dot);
    return CaseInsensitiveEqualString(hostDomain.data(), static_cast<int>(hostDomain.size()), domain.data(),
                                      static_cast<int>(domain.size()));
}

bool CSSLConnection::CaseInsensitiveEqualString(const char* a, int lengthA, const char* b, int lengthB)
{
    // Equal lengths let one index serve both, and zero bytes count like any others. Non-ASCII
    // bytes must be identical.
    if (lengthA != lengthB)
        return false;
    for (int i = 0; i < lengthA; ++i)
        if (UpperASCII(a[i]) != UpperASCII(b[i]))
            return false;
    return true;
}
