#ifndef WIMBREL_CLIENT_WIMBRELSEARCH_H
#define WIMBREL_CLIENT_WIMBRELSEARCH_H
/*
 * The C API of the Wimbrel search client library.
 *
 * Every function runs on one thread of the client: the one that calls WBIdle.
 * The need-idle callback may come from any thread; the client answers it by
 * arranging a call of WBIdle on that thread, and calls nothing of the library
 * from inside it.
 *
 * Handles are opaque; the library creates and frees every object behind
 * them. Strings are UTF-8 and NUL-terminated; a returned string stays valid
 * until the next call that rewrites it. Every out pointer may be null.
 * Requests to servers never block: their answers arrive through WBIdle, in
 * source-change notifications and callbacks. Failures of the library's own
 * operations (files, threads) reach the caller as C++ exceptions.
 */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* WBSearchCenterRef;
typedef void* WBSourceRef;
typedef void* WBCollectionRef;
typedef void* WBServerRef;

typedef void (*WBNeedIdleProc)(WBSearchCenterRef center, void* userData);
typedef void (*WBSourceNotificationProc)(WBSearchCenterRef center, void* userData);

/* Why a source is not connected. */
typedef int32_t WBDisconnectReasonCode;
enum {
    kWBDisconnectNone = 0,
    kWBDisconnectByUser = 1,
    kWBDisconnectHostNotResolved = 2,
    kWBDisconnectConnectionFailed = 3,
    kWBDisconnectProtocolError = 4,
    kWBDisconnectWrongLogin = 5,
    kWBDisconnectByPeer = 6,
    kWBDisconnectNotAdministrator = 7,
    kWBDisconnectAdministratorLoggedIn = 8,
    kWBDisconnectLoginRequired = 9,
    kWBDisconnectNotAuthorised = 10,
    kWBDisconnectNewerVersionRequired = 17,
    kWBDisconnectVersionNotSupported = 18,
    kWBDisconnectTLSVerification = 19,
    kWBDisconnectTLSAddressMismatch = 20,
    kWBDisconnectTLSFailure = 21,
    /* The server presented another certificate than the one remembered for
     * it; nothing was sent. WBGetSourceCertificates gives both fingerprints;
     * WBAcceptSourceCertificate then WBConnectSource accepts the new one. */
    kWBDisconnectCertificateChanged = 22,
    /* The server spoke TLS before and now refused it; nothing was sent.
     * WBAcceptSourceCertificate then WBConnectSource accepts clear text (the
     * server's remembered certificate is forgotten). */
    kWBDisconnectClearTextRefused = 23,
    /* The login's password would go over a clear-text connection: nothing
     * was sent. WBAllowClearTextLogin then WBConnectSource sends it. */
    kWBDisconnectClearTextLogin = 24,
    /* The login is remembered in the password store, which did not give its
     * password (WBGetSourceStoredPasswordProblem says why): nothing was
     * sent. WBSetSourceLogin then WBConnectSource sends the one the user
     * gives. */
    kWBDisconnectStoredPasswordUnavailable = 25
};

/* What the client knows of the server's certificate on the connection
 * (WBSourceInfos.certificateState): no TLS; verified against a trusted
 * authority for the host's name; the first connection to this server (the
 * certificate is remembered); the same certificate as before; a certificate
 * that differs from the remembered one; not known to be met before, and not
 * remembered: the file of known servers could not be read or written. */
typedef int32_t WBCertificateStateValue;
enum {
    kWBCertificateStateClearText = 0,
    kWBCertificateStateVerified = 1,
    kWBCertificateStateFirstUse = 2,
    kWBCertificateStateSame = 3,
    kWBCertificateStateChanged = 4,
    kWBCertificateStateNotRemembered = 5
};

/* Launch and index errors: 0 none, 1 and 2 a starter's launch error 2 or 3,
 * 101 connection to a launched program failed, 102 program not started,
 * 103 the local starter ended without an error code, 200 and 201 search
 * errors, 999 any other, 1000 + n index-engine error n, 2000 + n indexer
 * error n. */
typedef int32_t WBErrorCodeValue;

/* Running state of an index: 0 stopped, 1 launch requested, 2 running,
 * 3 launch failed, 4 quit requested. */
typedef int32_t WBRunningStateValue;

typedef struct WBSourceInfos {
    int32_t sourceID;
    const char* name;
    const char* host;
    WBSourceRef parent;
    bool local;
    bool index;
    int32_t reserved;
    int32_t loginType;
    WBRunningStateValue runningState;
    WBErrorCodeValue error;
    int32_t connectionState; /* 0 idle, 1 connecting, 2 connected */
    WBDisconnectReasonCode disconnectReason;
    bool removable;
    bool mounted;
    bool shared;
    bool autoMountPossible;
    int32_t kind; /* 1 starter, 2 index */
    WBServerRef server;
    WBCollectionRef collection;
    WBServerRef parentServer;
    bool encrypted;
    /* Verified by a trusted authority, or the certificate met before. */
    bool trusted;
    WBCertificateStateValue certificateState;
} WBSourceInfos;

/* Search center */
WBSearchCenterRef WBInitSearchCenter(WBNeedIdleProc needIdle, void* userData, bool multiIndex, bool serverEdition);
void WBReleaseSearchCenter(WBSearchCenterRef center);
void WBIdle(WBSearchCenterRef center);
void WBRegisterSourceNotification(WBSearchCenterRef center, WBSourceNotificationProc callback, void* userData);
void WBUnregisterSourceNotification(WBSearchCenterRef center, void* userData);
void WBGetSourceChange(WBSearchCenterRef center, void* userData, WBSourceRef* source, bool* removed);
void WBGetSourceChangeAndUserInteractions(WBSearchCenterRef center, void* userData, WBSourceRef* source,
                                          bool* removed, bool* mountRequest, WBDisconnectReasonCode* reason,
                                          WBErrorCodeValue* launchError);
WBCollectionRef _WBValidateCollection(void* pointer);
/* The pointer when it is a source of a live search center not being removed, else null. */
WBSourceRef _WBValidateSource(void* pointer);
bool _WBValidateSearchCenter(void* pointer);
void WBSplitPathname(WBSearchCenterRef center, const char* path, const char** folder, const char** name);
void WBConcatPathAndFilename(WBSearchCenterRef center, const char* folder, const char* name, const char** path);

/* Sources */
WBSourceRef WBAddSource(WBSearchCenterRef center, const char* host, int32_t port, bool userAdded, bool connect,
                        bool asAdministrator);
void WBRemoveSource(WBSourceRef source);
void WBGetSourceInfos(WBSourceRef source, WBSourceInfos* infos);
void WBGetSyntheticSourceInfo(WBSearchCenterRef center, int32_t* stopped, int32_t* launching, int32_t* running,
                              int32_t* launchFailed, int32_t* quitting);
int32_t WBUpdateSourceStatus(WBSourceRef source);
void WBSetSourceLogin(WBSourceRef source, const char* userName, const char* password, bool remember);
void WBConnectSource(WBSourceRef source, bool asAdministrator, bool forceAdministrator);
/* The SHA-256 fingerprints ("AB:CD:...") of the certificate the server
 * presented on its last connection and of the one remembered for it; "" for
 * none. */
void WBGetSourceCertificates(WBSourceRef source, const char** presented, const char** remembered);
/* Whether the source's connection has logged in (a connection is made
 * before its login is answered). */
bool WBIsSourceLoggedIn(WBSourceRef source);
/* The number of indexes a starter's source listed in its last answer (those
 * this login may use); -1 before its first list, and for an index. */
int32_t WBGetListedIndexCount(WBSourceRef source);
/* The port the source is reached on (0 for a local index without one). */
int32_t WBGetSourcePort(WBSourceRef source);
/* Accepts what the source presented last: a changed certificate, or clear
 * text after a refused StartTLS; takes effect on the next connection. */
void WBAcceptSourceCertificate(WBSourceRef source);
/* Whether the login's password may go over a clear-text connection (for
 * this run). */
void WBAllowClearTextLogin(WBSourceRef source, bool allow);

/* The user's password store, which keeps remembered passwords. Every call
 * of the store runs off the client's thread. Asking: not known yet; absent:
 * no store answers (passwords are not remembered: the settings file never
 * holds one); refused: the store refused or failed a password in this run
 * and is not asked again (passwords are not remembered). */
typedef int32_t WBPasswordStoreStateValue;
enum {
    kWBPasswordStoreAsking = 0,
    kWBPasswordStorePresent = 1,
    kWBPasswordStoreAbsent = 2,
    kWBPasswordStoreRefused = 3,
    /* The store did not answer a call within its time limit: not asked
     * again in this run, nothing is remembered. */
    kWBPasswordStoreSilent = 4,
    /* Present, and locked: it asks the user to unlock it when a password is
     * kept or looked up (present once one was). */
    kWBPasswordStoreLocked = 5
};
WBPasswordStoreStateValue WBPasswordStoreState(WBSearchCenterRef center);
/* The time limit of one call of the store, in milliseconds. */
int32_t WBPasswordStoreTimeLimit(WBSearchCenterRef center);
/* Why the store did not keep a password the user asked to remember, given
 * once (0 when it kept them all, or once told): kWBStoredPasswordNoAnswer
 * when it did not answer in time, kWBStoredPasswordFailed when it refused
 * (or its prompt was cancelled). */
int32_t WBTakePasswordKeepProblem(WBSearchCenterRef center);
/* Why the store did not give a remembered login's password (after
 * kWBDisconnectStoredPasswordUnavailable): it holds none, it is locked, the
 * user cancelled its prompt, it did not answer in time, it failed. */
enum {
    kWBStoredPasswordNone = 1,
    kWBStoredPasswordLocked = 2,
    kWBStoredPasswordCancelled = 3,
    kWBStoredPasswordNoAnswer = 4,
    kWBStoredPasswordFailed = 5
};
int32_t WBGetSourceStoredPasswordProblem(WBSourceRef source);
void WBDisconnectSource(WBSourceRef source);
void WBSetSourceMountPoint(WBSourceRef source, bool mounted, const char* path);
bool WBSourceAutomountMountPoint(WBSourceRef source);
void WBQuitSource(WBSourceRef source, bool doNotRelaunch, bool withChildren);

/* Searches (positions count from 0 in the result list the user sees) */
typedef void* WBSearchRef;
typedef void* WBCategoryRef;
typedef void* WBBookmarkRef;
/* A list of bookmark records (std::vector<WBBookmark*> in C++), read and
 * changed in place. */
typedef void* WBBookmarkListRef;
typedef void (*WBSearchProc)(WBSearchCenterRef center, void* userData);

/* Sort criteria: 0 rank, 1 modification date, 2 size, 3 file name,
 * 4 folder name. */
typedef int32_t WBSortCriterion;
enum {
    kWBSortByRank = 0,
    kWBSortByDate = 1,
    kWBSortBySize = 2,
    kWBSortByFileName = 3,
    kWBSortByFolderName = 4
};
/* Search errors (WBCountMatches): 0 none, 200 the index could not understand
 * the query, 201 the index has no location, 202 the query is too broad,
 * 203 the index was found damaged and is being rebuilt (no list until the
 * rebuild ends), 204 the query has nothing to search for (no word that is
 * not excluded), 999 any other failure (no criteria, the index was lost). */
enum {
    kWBSearchErrorNone = 0,
    kWBSearchErrorQuery = 200,
    kWBSearchErrorNoLocations = 201,
    kWBSearchErrorTooBroad = 202,
    kWBSearchErrorIndexRebuilding = 203,
    kWBSearchErrorNothingToFind = 204,
    kWBSearchErrorOther = 999
};
/* Bookmark lists: 0 history, 1 templates, 2 bookmarks. */
typedef int32_t WBBookmarkCollectionKind;

WBSearchRef WBNewSearch(WBSearchCenterRef center, WBSortCriterion criterion, bool reverse);
void WBReleaseSearch(WBSearchRef search);
void WBResetSearch(WBSearchRef search);
bool WBSearchAddSource(WBSearchRef search, WBSourceRef source);
void WBSetSimpleSearchString(WBSearchRef search, const char* text, uint32_t fields);
void WBAddComplexSearchString(WBSearchRef search, uint32_t fields, int32_t searchOperator, int32_t proximity,
                              const char* text);
void WBPerformSearch(WBSearchRef search, int32_t limit, WBSearchProc resultsCallback, void* resultsUserData,
                     WBSearchProc dataCallback, void* dataUserData);
WBSearchRef WBGetSearchWithResults(WBSearchCenterRef center);
void WBRefineSearch(WBSearchRef search, WBSortCriterion criterion, bool reverse, WBSearchProc callback,
                    void* userData);
void WBCountMatches(WBSearchRef search, int32_t* shown, int32_t* notShown, bool* finished, int32_t* error);
/* The English text of a search error. */
const char* WBSearchErrorText(int32_t error);
/* Asks for the data of the results first..last that have none; true when all
 * have theirs. A result listed without data whose index's connection ended
 * since is not asked for it (its number may name another document now). */
bool WBRequestMatchesInfos(WBSearchRef search, int32_t first, int32_t last);
bool WBIsMatchesInfoAvailable(WBSearchRef search, int32_t* first, int32_t* last);
bool WBGetMatchInfos(WBSearchRef search, int32_t position, bool checkVolume, int32_t* rank, const char** path,
                     const char** title, const char** displayName, const char** author, int32_t* date,
                     int64_t* size, int32_t* itemType, WBSourceRef* source, bool* visible, const char** language,
                     const char** tags, int32_t* label);
/* The number of the request for the text of the document at position (0 when
 * none was sent, as when its index's connection is lost, or when the result
 * has no data yet and its index's connection ended since it was listed: the
 * index may have been rebuilt since): no other content request of the
 * search has it.
 * WBGetMatchContent gives it back with the text. */
int32_t WBRequestMatchContent(WBSearchRef search, int32_t position);
bool WBGetMatchContent(WBSearchRef search, int32_t* tag, const char** content, const char** title,
                       const char** displayName, const char** people, const char** keywords,
                       const char** otherMetadata, const char** tags);
/* Whether the content request of that number is still to be given by
 * WBGetMatchContent: false once given, and once its text can no longer come
 * (its index's connection ended, the search was reset, or the result is out
 * of date, first). */
bool WBIsMatchContentAwaited(WBSearchRef search, int32_t number);
/* Whether the content request of that number ended without text because the
 * result is out of date: its index was rebuilt since it was listed, and its
 * document number names another document now, or none. A new search lists
 * the document again. */
bool WBIsMatchContentOutOfDate(WBSearchRef search, int32_t number);
/* kWBSearchErrorIndexRebuilding when the content request of that number
 * ended without text because its index refused it while being rebuilt (the
 * result is not out of date yet, but will be once the rebuild has ended);
 * 0 otherwise. */
int32_t WBGetMatchContentError(WBSearchRef search, int32_t number);

/* Categories (valid until the search's categories are next recomputed) */
int32_t WBCountRootCategories(WBSearchRef search);
WBCategoryRef WBGetRootCategory(WBSearchRef search, int32_t index);
void WBGetCategoryInfos(WBCategoryRef category, const char** name, bool* expanded, int32_t* count);
int32_t WBCountSubCategories(WBCategoryRef category, bool* orderedByRank);
WBCategoryRef WBGetSubcategory(WBCategoryRef category, int32_t index);
void WBGetSubcategoryInfos(WBCategoryRef subcategory, const char** name, int32_t* count, int32_t* rank,
                           bool* expandable, bool* built, bool* filtering, bool* expanded, int32_t* start,
                           int32_t* end);
void WBResetFilteringCategories(WBSearchRef search);
bool WBSearchAddFilteringCategory(WBSearchRef search, WBCategoryRef category);
bool WBSearchRemoveFilteringCategory(WBSearchRef search, WBCategoryRef category);
void WBSetCategoryExpanded(WBCategoryRef category, bool expanded);

/* Bookmarks and history */
WBBookmarkListRef WBGetBookmarks(WBSearchCenterRef center, WBBookmarkCollectionKind kind);
void WBSetBookmarkFromSearch(WBSearchRef search, WBSearchRef categoriesSearch, WBBookmarkRef bookmark);
void WBSetFilteringCategoriesFromBookmark(WBSearchRef search, WBBookmarkRef bookmark);
void WBAddDocumentBookmark(WBSearchCenterRef center, WBBookmarkCollectionKind kind, WBBookmarkRef bookmark,
                           bool replaceEqual);
void WBSearchCenterGetHistorySettings(WBSearchCenterRef center, int32_t* historyDays, bool* keepSearches,
                                      bool* keepPreviewed, bool* keepViewed, bool* keepOpened,
                                      bool* keepDocumentsViewed);
void WBSearchCenterSetHistorySettings(WBSearchCenterRef center, int32_t historyDays, bool keepSearches,
                                      bool keepPreviewed, bool keepViewed, bool keepOpened,
                                      bool keepDocumentsViewed);

#ifdef __cplusplus
}
#endif

#include "client/wimbrelsearchadmin.h"

#endif
