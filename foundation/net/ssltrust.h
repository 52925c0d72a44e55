#pragma once
// Certificates trusted beyond the system store: the per-user file and those
// trusted explicitly in this process. Guarded by one mutex; checked from the
// verification callbacks during handshakes.

#include <string>

struct x509_st;
struct x509_store_ctx_st;

// Whether the certificate is on the trusted list (the per-user file is read
// again when it changed).
bool IsTrustedCertificate(x509_st* certificate);
// Adds a certificate (PEM) to the list, and to the per-user file when
// remember is set (under the lock of the file's folder, as other programs
// of the user add to it too). False when the text holds no certificate or
// the file cannot be written, or is there but cannot be read (it is then
// left alone).
bool AddTrustedCertificate(const std::string& certificatePem, bool remember);
std::string TrustedCertificatesFilePath();

// Verification callbacks: a certificate on the trusted list passes;
// otherwise the library's own verdict against the system store stands. The
// optional form never fails the handshake (the result is still recorded).
int VerifyRequiredCallback(int preverified, x509_store_ctx_st* context);
int VerifyOptionalCallback(int preverified, x509_store_ctx_st* context);

// Writes `content` to path through a temporary file in the same folder that
// then replaces it; `mode` is the new file's mode. False on failure. A caller
// holding the folder's settings lock says so with `folderLocked`: a temporary
// file that a killed writer left is then removed first.
bool WriteFileReplacing(const std::string& path, const std::string& content, unsigned int mode,
                        bool folderLocked = false);
