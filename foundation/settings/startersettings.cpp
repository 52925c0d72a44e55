/*
 * Holds the starter's users, sources, ports, TLS files and update schedules, and keeps them in an
 * XML settings file. Reading fills a copy of the model from the tree, takes it over whole and then
 * recalculates the schedules. Writing reads the file again under a folder lock and replaces the
 * known keys in that tree, so that other root keys survive. A failed read sets mReadFailed, which
 * stops a later write from putting defaults over a file that has become readable. Login checks
 * compare responses with the stored password hashes and, where given, a challenge.
 */
#include "foundation/settings/startersettings.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mxml.h>
#include <new>

#include "foundation/net/sslconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/datetimeservices.h"
#include "foundation/platform/file.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/folder.h"
#include "foundation/platform/processservices.h"
#include "foundation/platform/randomservices.h"
#include "foundation/settings/preferences.h"
#include "foundation/settings/settingsfile.h"

namespace {

// A source ID has two halves: the low 16 bits count sources and the high 16 bits come from the
// starter's ID. Counter 3 under starter 0x12340000 gives 0x12340003.
constexpr int kSourceCounterMask = 0xFFFF;
constexpr int kStarterIDMask = ~0xFFFF;
constexpr int kDaysPerWeek = 7;
constexpr int kCertificateKeyBits = 2048;  // OpenSSL 3 refuses smaller keys by default
constexpr int kCertificateSerial = 0;
constexpr int kCertificateDays = 9125;
constexpr const char* kIndexConfigFileName = "Config";
constexpr const char* kIndexConfigRoot = "Config";
// XML names are case-sensitive, so each spelling needs its own search; the first one found wins.
constexpr const char* kIndexStateNames[] = {"IndexState", "indexState", "Indexstate"};
constexpr const char* kRootName = "Settings";
constexpr const char* kTemporarySuffix = ".tmp";

// ---------------------------------------------------------------------------
// Settings trees. Keys are looked up among the direct children of their
// element only: a user's or a source's Name must never be taken for (or
// deleted as) the root's Name.

mxml_node_t* Child(mxml_node_t* parent, const char* name)
{
    // A null parent gives null, so the result of one look-up can be passed to the next without a
    // test.
    return parent ? mxmlFindElement(parent, parent, name, nullptr, nullptr, MXML_DESCEND_FIRST) : nullptr;
}

// Child finds the first element of a name and this one finds the next sibling of the same name;
// together they walk a list and pass over anything else in it.
mxml_node_t* NextTwin(mxml_node_t* element)
{
    const char* name = mxmlGetElement(element);
    for (mxml_node_t* node = mxmlGetNextSibling(element); node; node = mxmlGetNextSibling(node))
        if (mxmlGetType(node) == MXML_ELEMENT && strcmp(mxmlGetElement(node), name) == 0)
            return node;
    return nullptr;
}

// The text of the child element of that name (of the element itself when
// name is null); false when there is none or it holds elements.
bool ReadText(mxml_node_t* parent, const char* name, std::string& text)
{
    mxml_node_t* element = name ? Child(parent, name) : parent;
    if (!element)
        return false;
    // Collected aside, so that text stays unchanged when an element turns up later. An element
    // without any content counts as found and gives an empty text.
    std::string value;
    for (mxml_node_t* node = mxmlGetFirstChild(element); node; node = mxmlGetNextSibling(node)) {
        if (mxmlGetType(node) == MXML_OPAQUE) {
            value += mxmlGetOpaque(node);
        } else if (mxmlGetType(node) == MXML_TEXT) {
            // A text node holds one word and a flag for whitespace before it. The words "My" and
            // "Disk", the second one flagged, give "My Disk"; whitespace before the first word is
            // dropped.
            int whitespace = 0;
            const char* word = mxmlGetText(node, &whitespace);
            if (whitespace && !value.empty())
                value += ' ';
            value += word ? word : "";
        } else {
            return false;  // holds elements, not text
        }
    }
    text = std::move(value);
    return true;
}

// The value of that child's text as convert makes it; false (the value
// kept) when there is no such text.
template <class Value, class Convert>
bool ReadValue(mxml_node_t* parent, const char* name, Value& value, Convert convert)
{
    std::string text;
    if (!ReadText(parent, name, text))
        return false;
    value = convert(text);
    return true;
}

bool ReadString(mxml_node_t* parent, const char* name, std::string& value)
{
    // The UTF-8 check comes after the unescaping, so that it sees the final bytes.
    return ReadValue(parent, name, value, [](std::string& text) {
        XMLHelper::UnescapeLowAscii(text);
        return ValidUTF8(text);
    });
}

// Digits are read up to the first other character: "12abc" gives 12, and text without a leading
// number gives 0. Both count as read and replace the value; a missing element keeps it.
bool ReadInt(mxml_node_t* parent, const char* name, int& value)
{
    return ReadValue(parent, name, value,
                     [](const std::string& text) { return static_cast<int>(strtol(text.c_str(), nullptr, 10)); });
}

// Exactly "true" and "1" mean true. Any other text sets false, while a missing element leaves the
// default.
bool ReadBool(mxml_node_t* parent, const char* name, bool& value)
{
    return ReadValue(parent, name, value, [](const std::string& text) { return text == "true" || text == "1"; });
}

void DeleteChild(mxml_node_t* parent, const char* name)
{
    if (mxml_node_t* element = Child(parent, name))
        mxmlDelete(element);
}

mxml_node_t* AddText(mxml_node_t* parent, const char* name, const std::string& text)
{
    // The failure is thrown instead of returned, so the writers need no test after each key;
    // WriteStarterSettingsToXML catches it and returns false.
    mxml_node_t* element = mxmlNewElement(parent, name);
    if (!element || !mxmlNewOpaque(element, text.c_str()))
        throw std::bad_alloc();
    return element;
}

void AddString(mxml_node_t* parent, const char* name, const std::string& value)
{
    // The file must stay readable: only UTF-8 goes in.
    std::string escaped;
    XMLHelper::EscapeLowAscii(ValidUTF8(value).c_str(), escaped);
    AddText(parent, name, escaped);
}

void AddInt(mxml_node_t* parent, const char* name, int value)
{
    AddText(parent, name, std::to_string(value));
}

void AddBool(mxml_node_t* parent, const char* name, bool value)
{
    AddText(parent, name, value ? "true" : "false");
}

// Replaces a root key: the first child of that name goes, a new one is
// appended (or none, for a conditional key whose value is 0).
void ReplaceString(mxml_node_t* root, const char* name, const std::string& value)
{
    DeleteChild(root, name);
    AddString(root, name, value);
}

void ReplaceInt(mxml_node_t* root, const char* name, int value, bool conditional = false)
{
    // The old key goes before the value is tested, so a zero clears it: a StarterPID left by an
    // earlier run disappears when 0 is written.
    DeleteChild(root, name);
    if (!conditional || value != 0)
        AddInt(root, name, value);
}

void ReplaceBool(mxml_node_t* root, const char* name, bool value)
{
    DeleteChild(root, name);
    AddBool(root, name, value);
}

// An empty path, a file at that path and an exception from the file layer all count as no folder.
bool FolderExists(const std::string& path)
{
    try {
        CFileSpec folder(path, false);
        return !path.empty() && folder.Exist() && folder.IsFolder(true);
    } catch (...) {
        return false;
    }
}

// The update dates of an index from its configuration file: the element
// IndexState (or its variant spellings) anywhere under the root Config.
bool ReadIndexUpdateDates(const std::string& indexPath, std::int64_t& start, std::int64_t& stop)
{
    if (indexPath.empty())
        return false;
    std::string text;
    if (ReadSettingsFile(CFileSpec(CFileSpec(indexPath, false), kIndexConfigFileName, false), text) !=
        SettingsFileRead::kRead)
        return false;
    mxml_node_t* root = LoadSettingsTree(text, kIndexConfigRoot);
    if (!root)
        return false;
    bool found = false;
    for (const char* name : kIndexStateNames) {
        // Unlike Child, this searches the whole tree below the root.
        mxml_node_t* state = mxmlFindElement(root, root, name, nullptr, nullptr, MXML_DESCEND);
        if (!state)
            continue;
        // True means that the state element exists, not that it has dates: a date that is not read
        // stays 0. When the result is false, start and stop are left as the caller set them.
        found = true;
        start = 0;
        stop = 0;
        XMLHelper::GetDateTime(state, "LastUpdateStartDate", start);
        XMLHelper::GetDateTime(state, "LastUpdateStopDate", stop);
        break;
    }
    mxmlDelete(root);
    return found;
}

// Adds a separator only when one is needed: "/a" and "/a/" with "b" both give "/a/b". An empty
// folder gives the bare name, not a path from the root.
std::string JoinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty() || folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction, clock

StarterSettings::StarterSettings()
    : mStarterID(static_cast<int>(CRandomServices::GetRandomServices()->Random()) & kStarterIDMask)
{
}

// A clock set in mClock takes the place of the system time, and with it the base of the schedule
// calculations.
std::int64_t StarterSettings::Now() const
{
    return mClock ? mClock() : CDateTimeServices::GetDateTimeServices()->GetCurrentTime();
}

// ---------------------------------------------------------------------------
// Look-ups and queries

namespace {

// The first item whose field holds that value, or null.
template <class Item, class Field, class Value>
Item* FindFirst(std::vector<Item>& items, Field Item::*field, const Value& value)
{
    // The result points into the vector, so it must not be kept across anything that adds sources
    // or users or reads the settings again. With duplicates, the first item in list order is
    // found.
    const auto found =
        std::find_if(items.begin(), items.end(), [&](const Item& item) { return item.*field == value; });
    return found == items.end() ? nullptr : &*found;
}

}  // namespace

// Paths are compared as plain strings: "/a" and "/a/" are two different sources here.
StarterSettings::Source* StarterSettings::SearchSourceWithPath(const std::string& path)
{
    return FindFirst(mSources, &Source::mPath, path);
}

StarterSettings::Source* StarterSettings::SearchSourceWithID(int id)
{
    return FindFirst(mSources, &Source::mID, id);
}

StarterSettings::User* StarterSettings::SearchUserWithName(const std::string& name)
{
    return FindFirst(mUsers, &User::mName, name);
}

StarterSettings::User* StarterSettings::SearchUserWithUID(int uid)
{
    return FindFirst(mUsers, &User::mUID, uid);
}

bool StarterSettings::HasUsersDefined() const
{
    return !mUsers.empty();
}

bool StarterSettings::HasAdminUsersDefined() const
{
    return std::any_of(mUsers.begin(), mUsers.end(), [](const User& u) { return u.mAdmin; });
}

// Looks at the UIDs listed in the source, without checking that a user with such a UID still
// exists.
bool StarterSettings::HasUsersDefinedForSource(const std::string& path)
{
    const Source* source = SearchSourceWithPath(path);
    return source && !source->mUserUIDs.empty();
}

bool StarterSettings::HasAnonymousLoginForSource(const std::string& path)
{
    const Source* source = SearchSourceWithPath(path);
    return source && source->mAnonymousLogin;
}

bool StarterSettings::HasAnonymousLoginForAnySource() const
{
    return std::any_of(mSources.begin(), mSources.end(), [](const Source& s) { return s.mAnonymousLogin; });
}

bool StarterSettings::HasBackgroundSource() const
{
    return std::any_of(mSources.begin(), mSources.end(), [](const Source& s) { return s.mRunInBackground; });
}

bool StarterSettings::AllowsRemoteConnectionForAnySourceOrForStarter() const
{
    // A remote administrator must be able to reach the starter even when no source accepts remote
    // connections. RemoteAdmin without Admin does not count.
    return std::any_of(mSources.begin(), mSources.end(), [](const Source& s) { return s.mAllowRemoteConnection; }) ||
           std::any_of(mUsers.begin(), mUsers.end(), [](const User& u) { return u.mAdmin && u.mRemoteAdmin; });
}

bool StarterSettings::AllowsRemoteConnectionForSource(int id)
{
    const Source* source = SearchSourceWithID(id);
    // An unknown ID is refused before the administrators are looked at, so a remote administrator
    // does not make it reachable.
    if (!source)
        return false;
    return source->mAllowRemoteConnection ||
           std::any_of(mUsers.begin(), mUsers.end(), [](const User& u) { return u.mAdmin && u.mRemoteAdmin; });
}

// Links the user to the source by UID, so renaming a user keeps the access: a source listing 3 and
// 5 admits the user with UID 5. Administrator rights play no part here; VerifyLoginForSource adds
// them.
bool StarterSettings::UserAllowedForSource(const std::string& userName, const std::string& path)
{
    const Source* source = SearchSourceWithPath(path);
    const User* user = SearchUserWithName(userName);
    if (!source || !user || !source->mAllowRemoteConnection)
        return false;
    return std::find(source->mUserUIDs.begin(), source->mUserUIDs.end(), user->mUID) != source->mUserUIDs.end();
}

// ---------------------------------------------------------------------------
// Logins

std::string StarterSettings::HashPassword(const std::string& password, const std::string& salt)
{
    std::string hash;
    // The salt follows the password. Stored hashes depend on this order, so changing it would make
    // them all fail to match.
    CSSLConnection::CryptographicHash(password + salt, hash);
    return hash;
}

// Uses the salt held at the time of the call, so ReadRootKeys has to load PasswordSalt before
// ReadUsers and ReadSources hash a plain password.
std::string StarterSettings::HashPassword(const std::string& password) const
{
    return HashPassword(password, mPasswordSalt);
}

std::string StarterSettings::ExpectedResponse(const std::string& hash, const std::string& challenge)
{
    // Without a challenge the stored hash itself is the expected answer; with one, it is the hash
    // of stored hash and challenge joined in that order. An empty stored hash stays empty, and
    // callers must decide what that means.
    if (hash.empty() || challenge.empty())
        return hash;
    std::string response;
    CSSLConnection::CryptographicHash(hash + challenge, response);
    return response;
}

void StarterSettings::AuthenticateUserAndPassword(const std::string& userName, const std::string& response,
                                                  const std::string& challenge, bool localConnection,
                                                  bool& authenticated, bool& administrator)
{
    authenticated = false;
    administrator = false;
    for (const auto& user : mUsers) {
        // A user without a password never logs in (an empty answer would match).
        if (user.mName != userName || user.mPasswordHash.empty())
            continue;
        // A mismatch moves on instead of ending the search, so when two users share a name, either
        // one's password is accepted, with that user's own rights.
        if (ExpectedResponse(user.mPasswordHash, challenge) != response)
            continue;
        authenticated = true;
        // Admin alone counts on a local connection. From elsewhere RemoteAdmin is needed too;
        // without it the login succeeds with administrator false.
        administrator = user.mAdmin && (user.mRemoteAdmin || localConnection);
        return;
    }
}

bool StarterSettings::VerifyAnonymousPasswordForSource(const std::string& response, const std::string& challenge,
                                                       const std::string& path)
{
    const Source* source = SearchSourceWithPath(path);
    // Anonymous login must be switched on before the response is compared. A source with an empty
    // anonymous hash expects an empty response.
    return source && source->mAnonymousLogin &&
           ExpectedResponse(source->mAnonymousPasswordHash, challenge) == response;
}

bool StarterSettings::VerifyAnonymousPasswordForAnySource(const std::string& response, const std::string& challenge)
{
    return std::any_of(mSources.begin(), mSources.end(), [&](const Source& s) {
        return s.mAnonymousLogin && ExpectedResponse(s.mAnonymousPasswordHash, challenge) == response;
    });
}

// Reports three separate results: authenticated says that the credentials matched, administrator
// that the user has those rights on this connection, and allowed that the requested access is
// granted. A local key is tried first, then a named user or an anonymous login, for one source or,
// with an empty path, for the starter as a whole.
void StarterSettings::VerifyLoginForSource(const std::string& userName, const std::string& response,
                                           const std::string& challenge, const std::string& givenLocalKey,
                                           const std::string& localLoginKey, const std::string& path,
                                           bool localConnection, bool administratorRequested, bool& authenticated,
                                           bool& administrator, bool& allowed)
{
    authenticated = false;
    administrator = false;
    allowed = false;
    // The test for an empty key matters: without it, a caller giving no key would match a starter
    // that has none set.
    if (localConnection && !localLoginKey.empty() && givenLocalKey == localLoginKey) {
        authenticated = administrator = allowed = true;
        return;
    }
    if (!path.empty()) {
        if (!userName.empty()) {
            AuthenticateUserAndPassword(userName, response, challenge, localConnection, authenticated,
                                        administrator);
            // Administrator rights open a source only when they were asked for. Otherwise an
            // administrator is checked like other users and must be listed in a source that allows
            // remote connections.
            allowed = authenticated &&
                      ((administratorRequested && administrator) || UserAllowedForSource(userName, path));
        } else {
            authenticated = allowed = VerifyAnonymousPasswordForSource(response, challenge, path);
        }
        return;
    }
    // With no path there is no list of users to consult, so each authenticated user is allowed,
    // and an anonymous login passes when one of the anonymous sources accepts the response.
    if (!userName.empty()) {
        AuthenticateUserAndPassword(userName, response, challenge, localConnection, authenticated, administrator);
        allowed = authenticated;
    } else {
        authenticated = allowed = VerifyAnonymousPasswordForAnySource(response, challenge);
    }
}

// ---------------------------------------------------------------------------
// Schedules

bool StarterSettings::SourceScheduleValid(const Source& source) const
{
    // mScheduledDay has three meanings: 0 to 6 is a weekday counted from Sunday as in std::tm, -1
    // is every day, and -2 or less is an interval after the last update. Intervals do not use the
    // hour and minute, so those are not checked for them.
    if (source.mScheduledDay <= -2)
        return true;
    return source.mScheduledDay < kDaysPerWeek && source.mScheduledHour >= 0 && source.mScheduledHour < 24 &&
           source.mScheduledMinute >= 0 && source.mScheduledMinute < 60;
}

std::int64_t StarterSettings::LastUpdateBasedSchedule(const Source& source, bool justStarted,
                                                      std::int64_t now) const
{
    std::int64_t start = 0;
    std::int64_t stop = 0;
    // Without a readable index configuration there is no last update to count from, and 0 means no
    // next time.
    if (!ReadIndexUpdateDates(source.mPath, start, stop))
        return 0;
    // Stands in for the start date in the file, which may still be that of an earlier update. The
    // base below is then now, unless the stop date is not before it.
    if (justStarted)
        start = now;
    // Widened before the sign changes, because negating the lowest int would overflow. A day value
    // of -90 gives 90 * 60 = 5400.
    const std::int64_t interval = -static_cast<std::int64_t>(source.mScheduledDay) * 60;
    // A start later than the stop means an update that has not finished, so the interval counts
    // from now. With start 1000, stop 1200 and day -10 the result is 1200 + 600 = 1800; with stop
    // 900 it would be now + 600.
    const std::int64_t base = (start != 0 && start > stop) ? now : stop;
    return base + interval;
}

void StarterSettings::CalculateSourceSchedule(Source& source, bool justStarted)
{
    // Cleared first, so that each early return leaves no time from an older schedule.
    source.mNextUpdateTime = 0;
    // Out-of-range days, hours and minutes (from a file or a client) give no schedule.
    if (!source.mScheduledUpdate || !SourceScheduleValid(source))
        return;
    const std::int64_t now = Now();
    if (source.mScheduledDay <= -2) {
        source.mNextUpdateTime = LastUpdateBasedSchedule(source, justStarted, now);
        return;
    }
    std::tm local{};
    CDateTimeServices::GetDateTimeServices()->ConvertToTMLocal(now, local);
    const int scheduled = source.mScheduledHour * 3600 + source.mScheduledMinute * 60;
    const int current = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    // A time that has passed today, or is exactly now, moves to tomorrow; otherwise the same
    // update would be due again at once.
    int days = scheduled <= current ? 1 : 0;
    if (source.mScheduledDay >= 0) {
        // Counts on from the first possible day to the wanted weekday. On Wednesday (3) at 15:00,
        // Monday (1) at 14:00 gives days 1, weekday 4 and (1 - 4 + 7) % 7 = 4 more, 5 in all.
        // Wednesday at 14:00 gives 1 + 6 = 7, a week later.
        const int weekday = (local.tm_wday + days) % kDaysPerWeek;
        days += (source.mScheduledDay - weekday + kDaysPerWeek) % kDaysPerWeek;
    }
    std::tm target = local;
    // The day can run past the end of the month, such as 30 + 5 = 35, so this relies on the
    // conversion carrying it over as mktime does.
    target.tm_mday += days;
    target.tm_hour = source.mScheduledHour;
    target.tm_min = source.mScheduledMinute;
    target.tm_sec = 0;
    // Lets the conversion work out daylight saving for the target day; the flag copied from today
    // could be wrong when the clocks change in between.
    target.tm_isdst = -1;
    source.mNextUpdateTime = CDateTimeServices::GetDateTimeServices()->ConvertFromTMLocal(&target);
}

void StarterSettings::CalculateAllSchedules()
{
    for (auto& source : mSources)
        CalculateSourceSchedule(source, false);
}

bool StarterSettings::GetNextSourceSchedule(std::int64_t& time) const
{
    bool found = false;
    for (const auto& source : mSources) {
        if (!source.mScheduledUpdate)
            continue;
        // Testing found first means that the caller's initial value is not compared, so time needs
        // no setting beforehand. It stays unchanged when no source has scheduled updates.
        if (!found || source.mNextUpdateTime < time)
            time = source.mNextUpdateTime;
        found = true;
    }
    return found;
}

// ---------------------------------------------------------------------------
// Sources

int StarterSettings::NewSourceID()
{
    // Raised before use, so a counter of 6 gives 7, and 0 is not handed out from a fresh counter.
    // With starter 0x12340000 the ID is 0x12340007.
    ++mHighestSrcID;
    return mHighestSrcID | mStarterID;
}

void StarterSettings::AddDefaultSource()
{
    Source source;
    source.mID = NewSourceID();
    // Needs mWimbrelFolder, which GetSettingsSpec fills when it is empty; with no folder the path
    // would be the bare index name.
    source.mPath = JoinPath(mWimbrelFolder, kDefaultIndexName);
    mSources.push_back(source);
}

// ---------------------------------------------------------------------------
// TLS

void StarterSettings::SetUpTLS(bool createCertificate)
{
    // Both flags describe this call alone, so the results of an earlier set-up are cleared first.
    // The call then works in two steps, creating files if asked and loading whatever the paths
    // name, and a failure in the first still lets the second run.
    mTLSReady = false;
    mTLSConfigurationError = false;
    try {
        if (createCertificate) {
            const bool bothEmpty = mTLSCertificate.empty() && mTLSPrivateKey.empty();
            // Files are made again only when both paths contain the starter's own file names and
            // at least one file cannot be read. A certificate configured under another name is
            // left alone even when it is missing.
            const bool ownFilesBroken =
                (!CheckFileExistsAndReadable(mTLSCertificate) || !CheckFileExistsAndReadable(mTLSPrivateKey)) &&
                mTLSCertificate.find(kCertificateFileName) != std::string::npos &&
                mTLSPrivateKey.find(kPrivateKeyFileName) != std::string::npos;
            if ((bothEmpty || ownFilesBroken) && FolderExists(mWimbrelFolder)) {
                // The paths are set before the files are made, so a failed creation leaves paths
                // that cannot be loaded, and this surfaces as a configuration error.
                mTLSCertificate = JoinPath(mWimbrelFolder, kCertificateFileName);
                mTLSPrivateKey = JoinPath(mWimbrelFolder, kPrivateKeyFileName);
                CSSLConnection::CreateSelfSignedCertificate(kCertificateKeyBits, kCertificateSerial, kCertificateDays,
                                                            mTLSCertificate.c_str(), mTLSPrivateKey.c_str());
            }
        }
    } catch (...) {
        // Shows as the configuration error below.
    }
    try {
        if (!mTLSCertificate.empty() && !mTLSPrivateKey.empty() && CheckFileExistsAndReadable(mTLSCertificate) &&
            CheckFileExistsAndReadable(mTLSPrivateKey)) {
            CSSLConnection::InitialiseSSLContext(mTLSCertificate.c_str(), mTLSPrivateKey.c_str());
            mTLSReady = true;
        }
    } catch (...) {
        mTLSReady = false;
    }
    // Having neither path is a valid set-up without TLS. One path without the other, an unreadable
    // file or a context that fails to load is an error.
    if ((!mTLSCertificate.empty() || !mTLSPrivateKey.empty()) && !mTLSReady)
        mTLSConfigurationError = true;
}

// ---------------------------------------------------------------------------
// The file

bool StarterSettings::CheckFileExistsAndReadable(const std::string& path)
{
    if (path.empty())
        return false;
    try {
        // Opening the file is the real test, because a file can exist without this process having
        // the right to read it.
        CFile file(CFileSpec(path, false));
        file.Open(CBasicFile::kReadPrivileges);
        file.Close();
        return true;
    } catch (...) {
        return false;
    }
}

// Besides naming the file, this creates a missing settings folder, resolves an alias in its place
// and may set mWimbrelFolder. The result only tells whether the file exists; the spec is filled in
// either case.
bool StarterSettings::GetSettingsSpec(bool server, bool temporary, CFileSpec& spec)
{
    CFileSpec folder(CBasicFileSpec::kStdLibrary, server ? kServerFolderName : kPersonalFolderName, false);
    try {
        if (!folder.Exist())
            CFolder(folder).Create();
        else if (folder.IsAlias())
            folder.ResolveAlias();
    } catch (...) {
        // The file below then does not exist and cannot be written.
    }
    // A folder that is already set is kept. As the read path comes through here before parsing, a
    // folder filled in here takes precedence over the WimbrelFolder key in the file.
    if (mWimbrelFolder.empty())
        folder.GetFullPath8bit(&mWimbrelFolder);
    if (temporary)
        spec = CFileSpec(folder, std::string(kSettingsFileName) + kTemporarySuffix, true);
    else
        spec = CFileSpec(folder, kSettingsFileName, false);
    return spec.Exist();
}

bool StarterSettings::ReadStarterSettings(bool server, bool setUpTLS, bool createCertificate)
{
    CFileSpec spec;
    GetSettingsSpec(server, false, spec);
    std::string text;
    SettingsFileRead read = ReadSettingsFile(spec, text);
    // A missing file is a normal first start and counts as success; a file that exists but cannot
    // be read does not.
    bool ok = read != SettingsFileRead::kFailed;
    if (read == SettingsFileRead::kRead) {
        mxml_node_t* root = LoadSettingsTree(text, kRootName);
        ok = root && ReadStarterSettingsFromXML(root, false, setUpTLS, createCertificate);
        if (root)
            mxmlDelete(root);
    } else if (read == SettingsFileRead::kMissing && setUpTLS) {
        // A first start has no file, yet its TLS is set up all the same.
        SetUpTLS(createCertificate);
    }
    // Set after the parse, because a successful one replaces the members of this object.
    // WriteStarterSettings looks at it before it touches a readable file.
    mReadFailed = !ok;
    // Comes after the result is stored, so the model has a source to work with even when the read
    // failed.
    if (mSources.empty())
        AddDefaultSource();
    return ok;
}

bool StarterSettings::ReadStarterSettingsFromXML(mxml_node_t* root, bool keepRunningPorts, bool setUpTLS,
                                                 bool createCertificate)
{
    if (!root)
        return false;
    try {
        // Filled aside and taken over whole: a failure changes nothing.
        StarterSettings next(*this);
        // The order counts: the root keys bring the salt, the settings version, the starter ID and
        // the source counter that the users and sources below are read with.
        next.ReadRootKeys(root);
        next.ReadUsers(root);
        // The current model is handed in as the previous one, so that sources can keep their
        // running ports by ID.
        next.ReadSources(root, *this, keepRunningPorts);
        int highest = 0;
        if (ReadInt(root, "HighestSrcID", highest))
            next.mHighestSrcID = std::max(next.mHighestSrcID, highest);
        if (setUpTLS)
            next.SetUpTLS(createCertificate);
        *this = std::move(next);
    } catch (...) {
        return false;
    }
    // Next update times are not stored in the file, so they are worked out anew for the sources
    // just read.
    CalculateAllSchedules();
    return true;
}

void StarterSettings::ReadRootKeys(mxml_node_t* root)
{
    // The starter's port range and the version go back to defaults first, so a file without these
    // keys does not inherit them from the current model. The other keys keep their current values
    // when missing.
    mStarterPortRangeFirst = mStarterPortRangeLast = kDefaultStarterPort;
    mSettingsVersion = 0;
    ReadInt(root, "StarterSettingsVersion", mSettingsVersion);
    if (mWimbrelFolder.empty())
        ReadString(root, "WimbrelFolder", mWimbrelFolder);
    ReadString(root, "Name", mName);
    ReadInt(root, "LastUserUID", mLastUserUID);
    ReadInt(root, "StarterPID", mStarterPID);
    ReadBool(root, "DaemonMode", mDaemonMode);
    ReadBool(root, "DisableLaunchAtStartup", mDisableLaunchAtStartup);
    // The single port sets both ends and the range keys then override it, so they must be read
    // later. A fixed port of 5000 with only a last port of 5010 gives 5000 to 5010.
    int fixedPort = 0;
    if (ReadInt(root, "StarterFixedPort", fixedPort))
        mStarterPortRangeFirst = mStarterPortRangeLast = fixedPort;
    ReadInt(root, "StarterPortRangeFirst", mStarterPortRangeFirst);
    ReadInt(root, "StarterPortRangeLast", mStarterPortRangeLast);
    ReadInt(root, "StarterCurrentPort", mStarterCurrentPort);
    ReadInt(root, "IndexerPortRangeFirst", mIndexerPortRangeFirst);
    ReadInt(root, "IndexerPortRangeLast", mIndexerPortRangeLast);
    ReadInt(root, "ErrorCode", mErrorCode);
    // The counter only rises: a lower value would hand out source IDs twice.
    int highest = 0;
    if (ReadInt(root, "HighestSrcID", highest))
        mHighestSrcID = std::max(mHighestSrcID, highest);
    // Replaces the random ID given at construction, so that IDs made later share their high half
    // with those already in the file.
    ReadInt(root, "StarterID", mStarterID);
    ReadString(root, "TLSCertificate", mTLSCertificate);
    ReadString(root, "TLSPrivateKey", mTLSPrivateKey);
    ReadString(root, "PasswordSalt", mPasswordSalt);
}

void StarterSettings::ReadUsers(mxml_node_t* root)
{
    mxml_node_t* users = Child(root, "Users");
    // No Users element keeps the present users, whereas an empty one clears the list.
    if (!users)
        return;
    std::vector<User> list;
    for (mxml_node_t* element = Child(users, "User"); element; element = NextTwin(element)) {
        User user;
        ReadInt(element, "UID", user.mUID);
        ReadString(element, "Name", user.mName);
        // A plain Password is hashed only when there is no PasswordHash element. An empty
        // PasswordHash counts as present, so the plain one is then not consulted.
        if (!ReadString(element, "PasswordHash", user.mPasswordHash)) {
            std::string password;
            if (ReadString(element, "Password", password) && !password.empty())
                user.mPasswordHash = HashPassword(password);
        }
        ReadBool(element, "Admin", user.mAdmin);
        ReadBool(element, "RemoteAdmin", user.mRemoteAdmin);
        list.push_back(std::move(user));
    }
    // The list is swapped in complete, so an exception halfway leaves the old users in place.
    mUsers = std::move(list);
}

void StarterSettings::ReadSources(mxml_node_t* root, const StarterSettings& previous, bool keepRunningPorts)
{
    mxml_node_t* sources = Child(root, "Sources");
    if (!sources)
        return;
    std::vector<Source> list;
    for (mxml_node_t* element = Child(sources, "Source"); element; element = NextTwin(element)) {
        Source source;
        // A source without an ID gets a fresh one from the counter, which already includes
        // HighestSrcID from the root.
        if (!ReadInt(element, "ID", source.mID))
            source.mID = NewSourceID();
        // Lifts the counter to the low half of each ID in use: 0x12340009 raises it to at least 9,
        // so that the next new source gets 10 or more.
        mHighestSrcID = std::max(mHighestSrcID, source.mID & kSourceCounterMask);
        ReadInt(element, "Kind", source.mKind);
        ReadString(element, "Name", source.mName);
        ReadString(element, "Host", source.mHost);
        ReadInt(element, "Port", source.mPort);
        ReadString(element, "Path", source.mPath);
        if (mxml_node_t* uids = Child(element, "UserUIDs")) {
            for (mxml_node_t* uid = Child(uids, "UID"); uid; uid = NextTwin(uid)) {
                int value = 0;
                // The null name reads the text of the UID element itself instead of a child's.
                ReadInt(uid, nullptr, value);
                source.mUserUIDs.push_back(value);
            }
        }
        ReadBool(element, "AnonymousLogin", source.mAnonymousLogin);
        if (!ReadString(element, "AnonymousPasswordHash", source.mAnonymousPasswordHash)) {
            std::string password;
            if (ReadString(element, "AnonymousPassword", password) && !password.empty())
                source.mAnonymousPasswordHash = HashPassword(password);
        }
        ReadBool(element, "AllowRemoteConnection", source.mAllowRemoteConnection);
        ReadString(element, "SharedRoot", source.mSharedRoot);
        ReadString(element, "SharedVolumeName", source.mSharedVolumeName);
        ReadString(element, "SharedVolumeURL", source.mSharedVolumeURL);
        // In a file below version 1 this key is ignored even when present, and the source keeps
        // its default.
        if (mSettingsVersion >= 1)
            ReadBool(element, "RunInBackground", source.mRunInBackground);
        ReadBool(element, "ScheduledUpdate", source.mScheduledUpdate);
        ReadInt(element, "ScheduledDay", source.mScheduledDay);
        ReadInt(element, "ScheduledHour", source.mScheduledHour);
        ReadInt(element, "ScheduledMinute", source.mScheduledMinute);
        // A source that is already known keeps the port from the current model, matched by ID,
        // instead of the one in the file. New sources take the file's port.
        if (keepRunningPorts) {
            for (const auto& known : previous.mSources)
                if (known.mID == source.mID)
                    source.mPort = known.mPort;
        }
        list.push_back(std::move(source));
    }
    mSources = std::move(list);
}

bool StarterSettings::WriteStarterSettingsToXML(bool asRunningStarter, mxml_node_t** root)
{
    if (!root)
        return false;
    bool created = false;
    try {
        // A tree passed in is edited in place, which preserves root keys that this code does not
        // know. With a null pointer a new root is made and handed to the caller.
        if (*root) {
            XMLHelper::CleanupWhiteSpace(*root);
        } else {
            *root = mxmlNewElement(MXML_NO_PARENT, kRootName);
            if (!*root)
                return false;
            created = true;
        }
        WriteRootKeys(*root, asRunningStarter);
        return true;
    } catch (...) {
        // Only a root created here is deleted. A caller's tree stays the caller's to free, though
        // some of its keys may already be replaced.
        if (created) {
            mxmlDelete(*root);
            *root = nullptr;
        }
        return false;
    }
}

void StarterSettings::WriteRootKeys(mxml_node_t* root, bool asRunningStarter)
{
    // Changes the model as well as the tree. Outside a running starter both values become 0, and
    // the conditional writes below then remove their keys.
    if (asRunningStarter) {
        mStarterPID = GetProcessServices()->GetCurrentProcess();
    } else {
        mStarterPID = 0;
        mStarterCurrentPort = 0;
    }
    ReplaceInt(root, "StarterSettingsVersion", kSettingsVersion);
    ReplaceInt(root, "StarterID", mStarterID);
    ReplaceString(root, "WimbrelFolder", mWimbrelFolder);
    ReplaceString(root, "Name", mName);
    ReplaceInt(root, "StarterPID", mStarterPID, true);
    ReplaceBool(root, "DaemonMode", mDaemonMode);
    ReplaceBool(root, "DisableLaunchAtStartup", mDisableLaunchAtStartup);
    // Repeats the first port of the range. On reading, the two range keys that follow override it,
    // so a range survives a write and a read.
    ReplaceInt(root, "StarterFixedPort", mStarterPortRangeFirst, true);
    ReplaceInt(root, "StarterPortRangeFirst", mStarterPortRangeFirst);
    ReplaceInt(root, "StarterPortRangeLast", mStarterPortRangeLast);
    ReplaceInt(root, "StarterCurrentPort", mStarterCurrentPort, true);
    ReplaceInt(root, "IndexerPortRangeFirst", mIndexerPortRangeFirst);
    ReplaceInt(root, "IndexerPortRangeLast", mIndexerPortRangeLast);
    ReplaceInt(root, "ErrorCode", mErrorCode, true);
    ReplaceString(root, "TLSCertificate", mTLSCertificate);
    ReplaceString(root, "TLSPrivateKey", mTLSPrivateKey);
    ReplaceInt(root, "LastUserUID", mLastUserUID);
    // Written only when it is not the built-in salt, so that files stay as they were.
    DeleteChild(root, "PasswordSalt");
    if (mPasswordSalt != kDefaultPasswordSalt)
        AddString(root, "PasswordSalt", mPasswordSalt);

    // The list is built anew from the model, so a removed user disappears, and so does anything
    // else that stood inside the old element.
    DeleteChild(root, "Users");
    mxml_node_t* users = mxmlNewElement(root, "Users");
    for (const auto& user : mUsers) {
        mxml_node_t* element = mxmlNewElement(users, "User");
        AddInt(element, "UID", user.mUID);
        AddString(element, "Name", user.mName);
        // Only the hash is written. A plain password taken from the file is therefore gone from it
        // after the next save.
        AddString(element, "PasswordHash", user.mPasswordHash);
        if (user.mAdmin)
            AddBool(element, "Admin", true);
        if (user.mRemoteAdmin)
            AddBool(element, "RemoteAdmin", true);
    }

    // Rebuilt from the model like the users, after the old element is gone; otherwise Child would
    // find the old list first on the next read.
    DeleteChild(root, "Sources");
    mxml_node_t* sources = mxmlNewElement(root, "Sources");
    for (const auto& source : mSources) {
        mxml_node_t* element = mxmlNewElement(sources, "Source");
        AddInt(element, "ID", source.mID);
        AddInt(element, "Kind", source.mKind);
        AddString(element, "Name", source.mName);
        AddString(element, "Host", source.mHost);
        AddInt(element, "Port", source.mPort);
        AddString(element, "Path", source.mPath);
        mxml_node_t* uids = mxmlNewElement(element, "UserUIDs");
        for (int uid : source.mUserUIDs)
            AddInt(uids, "UID", uid);
        AddBool(element, "AnonymousLogin", source.mAnonymousLogin);
        AddString(element, "AnonymousPasswordHash", source.mAnonymousPasswordHash);
        AddBool(element, "AllowRemoteConnection", source.mAllowRemoteConnection);
        AddString(element, "SharedRoot", source.mSharedRoot);
        AddString(element, "SharedVolumeName", source.mSharedVolumeName);
        AddString(element, "SharedVolumeURL", source.mSharedVolumeURL);
        AddBool(element, "RunInBackground", source.mRunInBackground);
        AddBool(element, "ScheduledUpdate", source.mScheduledUpdate);
        AddInt(element, "ScheduledDay", source.mScheduledDay);
        AddInt(element, "ScheduledHour", source.mScheduledHour);
        AddInt(element, "ScheduledMinute", source.mScheduledMinute);
    }
    // Stored on its own because the remaining sources may have lower IDs: after source 9 is
    // deleted, a new one must still get 10.
    ReplaceInt(root, "HighestSrcID", mHighestSrcID);
}

bool StarterSettings::WriteStarterSettings(bool server, bool asRunningStarter)
{
    // Declared outside the try block so that the handler can free it.
    mxml_node_t* root = nullptr;
    try {
        CFileSpec spec;
        GetSettingsSpec(server, false, spec);
        // Held from the read to the write: the starter and the configuration
        // tool may both write the file.
        CFileSpec folder;
        spec.GetContainer(&folder);
        // The lock is not tested: where it cannot be held, as on Windows, the write goes ahead
        // without it. It lasts until the end of the try block, past the replacement of the file.
        const SettingsFolderLock lock(folder);
        std::string text;
        SettingsFileRead read = ReadSettingsFile(spec, text);
        if (read == SettingsFileRead::kFailed)
            return false;  // cannot even read it: leave it alone
        if (read == SettingsFileRead::kRead) {
            root = LoadSettingsTree(text, kRootName);
            if (root && mReadFailed) {
                // This model holds defaults from a failed read; the file reads well now.
                mxmlDelete(root);
                return false;
            }
            // A file that is not well-formed is moved aside before a new one is written. If that
            // fails, nothing is written and the damaged file stays where it is.
            if (!root && !KeepDamagedSettingsFileAside(spec))
                return false;
        }
        if (!WriteStarterSettingsToXML(asRunningStarter, &root))
            return false;
        mxml_node_t* document = XMLHelper::NewXML(root);
        // The tree now belongs to the document, which is deleted below; clearing the pointer keeps
        // the handler from freeing it a second time.
        root = nullptr;
        std::string saved;
        const bool ok = XMLHelper::SaveToString(document, saved);
        mxmlDelete(document);
        if (!ok)
            return false;
        // Passing the lock lets the writer clear away a temporary file left by a writer that was
        // killed.
        WriteSettingsFile(spec, saved, kPrivateFileMode, &lock);
        // The file now matches the model, so later writes need no longer be held back. On failure
        // the flag stays as it was.
        mReadFailed = false;
        return true;
    } catch (...) {
        if (root)
            mxmlDelete(root);
        return false;
    }
}

// ---------------------------------------------------------------------------
// Preferences

void ReadCFPref(const std::string& key, const std::string& applicationID, std::string& value)
{
    // The value ends up empty when the preference cannot be read, whatever it held before, so a
    // caller cannot tell a missing preference from an empty one.
    value.clear();
    CPreferences preferences(applicationID);
    if (preferences.GetString(key, value))
        value = ValidUTF8(value);
    else
        value.clear();
}
