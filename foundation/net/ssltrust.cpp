/*
 * Decides whether a certificate is accepted beyond the system store, by comparing its DER bytes
 * with two sets held in one process-wide store. One set is filled by calls in this process, the
 * other is loaded from a per-user PEM file and reloaded when the file's path or modification time
 * changes. The OpenSSL verification callbacks ask the store about the peer's own certificate and
 * clear the recorded error on a match. Adding a certificate takes the store's mutex first, then
 * the settings folder's lock, and rewrites the file through a temporary one.
 */
#include "foundation/net/ssltrust.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <set>

#include "foundation/platform/file.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/folder.h"
#include "foundation/platform/mutex.h"
#include "foundation/settings/settingsfile.h"

namespace {

constexpr const char* kSettingsFolderName = "Wimbrel";
constexpr const char* kTrustedFileName = "TrustedCertificates.pem";

struct BIODeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using BIOHolder = std::unique_ptr<BIO, BIODeleter>;
using X509Holder = std::unique_ptr<X509, X509Deleter>;

// Gives the key under which certificates are compared; empty when encoding fails. With a null
// output pointer OpenSSL allocates the buffer itself, so it is freed here after the copy.
std::string DerOf(X509* certificate)
{
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0)
        return std::string();
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

// Every certificate of a PEM text.
std::set<std::string> DersOfPem(const char* text, size_t length)
{
    std::set<std::string> ders;
    BIOHolder bio(BIO_new_mem_buf(text, static_cast<int>(length)));
    while (bio) {
        X509Holder certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        // Null means the end of the text or a block that cannot be parsed; certificates read
        // before it are kept.
        if (!certificate)
            break;
        ders.insert(DerOf(certificate.get()));
    }
    return ders;
}

std::string PemOf(X509* certificate)
{
    BIOHolder bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
        return std::string();
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The data belongs to the BIO, so it is copied before the holder frees it.
    return std::string(data, static_cast<size_t>(length));
}

// Only a regular file, never through a link (see ReadSettingsFile).
bool ReadWholeFile(const std::string& path, std::string& content)
{
    return ReadSettingsFile(CFileSpec(path, false), content) == SettingsFileRead::kRead;
}

// The file's folder, made when missing (a failure shows at the write).
CFileSpec MadeFolderOf(const std::string& path)
{
    CFileSpec folder;
    try {
        if (CFileSpec(path, false).GetContainer(&folder) && !folder.Exist())
            CFolder(folder).Create();
    } catch (...) {
    }
    return folder;
}

class TrustStore {
public:
    bool Contains(const std::string& der)
    {
        CMutexLocker lock(mMutex);
        RefreshFromFile();
        return mExplicit.count(der) || mFromFile.count(der);
    }

    // Takes the first certificate of the text; later ones are ignored.
    bool Add(const std::string& pem, bool remember)
    {
        BIOHolder bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        X509Holder certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!certificate)
            return false;
        const std::string der = DerOf(certificate.get());
        CMutexLocker lock(mMutex);
        // Done before any file work, so the certificate is trusted in this process even when
        // saving fails and false is returned.
        mExplicit.insert(der);
        if (!remember)
            return true;
        const std::string path = TrustedCertificatesFilePath();
        // Held from the read to the write: another program of the user may
        // be adding a certificate at the same moment.
        const SettingsFolderLock folderLock(MadeFolderOf(path));
        std::string content;
        // A file there that cannot be read is left alone.
        if (ReadSettingsFile(CFileSpec(path, false), content) == SettingsFileRead::kFailed)
            return false;
        // Compared by DER, so the same certificate under different PEM line breaks or surrounding
        // text is not added twice.
        if (DersOfPem(content.data(), content.size()).count(der))
            return true;
        // Without a line break the new BEGIN line would join the last line of the file and not be
        // recognised.
        if (!content.empty() && content.back() != '\n')
            content += '\n';
        content += PemOf(certificate.get());
        if (!WriteFileReplacing(path, content, kPrivateFileMode, true))
            return false;
        // The modification time alone might not differ after a quick write; an empty path never
        // equals the real one, which forces the reload.
        mLoadedPath.clear();  // read it again
        return true;
    }

private:
    // REQUIRES: mMutex held.
    void RefreshFromFile()
    {
        const std::string path = TrustedCertificatesFilePath();
        // Stays -1 for a missing file. On the first call the path differs from the empty one, so
        // -1 is recorded; later calls return early until the file appears with a time. Being taken
        // before the read, the time is older than any change made during it, and the next call can
        // notice that change.
        long modified = -1;
        try {
            CFileSpec spec(path, false);
            if (spec.Exist())
                modified = spec.GetFileModifDateUTC();
        } catch (...) {
        }
        if (path == mLoadedPath && modified == mLoadedModified)
            return;
        mFromFile.clear();
        std::string content;
        if (modified >= 0 && ReadWholeFile(path, content))
            mFromFile = DersOfPem(content.data(), content.size());
        mLoadedPath = path;
        mLoadedModified = modified;
    }

    CMutex mMutex;
    // Kept apart from the file's set, which is cleared at each reload.
    std::set<std::string> mExplicit;
    std::set<std::string> mFromFile;
    std::string mLoadedPath;
    long mLoadedModified = -1;
};

TrustStore& Store()
{
    static TrustStore store;
    return store;
}

bool LeafIsTrusted(X509_STORE_CTX* context)
{
    X509* leaf = X509_STORE_CTX_get0_cert(context);
    // Checks the leaf, whichever certificate of the chain the callback was called for. The pointer
    // is borrowed from the context and must not be freed.
    if (!leaf || !IsTrustedCertificate(leaf))
        return false;
    X509_STORE_CTX_set_error(context, X509_V_OK);
    return true;
}

}  // namespace

bool IsTrustedCertificate(X509* certificate)
{
    // A failed encoding is empty and must not match an empty entry in a set.
    const std::string der = DerOf(certificate);
    return !der.empty() && Store().Contains(der);
}

bool AddTrustedCertificate(const std::string& certificatePem, bool remember)
{
    return Store().Add(certificatePem, remember);
}

std::string TrustedCertificatesFilePath()
{
    return CFileSpec(CBasicFileSpec::kStdPreferences).FullPath8bit() + "/" + kSettingsFolderName + "/" +
           kTrustedFileName;
}

// Returning 1 lets OpenSSL go on; a preverified of 0 for an unlisted leaf is passed back and ends
// the verification.
int VerifyRequiredCallback(int preverified, X509_STORE_CTX* context)
{
    if (LeafIsTrusted(context))
        return 1;
    return preverified;
}

int VerifyOptionalCallback(int, X509_STORE_CTX* context)
{
    // Called for its effect on the recorded error; without a match that error stays for the caller
    // to read.
    LeafIsTrusted(context);
    return 1;
}

bool WriteFileReplacing(const std::string& path, const std::string& content, unsigned int mode, bool folderLocked)
{
    try {
        CFileSpec target(path, false);
        CFileSpec folder;
        if (!target.GetContainer(&folder))
            return false;
        if (!folder.Exist())
            CFolder(folder).Create();
        const std::string suffix = ".new";
        // Only under the lock is a leftover such as "name.pem.new" known not to belong to a writer
        // still at work.
        if (folderLocked)
            CFileSpec(folder, target.FileName8bit() + suffix, false).DeleteOrTrashWithoutError();
        // The string suffix selects the overload taking a CFileSpec, so this is no recursion; its
        // exceptions become false below.
        WriteFileReplacing(target, content, mode, suffix);
        return true;
    } catch (...) {
        return false;
    }
}
