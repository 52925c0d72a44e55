#pragma once
// WimbrelProtocol: the vocabulary of the index-server protocol, shared by the
// index server and its clients: element names, fixed strings and versions.
//
// Wire: after the greeting line, its answer and the version line
// "<major>.<minor>", both sides exchange framed XML documents (XMLHelper).
// Queries travel under wimbrelQuery and are answered under
// wimbrelQueryResult; administration commands under wimbrelAdmin, answered
// under wimbrelAdminResult. The Document element of a result list holds, in
// order: ID, Rank, Path, Title, Author, DateModified, Visible, Language, Tags,
// Size, ItemType, Label, DisplayName, Account.

#include <cstdint>

namespace WimbrelProtocol {

inline constexpr char greating[] = "Hello Wimbrel";
inline constexpr char greatingAnswer[] = "Welcome to Wimbrel";
inline constexpr char enableCompression[] = "EnableCompression";
inline constexpr char compressionMethod[] = "Method";
inline constexpr char compressionBZip2[] = "bzip2";
inline constexpr char startTLS[] = "StartTLS";
inline constexpr char startingTLS[] = "StartingTLS";
inline constexpr char wimbrelQuery[] = "WimbrelQuery";
inline constexpr char tag[] = "Tag";
inline constexpr char getIndexInfo[] = "GetIndexInfo";
inline constexpr char login[] = "Login";
inline constexpr char user[] = "User";
inline constexpr char passwordHash[] = "PasswordHash";
inline constexpr char localLoginKey[] = "LocalLoginKey";
inline constexpr char forceAdmin[] = "ForceAdmin";
inline constexpr char search[] = "Search";
inline constexpr char query[] = "Query";
inline constexpr char string[] = "String";
inline constexpr char fields[] = "Fields";
inline constexpr char searchOperator[] = "SearchOperator";
inline constexpr char proximity[] = "Proximity";
inline constexpr char wantDocData[] = "WantDocData";
inline constexpr char maxResults[] = "MaxResults";
inline constexpr char getDocData[] = "GetDocData";
inline constexpr char getDocContent[] = "GetDocContent";
inline constexpr char ping[] = "Ping";
inline constexpr char id[] = "ID";
inline constexpr char rank[] = "Rank";
inline constexpr char path[] = "Path";
inline constexpr char dateModified[] = "DateModified";
inline constexpr char visible[] = "Visible";
inline constexpr char label[] = "Label";
inline constexpr char displayName[] = "DisplayName";
inline constexpr char title[] = "Title";
inline constexpr char author[] = "Author";
inline constexpr char size[] = "Size";
inline constexpr char itemType[] = "ItemType";
inline constexpr char content[] = "Content";
inline constexpr char people[] = "People";
inline constexpr char keywords[] = "Keywords";
inline constexpr char otherMetadata[] = "OtherMetadata";
inline constexpr char language[] = "Language";
inline constexpr char tags[] = "Tags";
inline constexpr char defaultData[] = "DefaultData";
inline constexpr char host[] = "Host";
inline constexpr char account[] = "Account";
inline constexpr char locationType[] = "LocationType";
inline constexpr char database[] = "Database";
inline constexpr char type[] = "Type";
inline constexpr char wimbrelQueryResult[] = "WimbrelQueryResult";
inline constexpr char indexInfo[] = "IndexInfo";
inline constexpr char infoID[] = "ID";
inline constexpr char infoPathType[] = "PathType";
inline constexpr char infoSharedRoot[] = "SharedRoot";
inline constexpr char infoSharedVolumeName[] = "SharedVolumeName";
inline constexpr char infoSharedVolumeUrl[] = "SharedVolumeURL";
inline constexpr char infoLoginType[] = "LoginType";
inline constexpr char infoChallengeKey[] = "ChallengeKey";
inline constexpr char loginResult[] = "LoginResult";
inline constexpr char logged[] = "Logged";
inline constexpr char admin[] = "Admin";
inline constexpr char adminMajorVersion[] = "AdminMajorVersion";
inline constexpr char adminMinorVersion[] = "AdminMinorVersion";
inline constexpr char foundDocuments[] = "FoundDocuments";
inline constexpr char error[] = "Error";
// Search error: the search is too broad (too many wildcard words, too long, too
// many words, or too many documents with data in one answer).
inline constexpr int errorTooBroad = 3;
// Error of a query the index failed to carry out (its log tells why): the
// answer holds its Tag and this Error, and nothing else.
inline constexpr int errorRequestFailed = 4;
// Search error: what was indexed last could not be committed for lack of disk
// space, so the index cannot answer for it.
inline constexpr int errorDiskFull = 5;
// Error of a search or document request on an index that was found damaged
// and is being rebuilt from its indexed locations: it cannot be searched
// until the rebuild has indexed them again.
inline constexpr int errorIndexRebuilding = 6;
// Search error: no query of the search holds a word to find (nothing, only
// wildcards, marks or excluded words): it could match no document.
inline constexpr int errorNothingToFind = 7;
inline constexpr char document[] = "Document";
inline constexpr char lowRelevanceDocsCount[] = "LowRelevanceDocumentsCount";
inline constexpr char documentsData[] = "DocumentsData";
inline constexpr char documentContent[] = "DocumentContent";
inline constexpr char locationTypeFile[] = "!WBCategoryKind!Location!Files!";
inline constexpr char wimbrelAdmin[] = "WimbrelAdmin";
inline constexpr char setQuitOnDisconnect[] = "SetQuitOnDisconnect";
inline constexpr char getSettings[] = "GetSettings";
inline constexpr char commandTag[] = "Tag";
inline constexpr char setSettings[] = "SetSettings";
inline constexpr char getIndexStatus[] = "GetIndexStatus";
inline constexpr char updateIndex[] = "UpdateIndex";
inline constexpr char updatePath[] = "UpdatePath";
inline constexpr char indexInvisible[] = "IndexInvisible";
inline constexpr char abortUpdate[] = "AbortUpdate";
inline constexpr char compactIndex[] = "CompactIndex";
inline constexpr char rebuildIndex[] = "RebuildIndex";
inline constexpr char quit[] = "Quit";
inline constexpr char wimbrelAdminResult[] = "WimbrelAdminResult";
inline constexpr char result[] = "Result";
inline constexpr char resultTag[] = "Tag";
inline constexpr char resultSuccess[] = "Success";
inline constexpr char resultSettings[] = "IndexSettings";
inline constexpr char resultIndexStatus[] = "IndexStatus";
inline constexpr char resultStatus[] = "Status";
inline constexpr char resultBlacklistUpdated[] = "BlacklistUpdated";
// IndexStatus: true while the index found damaged is being rebuilt (after
// Status; absent otherwise).
inline constexpr char resultRebuilding[] = "Rebuilding";
// IndexStatus: true while the index is marked incomplete (its indexing
// stopped for lack of disk space and no update has ended whole since),
// whatever the indexer does meanwhile; absent otherwise.
inline constexpr char resultIncomplete[] = "Incomplete";
inline constexpr char resultItemsTotal[] = "ItemsTotal";
inline constexpr char resultItemsDone[] = "ItemsDone";
inline constexpr char resultItemsNextPhase[] = "ItemsNextPhase";
inline constexpr char resultTimeRemaining[] = "TimeRemaining";
inline constexpr char resultOrphanFilesNotPruned[] = "OrphanFilesNotPruned";
// IndexStatus: the files (not folders) this indexer added, changed and
// removed since it started (absent from older indexers).
inline constexpr char resultFilesAdded[] = "FilesAdded";
inline constexpr char resultFilesChanged[] = "FilesChanged";
inline constexpr char resultFilesRemoved[] = "FilesRemoved";
inline constexpr char resultLastUpdateDate[] = "LastUpdateDate";
inline constexpr char resultDocumentCount[] = "DocumentCount";
inline constexpr char resultIndexSizeKB[] = "IndexSizeKB";
inline constexpr char resultIndexCompactSizeKB[] = "IndexCompactSizeKB";

// Versions: a client accepts servers from minMajorVersion on, and
// administration major versions minAdminMajorVersion..currentAdminMajorVersion.
inline constexpr uint16_t minMajorVersion = 2;
inline constexpr uint16_t currentMajorVersion = 3;
inline constexpr uint16_t currentMinorVersion = 0;
inline constexpr uint16_t minAdminMajorVersion = 1;
inline constexpr uint16_t currentAdminMajorVersion = 1;
inline constexpr uint16_t currentAdminMinorVersion = 0;

}  // namespace WimbrelProtocol
