#ifndef WIMBREL_CLIENT_WIMBRELSEARCHADMIN_H
#define WIMBREL_CLIENT_WIMBRELSEARCHADMIN_H
/*
 * The C API of the Wimbrel search client library, continued: local launching
 * of a starter or of an indexer with its crawler, the search center's
 * settings file, and the administration of indexes (collections) and of
 * starters (servers). Included by wimbrelsearch.h; the same conventions hold.
 *
 * Functions that wait (the "WithTimeout" ones and the path functions) run
 * WBIdle on the caller's thread while they wait, so library callbacks can
 * come from inside them.
 */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called once when a local launch has finished: error 0 on success. */
typedef void (*WBLaunchCompletionProc)(WBSearchCenterRef center, void* userData, WBErrorCodeValue error,
                                       WBDisconnectReasonCode reason);

/* Local starter and local indexer */
void WBLaunchLocalStarter(WBSearchCenterRef center, const char* programPath, bool rebuild,
                          WBLaunchCompletionProc completion, void* userData);
bool WBHasLocalStarterFinishedLaunching(WBSearchCenterRef center, WBErrorCodeValue* error,
                                        WBDisconnectReasonCode* reason);
void WBAbortLocalStarter(WBSearchCenterRef center);
WBServerRef WBGetLocalStarter(WBSearchCenterRef center);
/* Whether source is the server of this computer the center launched or found
 * running, whatever its state (stopped, being launched again). */
bool WBIsLocalStarterSource(WBSearchCenterRef center, WBSourceRef source);
void WBQuitLocalStarterAndIndexers(WBSearchCenterRef center);
void WBLaunchLocalFilesystemIndexer(WBSearchCenterRef center, const char* indexerPath, const char* crawlerPath,
                                    const char* indexPath, bool rebuild, WBLaunchCompletionProc completion,
                                    void* userData);
bool WBHasLocalFilesystemIndexerFinishedLaunching(WBSearchCenterRef center, WBErrorCodeValue* error,
                                                  WBDisconnectReasonCode* reason);
void WBAbortLocalFilesystemIndexer(WBSearchCenterRef center);
/* The failure the indexer of the last local launch reported: *reason in a
 * phrase for a person ("could not create FOLDER (the system's reason)"),
 * empty when no file it names failed; *details every level of it in words,
 * for a log. Both empty when it reported none (it could not be run, or ended
 * without a word). Valid until the next launch. */
void WBGetLocalFilesystemIndexerFailure(WBSearchCenterRef center, const char** reason, const char** details);
/* Whether the indexer launched by WBLaunchLocalFilesystemIndexer still runs
 * (false once it has ended, however it ended). */
bool WBIsLocalFilesystemIndexerRunning(WBSearchCenterRef center);

/* Settings file. Write returns false (and says why on the standard error
 * stream) when the file could not be written; read returns false when the
 * file existed but could not be read or parsed: it is then kept aside as
 * "<name>.damaged" and a fresh file is written. */
bool WBReadSearchCenterSettings(WBSearchCenterRef center, const char* path, bool* keyCreated);
bool WBWriteSearchCenterSettings(WBSearchCenterRef center);

/* Indexing progress of one index, or merged over all of them. */
typedef struct WBIndexingProgress {
    int32_t status; /* 1 disk full, 100 idle, 200 and above updating */
    int32_t itemsTotal;
    int32_t itemsDone;
    int32_t itemsNextPhase;
    int32_t timeRemaining; /* seconds, -1 when unknown */
    bool orphanFilesNotPruned;
    int32_t lastUpdateDate;
    int32_t documentCount;
    int32_t indexSizeKB;
    int32_t compactedIndexSizeKB;
    bool blacklistUpdated;
    bool rebuilding; /* found damaged and being rebuilt: its searches answer
                        kWBSearchErrorIndexRebuilding until it has indexed
                        its locations again */
    bool incomplete; /* its indexing stopped for lack of disk space and no
                        update has ended whole since: it holds part of its
                        documents, whatever its status meanwhile */
} WBIndexingProgress;

/* Collection administration */
int32_t WBGetIndexingProgress(WBCollectionRef collection, WBIndexingProgress* progress);
/* The files (not folders) the collection's indexer added, changed and
 * removed since it started, from the last status WBGetIndexingProgress
 * took; false when its indexer does not tell them. */
bool WBGetIndexingFileCounts(WBCollectionRef collection, int32_t* added, int32_t* changed, int32_t* removed);
void WBGetSyntheticIndexingProgress(WBSearchCenterRef center, WBIndexingProgress* progress, int32_t* busyCount);
int32_t WBUpdateIndex(WBCollectionRef collection);
int32_t WBAbortUpdateIndex(WBCollectionRef collection);
int32_t WBCompactIndex(WBCollectionRef collection);
int32_t WBUpdatePath(WBCollectionRef collection, const char* path, bool indexInvisibleFiles);
bool WBGetNextCommandResult(WBCollectionRef collection, int32_t* tag, bool* success);
bool WBGetSpecificCommandResult(WBCollectionRef collection, int32_t tag, bool* success);
// Whether the command of that tag may still be answered: the collection is
// still there (its login holds), and the command is unanswered on its
// connection or its result is waiting to be taken. False for a command lost
// with its connection: ask again on the collection of the next login.
bool WBIsCollectionCommandPending(WBCollectionRef collection, int32_t tag);
// For a command no longer pending: true, with its result's success, when it
// had been answered, the answer not yet taken, as its collection's login
// ended (then the answer is given once, here); false when it was lost.
bool WBTakeCommandAnsweredAtItsEnd(WBCollectionRef collection, int32_t tag, bool* success);
bool WBGetNextCollectionCommandResult(WBSearchCenterRef center, WBCollectionRef* collection, int32_t* tag,
                                      bool* success);
WBCollectionRef WBGetUniqueCollection(WBSearchCenterRef center);
/* The index whose login the collection belongs to (null for a handle no longer
 * valid): its next login's collection is in its WBSourceInfos. */
WBSourceRef WBGetCollectionSource(WBCollectionRef collection);
bool WBGetSourceAutoLaunch(WBSourceRef source);
void WBSetSourceAutoLaunch(WBSourceRef source, bool autoLaunch);
void WBLaunchSource(WBSourceRef source, bool rebuild, bool reactivate);
void WBRebuildIndex(WBSourceRef source);
int32_t WBRequestSourceLogs(WBSourceRef source, int32_t truncateSize);
void WBGetSourceLogs(WBSourceRef source, const char** indexerLogPath, int32_t* indexerLogSize,
                     const char** indexerLogTail, const char** crawlerLogPath, int32_t* crawlerLogSize,
                     const char** crawlerLogTail);

/* Index settings editing */
int32_t WBGetCollectionSettings(WBCollectionRef collection);
bool WBGetCollectionSettingsWithTimeout(WBCollectionRef collection, int32_t seconds);
/* The tag of the read whose answer the collection's settings copy holds (0
 * when none was taken): a read answered after another was asked is not. */
int32_t WBCollectionSettingsReadTag(WBCollectionRef collection);
int32_t WBSetCollectionSettings(WBCollectionRef collection);
int32_t WBCollectionSettingsCountIndexedLocations(WBCollectionRef collection);
bool WBCollectionSettingsIndexedLocationGetInfo(WBCollectionRef collection, int32_t location, bool* enabled,
                                                const char** definitionID, const char** name, const char** comments,
                                                const char** iconPath, const char** path, int32_t* ignoredFolderCount,
                                                uint32_t* fileTypes, bool* indexInvisibleFiles);
bool WBCollectionSettingsIndexedLocationGetOnlyIndexInsideFolderPattern(WBCollectionRef collection, int32_t location,
                                                                        int32_t item, const char** text);
bool WBCollectionSettingsIndexedLocationGetOnlyIndexFilePattern(WBCollectionRef collection, int32_t location,
                                                                int32_t item, const char** text);
bool WBCollectionSettingsIndexedLocationGetIgnoredFolder(WBCollectionRef collection, int32_t location, int32_t item,
                                                         const char** text);
bool WBCollectionSettingsIndexedLocationGetArrayItem(WBCollectionRef collection, int32_t location,
                                                     const char* containerName, const char* itemName, int32_t item,
                                                     const char** text);
int32_t WBCollectionSettingsAddIndexedLocation(WBCollectionRef collection);
void WBCollectionSettingsRemoveIndexedLocation(WBCollectionRef collection, int32_t location);
void WBCollectionSettingsIndexedLocationSetEnabled(WBCollectionRef collection, int32_t location, bool enabled);
void WBCollectionSettingsIndexedLocationSetInfo(WBCollectionRef collection, int32_t location, bool enabled,
                                                const char* path, uint32_t fileTypes, bool indexInvisibleFiles);
void WBCollectionSettingsIndexedLocationAddIgnoredFolder(WBCollectionRef collection, int32_t location,
                                                         const char* path);
int32_t WBCollectionSettingsCountIgnoredFiles(WBCollectionRef collection);
bool WBCollectionSettingsGetIgnoredFile(WBCollectionRef collection, int32_t index, const char** text);
void WBCollectionSettingsRemoveIgnoredFiles(WBCollectionRef collection, int32_t first, int32_t end);
void WBCollectionSettingsAddIgnoredFile(WBCollectionRef collection, const char* path);
void WBCollectionSettingsGetUpdateSettings(WBCollectionRef collection, bool* enabled, int32_t* day, int32_t* hour,
                                           int32_t* minute);
void WBCollectionSettingsSetUpdateSettings(WBCollectionRef collection, bool enabled, int32_t day, int32_t hour,
                                           int32_t minute);
bool WBUpdatePathForRelevantCollections(WBSearchCenterRef center, WBServerRef server, const char* path);

/* Server administration */
int32_t WBGetServerSettings(WBServerRef server);
bool WBGetServerSettingsWithTimeout(WBServerRef server, int32_t seconds);
int32_t WBSaveServerSettings(WBServerRef server);
bool WBGetNextServerCommandResult(WBSearchCenterRef center, WBServerRef* server, int32_t* tag);
// Whether the starter command of that tag may still be answered: the server
// is still there (its starter's login holds), and the command is unanswered
// on its connection or its result is waiting to be taken. False for a
// command lost with its connection: ask again on the server of the next login.
bool WBIsServerCommandPending(WBSearchCenterRef center, WBServerRef server, int32_t tag);
bool WBGetSpecificServerCommandResult(WBSearchCenterRef center, WBServerRef server, int32_t tag);
bool WBWaitSpecificServerCommandResultWithTimeout(WBServerRef server, int32_t tag, int32_t seconds);
bool _WaitSpecificServerCommandResult(WBServerRef server, int32_t tag, int32_t seconds);
/* The success flag of the last server result taken that carried one. */
bool WBServerLastCommandSucceeded(WBServerRef server);
void WBServerSettingsGetSoftwareVersion(WBServerRef server, const char** version, const char** buildNumber);
const char* WBServerSettingsGetWimbrelFolder(WBServerRef server);
void WBServerSettingsGetName(WBServerRef server, const char** name);
void WBServerSettingsSetName(WBServerRef server, const char* name);
void WBServerSettingsGetStarterPortRange(WBServerRef server, int32_t* first, int32_t* last);
void WBServerSettingsSetStarterPortRange(WBServerRef server, int32_t first, int32_t last);
void WBServerSettingsGetIndexersPortRange(WBServerRef server, int32_t* first, int32_t* last);
void WBServerSettingsSetIndexersPortRange(WBServerRef server, int32_t first, int32_t last);
int32_t WBServerSettingsCountUsers(WBServerRef server);
void WBServerSettingsGetUser(WBServerRef server, int32_t index, uint32_t* uid, const char** name, bool* hasPassword,
                             bool* administrator, bool* remoteAdministrator);
void WBServerSettingsSetUser(WBServerRef server, int32_t index, const char* name, bool setPassword,
                             const char* password, bool administrator, bool remoteAdministrator);
void WBServerSettingsRemoveUser(WBServerRef server, int32_t index);
void WBServerSettingsMakeUniqueCollectionName(WBServerRef server, const char* name, const char** uniqueName);
void WBServerSettingsNewCollection(WBServerRef server, const char* name, const char* indexPath);
void WBServerSettingsGetCollectionNameAndLocation(WBServerRef server, int32_t sourceID, const char** name,
                                                  const char** path);
bool WBServerSettingsGetCollectionBackgroundMode(WBServerRef server, int32_t sourceID);
void WBServerSettingsSetCollectionBackgroundMode(WBServerRef server, int32_t sourceID, bool background);
void WBServerSettingsGetCollectionSharing(WBServerRef server, int32_t sourceID, bool* remoteConnectionsAllowed,
                                          bool* anonymousLogin, bool* hasAnonymousPassword, const char** sharedRoot,
                                          const char** sharedVolumeName, const char** sharedVolumeURL);
void WBServerSettingsSetCollectionSharing(WBServerRef server, int32_t sourceID, bool remoteConnectionsAllowed,
                                          bool anonymousLogin, bool setPassword, const char* anonymousPassword,
                                          const char* sharedRoot, const char* sharedVolumeName,
                                          const char* sharedVolumeURL);
int32_t WBServerSettingsCollectionCountUserUIDs(WBServerRef server, int32_t sourceID);
uint32_t WBServerSettingsCollectionGetUserUID(WBServerRef server, int32_t sourceID, int32_t position);
void WBServerSettingsCollectionSetUserUID(WBServerRef server, int32_t sourceID, int32_t position, uint32_t uid);
void WBServerSettingsCollectionRemoveUserUID(WBServerRef server, int32_t sourceID, int32_t position);
void WBUpdateAllRunningIndices(WBSearchCenterRef center, int32_t parallelLimit);
// The next update the update queue sent (WBUpdateAllRunningIndices), in
// order, each given once: its index, its collection (the handle of then,
// maybe gone since) and its command tag; false when none is left. Taken
// before the command results, it lets a client follow its answer.
bool WBGetNextQueuedUpdateSent(WBSearchCenterRef center, WBSourceRef* index, WBCollectionRef* collection,
                               int32_t* tag);
void WBServerUpdateAllRunningIndices(WBServerRef server, int32_t parallelLimit);
void WBAbortUpdateAllRunningIndices(WBSearchCenterRef center);
void WBServerAbortUpdateAllRunningIndices(WBServerRef server);

/* Paths and folders on the starter's machine */
bool WBServerCheckPath(WBServerRef server, const char* path, bool* exists, bool* isFolder, bool* isRealFile,
                       bool* isAlias, bool* isDiskImage, bool* isVisible, const char** displayName, int32_t seconds);
bool WBServerCreateFolders(WBServerRef server, const char* path, int32_t seconds);
bool WBServerDeletePath(WBServerRef server, const char* path, int32_t seconds);
bool WBServerMovePath(WBServerRef server, const char* sourcePath, const char* destinationPath, int32_t seconds);
int32_t WBServerGetFolderContents(WBServerRef server, const char* path, int32_t seconds);
void WBServerGetFolderContentsItem(WBServerRef server, int32_t position, const char** path, bool* isFolder,
                                   bool* isRealFile, bool* isAlias, bool* isDiskImage, bool* isVisible,
                                   const char** displayName);
bool WBServerSettingsCheckNewCollectionLocation(WBServerRef server, int32_t sourceID, const char* newPath,
                                                bool* changed, bool* currentExists, bool* newExists, int32_t seconds);
bool WBServerSettingsSetCollectionNameAndLocation(WBServerRef server, int32_t sourceID, const char* name,
                                                  const char* path, bool move, bool deleteExisting);
bool WBServerSettingsDeleteCollection(WBServerRef server, int32_t sourceID, int32_t seconds);
void WBSuggestVolumeNameAndURLForSharedPath(WBServerRef server, const char* path, const char** volumeName,
                                            const char** url);

#ifdef __cplusplus
}
#endif

#endif
