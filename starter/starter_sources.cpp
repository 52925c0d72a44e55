// Sources, settings and index logs: GetSources, GetStarterSettings,
// SetStarterSettings and GetIndexLogs.

#include <algorithm>
#include <memory>

#include "foundation/net/xmlhelper.h"
#include "foundation/platform/file.h"
#include "foundation/platform/filespec.h"
#include "foundation/text/convertutf.h"
#include "starter/starter.h"
#include "starter/starterlistener.h"
#include "starter/starterprotocol.h"
#include "starter/starterserver.h"

namespace {

constexpr char kIndexerLogName[] = "WimbrelIndexer.log";
constexpr char kCrawlerLogName[] = "WimbrelCrawler.log";

// A name or path that would shift the lines of a launch file, or cut a text.
bool UnsafeText(const std::string& text) { return text.find_first_of(std::string("\n\r\0", 3)) != std::string::npos; }

// Replaces each stored hash of the tree's users and sources by the placeholder.
void HideHashes(mxml_node_t* root)
{
    // Each name gets its own walk over the whole tree. The next search starts from the element
    // just handled, which stays in place while only its children are swapped, so the walk can go
    // on from it.
    for (const char* name : {"PasswordHash", "AnonymousPasswordHash"}) {
        for (mxml_node_t* element = mxmlFindElement(root, root, name, nullptr, nullptr, MXML_DESCEND); element;
             element = mxmlFindElement(element, root, name, nullptr, nullptr, MXML_DESCEND)) {
            std::string hash;
            // An empty hash is left empty, so a client can still tell an entry without a password
            // from one whose hash is hidden.
            if (XMLHelper::GetString(element, nullptr, hash) && !hash.empty()) {
                // The old children go first: mxmlNewOpaque appends a child, so the real hash would
                // otherwise stay in the tree beside the placeholder.
                while (mxml_node_t* child = mxmlGetFirstChild(element))
                    mxmlDelete(child);
                mxmlNewOpaque(element, StarterProtocol::storedHashPlaceholder);
            }
        }
    }
}

// The bytes as valid UTF-8: an incomplete sequence at either end is dropped,
// any other invalid byte becomes '?'.
std::string ValidUTF8(const std::string& bytes)
{
    std::string text;
    text.reserve(bytes.size());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* end = p + bytes.size();
    // A tail that starts inside a sequence drops its continuation bytes.
    while (p < end && (*p & 0xC0) == 0x80)
        ++p;
    while (p < end) {
        // The table gives the number of continuation bytes a lead byte asks for: 0xE2 has 2, so
        // length is 3, and an ASCII byte has length 1.
        const int length = trailingBytesForUTF8[*p] + 1;
        // This must come before isLegalUTF8, which reads length bytes from p. With only E2 82
        // left, 2 is less than 3 and E2 can start a sequence, so both bytes are dropped; a lone C0
        // at the end becomes '?'.
        if (end - p < length) {
            // Cut at the end: dropped when it could be the start of a sequence.
            if (*p >= 0xC2 && *p <= 0xF4)
                break;
            text += '?';
            ++p;
            continue;
        }
        if (isLegalUTF8(p, length)) {
            text.append(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
            p += length;
        } else {
            // Only one byte is skipped, so good text right after a bad byte survives: E2 41 42
            // becomes "?AB".
            text += '?';
            ++p;
        }
    }
    return text;
}

}  // namespace

// Answers with a new tree that the caller must delete. SourceIDs takes mSettingsMutex again while
// it is held here, so this relies on a mutex that the same thread can lock twice.
mxml_node_t* Starter::HandleGetSources(StarterServer* connection)
{
    CMutexLocker lock(mSettingsMutex);
    mxml_node_t* result = mxmlNewElement(MXML_NO_PARENT, StarterProtocol::getSourcesResult);
    try {
        if (!connection->LoggedIn()) {
            XMLHelper::AddElement(result, StarterProtocol::notLoggedIn);
            return result;
        }
        const bool admin = connection->Administrator();
        const std::string& user = connection->UserName();
        // The loop runs over copied IDs, not over mSources itself, so no iterator has to stay
        // valid across the calls in its body.
        for (const int id : SourceIDs()) {
            StarterSettings::Source* source = mSettings.SearchSourceWithID(id);
            if (!source)
                continue;
            const bool running = IsSourceRunning(*source);
            // Looked up again so that no pointer from before IsSourceRunning is used after it; a
            // source that is gone by then is skipped.
            source = mSettings.SearchSourceWithID(id);
            if (!source)
                continue;
            // The source's own remote setting decides; a remote administrator
            // elsewhere does not open it to others.
            const bool visible =
                admin || (running && source->mAllowRemoteConnection &&
                          (user.empty() ? mSettings.HasAnonymousLoginForSource(source->mPath)
                                        : mSettings.UserAllowedForSource(user, source->mPath)));
            // An administrator also sees stopped sources. Anyone else sees a source only while it
            // runs and allows remote connections, and then only if the anonymous login (empty user
            // name) or the named user is accepted for its path.
            if (!visible)
                continue;
            mxml_node_t* element = XMLHelper::AddElement(result, StarterProtocol::source);
            XMLHelper::AddInt(element, StarterProtocol::sourceKind, source->mKind);
            XMLHelper::AddInt(element, StarterProtocol::sourceID, source->mID);
            XMLHelper::AddString(element, StarterProtocol::sourceName, source->mName, true);
            XMLHelper::AddString(element, StarterProtocol::sourceHost, source->mHost, true);
            XMLHelper::AddInt(element, StarterProtocol::sourcePort, source->mPort);
            XMLHelper::AddBool(element, StarterProtocol::sourceRunning, running);
        }
    } catch (...) {
        // Until it is returned, nothing else owns the tree, so it is freed here before the
        // exception goes on.
        mxmlDelete(result);
        throw;
    }
    return result;
}

std::vector<int> Starter::SourceIDs()
{
    CMutexLocker lock(mSettingsMutex);
    std::vector<int> ids;
    for (const StarterSettings::Source& source : mSettings.mSources)
        ids.push_back(source.mID);
    return ids;
}

mxml_node_t* Starter::HandleGetStarterSettings()
{
    CMutexLocker lock(mSettingsMutex);
    mxml_node_t* root = nullptr;
    if (!mSettings.WriteStarterSettingsToXML(true, &root) || !root)
        throw ContextualException(kClassStd, 7, kWhenStandard, 0);
    // Must run before the tree is handed out, because the written settings can still hold the
    // stored hashes. HandleSetStarterSettings turns the placeholders back into hashes when a
    // client returns the tree.
    HideHashes(root);
    return root;
}

// Works in two passes: the tree is read into a copy and checked there, then read into mSettings,
// after which the starter's own values and the hidden hashes are put back, the result is saved and
// the listener is told.
bool Starter::HandleSetStarterSettings(mxml_node_t* settings)
{
    if (!settings)
        return false;
    // Held to the end, so the settings the copy was checked against are still the ones in force
    // when the second read changes them.
    CMutexLocker lock(mSettingsMutex);
    // The stop wrote them for the last time: this change would be lost.
    if (mSettingsFinal)
        return false;
    // Checked on a copy first: a refused tree changes nothing, TLS included.
    StarterSettings candidate(mSettings);
    if (!candidate.ReadStarterSettingsFromXML(settings, true, false, false))
        return false;
    for (const StarterSettings::User& user : candidate.mUsers)
        if (UnsafeText(user.mName))
            return false;
    for (const StarterSettings::Source& source : candidate.mSources)
        if (UnsafeText(source.mName) || UnsafeText(source.mPath))
            return false;
    // A stored-hash placeholder must stand for a hash this starter holds: an
    // empty one would mean no password.
    for (const StarterSettings::User& user : candidate.mUsers)
        if (user.mPasswordHash == StarterProtocol::storedHashPlaceholder &&
            std::none_of(mSettings.mUsers.begin(), mSettings.mUsers.end(),
                         [&](const StarterSettings::User& u) { return u.mUID == user.mUID; }))
            return false;
    // Matched by ID, so a source whose name or path was changed in the same request still counts
    // as known.
    for (const StarterSettings::Source& source : candidate.mSources)
        if (source.mAnonymousPasswordHash == StarterProtocol::storedHashPlaceholder &&
            !mSettings.SearchSourceWithID(source.mID))
            return false;

    // Taken before the read below, which puts placeholders where the hashes were; this copy is
    // then the only place here that still has them.
    const StarterSettings previous(mSettings);
    if (!mSettings.ReadStarterSettingsFromXML(settings, true, true, true))
        return false;
    // What only the running starter knows stays its own.
    mSettings.mStarterPID = previous.mStarterPID;
    mSettings.mStarterCurrentPort = previous.mStarterCurrentPort;
    mSettings.mErrorCode = previous.mErrorCode;
    // A user sent back with the placeholder gets the hash stored under the same mUID. Any other
    // value, a new hash or an empty one, is kept as sent.
    for (StarterSettings::User& user : mSettings.mUsers) {
        if (user.mPasswordHash != StarterProtocol::storedHashPlaceholder)
            continue;
        const auto known = std::find_if(previous.mUsers.begin(), previous.mUsers.end(),
                                        [&](const StarterSettings::User& u) { return u.mUID == user.mUID; });
        if (known != previous.mUsers.end())
            user.mPasswordHash = known->mPasswordHash;
    }
    for (StarterSettings::Source& source : mSettings.mSources) {
        if (source.mAnonymousPasswordHash != StarterProtocol::storedHashPlaceholder)
            continue;
        const auto known = std::find_if(previous.mSources.begin(), previous.mSources.end(),
                                        [&](const StarterSettings::Source& s) { return s.mID == source.mID; });
        if (known != previous.mSources.end())
            source.mAnonymousPasswordHash = known->mAnonymousPasswordHash;
    }
    // Saved only after the hashes are back; earlier, the placeholder itself would be stored as the
    // hash and the passwords would be lost.
    SaveSettings();
    UpdateLaunchAtStartup();
    const bool remote = mSettings.AllowsRemoteConnectionForAnySourceOrForStarter();
    // Taken while mSettingsMutex is still held. Code that needs both must lock them in this order,
    // or two threads can block each other.
    CMutexLocker listenerLock(mListenerMutex);
    // Without a listener the change is only stored and saved.
    if (mListener) {
        mListener->SetAcceptRemoteConnections(remote);
        mListener->SetServiceNameAndType(mSettings.mName.c_str(), StarterProtocol::serviceType);
    }
    return true;
}

// Appends to results and leaves what is already there; the caller owns the new nodes. An unknown
// sourceID adds nothing.
void Starter::HandleGetIndexLogs(int sourceID, int truncateSize, std::vector<mxml_node_t*>& results)
{
    // A negative size asks for the default, which is then capped like any other. Zero is kept and
    // yields path, size and an empty tail.
    if (truncateSize < 0)
        truncateSize = StarterProtocol::defaultTruncateSize;
    truncateSize = std::min(truncateSize, kMaxLogTail);
    CMutexLocker lock(mSettingsMutex);
    for (const StarterSettings::Source& source : mSettings.mSources) {
        if (source.mID != sourceID)
            continue;
        AddLogTail(source.mPath, kIndexerLogName, truncateSize, StarterProtocol::resultIndexerLogPath,
                   StarterProtocol::resultIndexerLogSize, StarterProtocol::resultIndexerLogTail, results);
        AddLogTail(source.mPath, kCrawlerLogName, truncateSize, StarterProtocol::resultCrawlerLogPath,
                   StarterProtocol::resultCrawlerLogSize, StarterProtocol::resultCrawlerLogTail, results);
    }
}

// Adds path, size and tail in that order, or nothing at all when the folder or log can't be found
// or measured. A failure after that point costs only the tail.
void Starter::AddLogTail(const std::string& folderPath, const char* logName, int truncateSize,
                         const char* pathElement, const char* sizeElement, const char* tailElement,
                         std::vector<mxml_node_t*>& results)
{
    std::string path;
    long long size = 0;
    try {
        CFileSpec folder(folderPath, false);
        if (folderPath.empty() || !folder.Exist() || !folder.IsFolder(true))
            return;
        CFileSpec log(folder, logName, false);
        if (!log.Exist())
            return;
        log.GetFullPath8bit(&path);
        size = CFile(log).GetLength();
    } catch (...) {
        return;
    }
    // Only the reported path is cleaned. The raw bytes in path are used again below to open the
    // file, since a cleaned name might not match the one on disk.
    results.push_back(XMLHelper::AddString(nullptr, pathElement, ValidUTF8(path), true));
    results.push_back(XMLHelper::AddInt64(nullptr, sizeElement, size));
    try {
        CFile file((CFileSpec(path, false)));
        file.Open(CBasicFile::kReadPrivileges);
        // With a size of 5000 and truncateSize 1000, count is 1000 and reading starts 1000 bytes
        // before the end. A log of 800 bytes is read whole.
        const bool truncated = size > truncateSize;
        const long long count = truncated ? truncateSize : size;
        std::string bytes(static_cast<size_t>(count), '\0');
        if (truncated)
            file.SetCursorPos(-count, basic_binstream::kFromEnd);
        const long long got = count > 0 ? file.Read(bytes.data(), count) : 0;
        file.Close();
        // A read may return less than asked, for example if the log shrank since it was measured.
        // The unused zero bytes are cut off, and a negative result counts as nothing read.
        bytes.resize(static_cast<size_t>(std::max(0LL, got)));
        if (truncated) {
            // A truncated tail usually starts inside a line, so the text up to the first line
            // break goes: "ror\nnext\n" becomes "next\n". Without a line break the piece is kept,
            // and ValidUTF8 deals with a character cut at its start.
            const size_t lineEnd = bytes.find('\n');
            if (lineEnd != std::string::npos)
                bytes.erase(0, lineEnd + 1);
        }
        results.push_back(XMLHelper::AddString(nullptr, tailElement, ValidUTF8(bytes), true));
    } catch (...) {
        // The tail is left out; path and size stay.
    }
}
