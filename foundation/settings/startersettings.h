#pragma once
// StarterSettings: the model of a server's starter settings file, shared by
// the starter (its only regular writer), the indexer, the search client and
// the server configuration program. It reads and writes the file, finds users
// and sources, decides logins, computes scheduled updates and sets up TLS.
//
// The file, "Wimbrel Starter Settings.wbsstg" in the folder "Wimbrel Server"
// (or "Wimbrel" for a personal installation) of the library container, is
// UTF-8 XML: a declaration, then the root element Settings holding the root
// keys (StarterSettingsVersion, StarterID, WimbrelFolder, Name, StarterPID,
// DaemonMode, DisableLaunchAtStartup, StarterFixedPort, StarterPortRangeFirst,
// StarterPortRangeLast, StarterCurrentPort, IndexerPortRangeFirst,
// IndexerPortRangeLast, ErrorCode, TLSCertificate, TLSPrivateKey, LastUserUID,
// PasswordSalt, HighestSrcID), Users (one User per user) and Sources (one
// Source per source). Elements the model does not know are kept on rewrite.
// The file holds password hashes: it is written mode 0600, through a
// temporary file that then replaces it.
//
// Reading is all or nothing: a file that exists but cannot be read or parsed
// changes nothing in the model and makes ReadStarterSettings return false,
// and such a model never overwrites a file that reads well. A damaged file is
// kept aside under a ".damaged" name before it is replaced. Strings are
// written as valid UTF-8 (other bytes as '?') so the file always reads back.
//
// Not locked: each program holds its own copy and locks it as it needs.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <mxml.h>
class CFileSpec;

// The salt of stored password hashes, unless the settings name another.
inline constexpr const char* kDefaultPasswordSalt = "Davaru Harvest";

// The lock file beside the settings, which the starter serving them holds
// for its life.
inline constexpr char kStarterSettingsLockName[] = "Wimbrel Starter Settings.lock";

// The running starter's local login key: a private file in this user's
// runtime folder (launchfiles.h), named by the port the starter listens on,
// for this user's clients to log in to a starter they did not launch.
inline std::string RunningStarterKeyName(int port)
{
    return "WimbrelRunningStarterKey-" + std::to_string(port);
}

class StarterSettings {
public:
    struct User {
        int mUID = 0;
        std::string mName;
        std::string mPasswordHash;  // Base64 SHA-1 of password + salt; empty: no password
        bool mAdmin = false;
        bool mRemoteAdmin = false;
    };

    struct Source {
        int mID = 0;
        int mKind = 1;  // 1: an index
        std::string mName;
        std::string mHost;
        int mPort = 0;
        std::string mPath;  // UTF-8 full path of the index folder
        std::vector<int> mUserUIDs;
        bool mAnonymousLogin = false;
        std::string mAnonymousPasswordHash;
        bool mAllowRemoteConnection = false;
        std::string mSharedRoot;
        std::string mSharedVolumeName;
        std::string mSharedVolumeURL;
        bool mRunInBackground = false;
        bool mScheduledUpdate = false;
        // 0..6 weekly on that day (0 Sunday), -1 daily, n <= -2 every -n
        // minutes after the previous update ended; other values: no schedule.
        int mScheduledDay = -1;
        int mScheduledHour = 0;
        int mScheduledMinute = 0;
        std::int64_t mNextUpdateTime = 0;  // not stored; 0 = none
    };

    static constexpr const char* kSettingsFileName = "Wimbrel Starter Settings.wbsstg";
    static constexpr const char* kServerFolderName = "Wimbrel Server";
    static constexpr const char* kPersonalFolderName = "Wimbrel";
    static constexpr const char* kDefaultIndexName = "Main Index.wbindex";
    static constexpr const char* kCertificateFileName = "Wimbrel TLS Self-signed Certificate.pem";
    static constexpr const char* kPrivateKeyFileName = "Wimbrel TLS Private Key.pem";
    static constexpr int kDefaultStarterPort = 50000;
    static constexpr int kSettingsVersion = 1;

    // An empty model; the starter ID gets random upper 16 bits.
    StarterSettings();

    // The settings file (or, with temporary, an unused name beside it ending
    // in ".tmp"); creates the folder when missing and fills the folder path
    // when it is empty. True when the file exists.
    bool GetSettingsSpec(bool server, bool temporary, CFileSpec& spec);

    // Reads the file when it exists, then adds the default source when there
    // is none. False when the file exists but could not be read or parsed:
    // the model then keeps what it held (the defaults, for a new model).
    bool ReadStarterSettings(bool server, bool setUpTLS, bool createCertificate);
    // Fills the model from a Settings tree (from the file or from a client).
    // All or nothing: false leaves the model unchanged.
    bool ReadStarterSettingsFromXML(mxml_node_t* root, bool keepRunningPorts, bool setUpTLS,
                                    bool createCertificate);
    // Merges the model into the file and replaces it. False (the file left as
    // it was) when it could not be written, or when the model comes from a
    // failed read while the file on disk reads well.
    bool WriteStarterSettings(bool server, bool asRunningStarter);
    // Writes the model into *root, or into a new Settings element when *root
    // is null. False when the tree could not be built.
    bool WriteStarterSettingsToXML(bool asRunningStarter, mxml_node_t** root);

    void CalculateAllSchedules();
    void CalculateSourceSchedule(Source& source, bool justStarted);
    bool GetNextSourceSchedule(std::int64_t& time) const;

    Source* SearchSourceWithPath(const std::string& path);
    Source* SearchSourceWithID(int id);
    User* SearchUserWithName(const std::string& name);
    User* SearchUserWithUID(int uid);

    bool HasUsersDefined() const;
    bool HasAdminUsersDefined() const;
    bool HasUsersDefinedForSource(const std::string& path);
    bool HasAnonymousLoginForSource(const std::string& path);
    bool HasAnonymousLoginForAnySource() const;
    bool HasBackgroundSource() const;
    bool AllowsRemoteConnectionForAnySourceOrForStarter() const;
    bool AllowsRemoteConnectionForSource(int id);
    bool UserAllowedForSource(const std::string& userName, const std::string& path);

    // Logins. A challenge is the text the server sent for this login (may be
    // empty). A user without a password never logs in.
    void AuthenticateUserAndPassword(const std::string& userName, const std::string& response,
                                     const std::string& challenge, bool localConnection, bool& authenticated,
                                     bool& administrator);
    bool VerifyAnonymousPasswordForSource(const std::string& response, const std::string& challenge,
                                          const std::string& path);
    bool VerifyAnonymousPasswordForAnySource(const std::string& response, const std::string& challenge);
    void VerifyLoginForSource(const std::string& userName, const std::string& response, const std::string& challenge,
                              const std::string& givenLocalKey, const std::string& localLoginKey,
                              const std::string& path, bool localConnection, bool administratorRequested,
                              bool& authenticated, bool& administrator, bool& allowed);

    // The stored form of a password: Base64 SHA-1 of password + salt.
    std::string HashPassword(const std::string& password) const;
    static std::string HashPassword(const std::string& password, const std::string& salt);
    // The response a client sends for a stored hash and a challenge.
    static std::string ExpectedResponse(const std::string& hash, const std::string& challenge);

    static bool CheckFileExistsAndReadable(const std::string& path);

    // The clock of schedule computations (seconds since 1970 UTC); the date
    // and time services by default.
    void SetClock(std::function<std::int64_t()> clock) { mClock = std::move(clock); }

    std::string mWimbrelFolder;
    std::string mName;
    int mLastUserUID = 0;
    std::vector<User> mUsers;
    std::vector<Source> mSources;
    int mStarterPID = 0;
    bool mDaemonMode = false;
    // Starting at login is chosen (Steward, or warden -autostart 1), never
    // taken by a first start.
    bool mDisableLaunchAtStartup = true;
    int mStarterPortRangeFirst = kDefaultStarterPort;
    int mStarterPortRangeLast = kDefaultStarterPort;
    int mStarterCurrentPort = 0;
    int mIndexerPortRangeFirst = 0;
    int mIndexerPortRangeLast = 0;
    int mErrorCode = 0;
    int mHighestSrcID = 0;
    int mStarterID = 0;
    std::string mTLSCertificate;
    std::string mTLSPrivateKey;
    std::string mPasswordSalt = kDefaultPasswordSalt;
    bool mTLSReady = false;
    bool mTLSConfigurationError = false;
    // The last ReadStarterSettings found a file it could not read.
    bool mReadFailed = false;

private:
    void ReadRootKeys(mxml_node_t* root);
    void ReadUsers(mxml_node_t* root);
    void ReadSources(mxml_node_t* root, const StarterSettings& previous, bool keepRunningPorts);
    void WriteRootKeys(mxml_node_t* root, bool asRunningStarter);
    std::int64_t Now() const;
    void AddDefaultSource();
    int NewSourceID();
    void SetUpTLS(bool createCertificate);
    bool SourceScheduleValid(const Source& source) const;
    std::int64_t LastUpdateBasedSchedule(const Source& source, bool justStarted, std::int64_t now) const;

    std::function<std::int64_t()> mClock;
    int mSettingsVersion = 0;  // of the last tree read; decides whether RunInBackground is read
};

// The string value of a key in an application's preference domain (UTF-8,
// unconvertible characters as "?"); empty when missing or not a string.
void ReadCFPref(const std::string& key, const std::string& applicationID, std::string& value);
