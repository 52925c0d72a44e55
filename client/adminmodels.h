#pragma once
// Collection and Server: the administration models of an index and of a
// starter, alive exactly as long as their source's administrator login.
// Here in their least form: they keep the results of administration
// commands until the client takes them (by tag or in order of arrival), and
// the server matches launch results to the index sources they launched.
//
// Ownership: a model owns the result elements it keeps. Client thread only.

#include <mxml.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/core/exceptions.h"
#include "foundation/settings/startersettings.h"

class SearchSource;

class AdminResultQueue {
public:
    AdminResultQueue() = default;
    ~AdminResultQueue();
    AdminResultQueue(const AdminResultQueue&) = delete;
    AdminResultQueue& operator=(const AdminResultQueue&) = delete;

    void Put(mxml_node_t* result) { mResults.push_back(result); }
    // The result with that tag (0: the oldest), which then belongs to the
    // caller; null when none is there.
    mxml_node_t* Take(int tag);
    size_t Count() const { return mResults.size(); }
    // Whether a result with that tag is queued.
    bool Has(int tag) const;

private:
    std::deque<mxml_node_t*> mResults;
};

// The last index status an indexer sent.
struct CollectionStatus {
    // False when the last status answer held none.
    bool received = false;
    int status = 100;
    int itemsTotal = 0;
    int itemsDone = 0;
    int itemsNextPhase = 0;
    int timeRemaining = -1;
    bool orphanFilesNotPruned = false;
    int64_t lastUpdateDate = 0;
    int documentCount = 0;
    int indexSizeKB = 0;
    int compactedIndexSizeKB = 0;
    bool blacklistUpdated = false;
    bool rebuilding = false;
    bool incomplete = false;
    // Files added, changed and removed since the indexer started; -1 when
    // it does not tell.
    int filesAdded = -1;
    int filesChanged = -1;
    int filesRemoved = -1;
};

// The administration model of one index (collectionadmin.cpp).
class Collection {
public:
    explicit Collection(SearchSource* source);
    ~Collection();
    Collection(const Collection&) = delete;
    Collection& operator=(const Collection&) = delete;

    // Keeps a "Result" element of the index server (takes it).
    void ReceivedAdminCommandResult(mxml_node_t* result) { mResults.Put(result); }
    // Takes the result with that tag (0: the oldest) and applies it; false
    // when none is queued. A result without "Success" is a failure.
    bool GetCommandResult(int& tag, bool& success);
    AdminResultQueue& Results() { return mResults; }
    SearchSource* Source() const { return mSource; }
    // Its number among the collections of the process: never another's,
    // where its address may be once it has gone.
    uint64_t Number() const { return mNumber; }

    // Index status.
    const CollectionStatus& Status() const { return mStatus; }
    int PendingStatusTag() const { return mPendingStatusTag; }
    void SetPendingStatusTag(int tag) { mPendingStatusTag = tag; }
    // Counts the status results applied (the update queue's clock).
    int StatusSerial() const { return mStatusSerial; }

    // Settings being edited (null until a GetSettings result was taken).
    mxml_node_t* SettingsTree() const { return mSettings; }
    int PendingSettingsTag() const { return mPendingSettingsTag; }
    // The read whose answer the copy holds (0: none taken yet).
    int SettingsTag() const { return mSettingsTag; }
    void SetPendingSettingsTag(int tag) { mPendingSettingsTag = tag; }
    bool IgnoredFilesEdited() const { return mIgnoredFilesEdited; }
    void SetIgnoredFilesEdited() { mIgnoredFilesEdited = true; }

    // Array operations over a settings tree: the items named item of the
    // container (the first child of tree named container, or tree itself
    // when container is null).
    static int SettingsCountArrayItems(mxml_node_t* tree, const char* container, const char* item);
    static mxml_node_t* SettingsGetArrayItem(mxml_node_t* tree, const char* container, const char* item, int n);
    static void SettingsRemoveArrayItem(mxml_node_t* tree, const char* container, const char* item, int first,
                                        int end);
    static void SettingsClearArray(mxml_node_t* tree, const char* container, const char* item);
    static void SettingsAddArrayItem(mxml_node_t* tree, const char* container, const char* item,
                                     const std::string& text);

private:
    SearchSource* mSource;
    uint64_t mNumber;
    AdminResultQueue mResults;
    int mPendingSettingsTag = 0;
    int mSettingsTag = 0;
    int mPendingStatusTag = 0;
    mxml_node_t* mSettings = nullptr;
    bool mIgnoredFilesEdited = false;
    CollectionStatus mStatus;
    int mStatusSerial = 0;
};

// The administration model of one starter (serveradmin.cpp): the results
// of its administration commands, applied to the request each answers
// (matched by tag, whatever the order), and an editable copy of its
// settings. A copy that was never received is never sent back.
class Server {
public:
    struct LaunchCommand {
        int tag;
        int sourceID;
    };
    struct RequestLogsCommand {
        int tag;
        int sourceID;
    };
    // What the starter tells of a path, in a listing or a path check.
    struct PathFacts {
        bool isFolder = false;
        bool isRealFile = false;
        bool isAlias = false;
        bool isDiskImage = false;
        bool isVisible = false;
        std::string displayName;
    };
    struct FolderItem : PathFacts {
        std::string path;
    };
    struct PathCheck : PathFacts {
        bool exists = false;
    };
    enum class Pending { kSettings, kSave, kPathCheck, kListing };

    explicit Server(SearchSource* source);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void AddLaunchCommand(int tag, int sourceID) { mLaunches.push_back({tag, sourceID}); }
    void AddRequestLogsCommand(int tag, int sourceID) { mLogRequests.push_back({tag, sourceID}); }
    void AddPending(Pending kind, int tag);
    // A request given up (its wait timed out): its late answer is applied to
    // nothing.
    void AbandonPending(Pending kind, int tag);
    // Keeps a "Result" element of the starter (takes it); a launch result is
    // applied to its index source at once.
    void ReceivedAdminCommandResult(mxml_node_t* result);
    // Takes the result with that tag (0: the oldest) and applies it; false
    // when none is queued.
    bool GetCommandResult(int& tag);
    AdminResultQueue& Results() { return mResults; }
    SearchSource* Source() const { return mSource; }

    // The settings copy.
    StarterSettings& Settings() { return *mSettings; }
    bool SettingsReceived() const { return mKeptTree != nullptr; }
    bool Modified() const { return mModified; }
    void SetModified() { mModified = true; }
    // Sends the copy when modified and received; the tag, 0 when nothing was sent.
    int SaveSettings();
    // Copies an index's schedule ("Every": Enabled, Day, Hour, Minute) into
    // the copy; saves it when a value changed.
    void MirrorSchedule(int sourceID, mxml_node_t* every);

    void NewCollection(const std::string& name, const std::string& path);
    bool GetCollectionNameAndLocation(int sourceID, std::string* name, std::string* path);
    bool SetCollectionNameAndLocation(int sourceID, const std::string& name, const std::string& path);
    // Removes an index from the copy; false (nothing done) for an index that
    // is not stopped or that the copy does not hold.
    bool DeleteCollection(int sourceID, int seconds);
    // Whether the starter source's child index with that ID is stopped (or
    // failed to launch), so its folder may be changed.
    bool IsCollectionStopped(int sourceID) const;
    void AddReconnect(int sourceID) { mReconnect.push_back(sourceID); }

    PathCheck& LastPathCheck() { return mPathCheck; }
    std::vector<FolderItem>& Listing() { return mListing; }
    bool LastSuccess() const { return mLastSuccess; }
    std::string& UniqueName() { return mUniqueName; }
    std::string& SuggestedVolumeName() { return mSuggestedVolumeName; }
    std::string& SuggestedVolumeURL() { return mSuggestedVolumeURL; }
    std::string& DecodedURL() { return mDecodedURL; }

private:
    void ApplyLaunch(const LaunchCommand& launch, mxml_node_t* result);
    void ApplyLogs(const RequestLogsCommand& request, mxml_node_t* result);
    static bool TakePending(std::deque<int>& list, int tag);

    SearchSource* mSource;
    AdminResultQueue mResults;
    std::deque<int> mSettingsRequests;
    // The saves sent before each settings request: an answer to a request
    // older than a save is older than the copy.
    std::map<int, int> mSavesBeforeRequest;
    int mSavesSent = 0;
    std::deque<int> mSettingsSaves;
    std::deque<int> mPathChecks;
    std::deque<int> mListings;
    std::deque<LaunchCommand> mLaunches;
    std::deque<RequestLogsCommand> mLogRequests;
    std::unique_ptr<StarterSettings> mSettings;
    bool mModified = false;
    PathCheck mPathCheck;
    bool mLastSuccess = false;
    std::string mUniqueName;
    std::vector<int> mReconnect;
    std::vector<FolderItem> mListing;
    std::string mSuggestedVolumeName;
    std::string mSuggestedVolumeURL;
    std::string mDecodedURL;
    mxml_node_t* mKeptTree = nullptr;
};

// Writes the levels of a failure to the standard error stream, as the
// server-administration functions report what they caught.
void LogException(const HierarchicalException& e);

// The client's error for a starter's launch error.
int LaunchErrorCode(int starterError);
