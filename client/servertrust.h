#pragma once
// The servers this user's clients have met over TLS: for each server key
// (the host and port the client dialled) the SHA-256 fingerprint of the
// certificate it presented first. A server with a record has spoken TLS, so
// clear text with it is refused later; a different certificate is a change
// the user must accept on purpose. What a server says about itself (its
// starter ID) never selects a record: an unverified server could claim any.
//
// File: "KnownServers" beside the per-user trusted-certificates file, mode
// 0600, replaced whole on each change. One line per key:
//   <key> TAB <fingerprint> LF
// Keys never hold a tab or a line feed (they are dropped from them). Lines
// that do not parse are skipped, and so are the "starter <ID>" records of
// earlier versions (dropped on the next change): the same server is known
// by its "host" record, written beside them.
//
// Threads: the file is read and written under one process-wide mutex; a
// change holds the lock of the file's folder too (SettingsFolderLock), from
// its read to its write, as other programs of the user change it.

#include <string>
#include <vector>

// What a client knows of a server's certificate on the current connection.
enum WBCertificateState : int {
    kWBCertificateClearText = 0,  // no TLS
    kWBCertificateVerified = 1,   // verified against a trusted authority, name matched
    kWBCertificateFirstUse = 2,   // first connection to this server: remembered now
    kWBCertificateSame = 3,       // same certificate as before
    kWBCertificateChanged = 4,    // differs from the remembered one
    kWBCertificateNotRemembered = 5,  // as first use, but the file could not be read or written
};

namespace ServerTrust {

// The file of known servers.
std::string KnownServersPath();
// The fingerprint recorded for the first of the keys that has one; empty
// when none has.
std::string RememberedFingerprint(const std::vector<std::string>& keys);
// Records the fingerprint under every key; false when the file could not
// be written, or is there but could not be read (it is then left alone).
bool Remember(const std::vector<std::string>& keys, const std::string& fingerprint);
// Drops the records of the keys; false when the file could not be written
// (or read, as above).
bool Forget(const std::vector<std::string>& keys);
// The state of a presented certificate: verified, first use (nothing known),
// same (every record equals it) or changed (some record differs).
WBCertificateState Judge(const std::vector<std::string>& keys, const std::string& fingerprint, bool verified);

}  // namespace ServerTrust
