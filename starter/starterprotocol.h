#pragma once
// StarterProtocol: the vocabulary of the starter protocol, shared by the
// starter (warden) and the client library: element names, fixed strings,
// versions, codes and time-outs. Header-only.
//
// Wire: the client sends the greeting line, the starter answers with the
// answer line and the version line "<major>.<minor>"; then both sides
// exchange framed XML documents ("xml <length>\n" or "xml-bzip2 <length>\n",
// then the body). Requests: EnableCompression (no answer), StartTLS
// (StartingTLS), GetPublicInfos (GetPublicInfosResult), Login (LoginResult),
// GetSources (GetSourcesResult) and StarterAdmin, whose commands each get one
// Result inside StarterAdminResult, the command's Tag first. Names are
// compared exactly, case included.

#include <cstdint>

namespace StarterProtocol {

// Handshake.
inline constexpr char greating[] = "Hello Wimbrel Starter";
inline constexpr char greatingAnswer[] = "Welcome to Wimbrel Starter";
inline constexpr int16_t currentMajorVersion = 2;
inline constexpr int16_t currentMinorVersion = 1;
inline constexpr int16_t minMajorVersion = 2;  // the lowest major version a client accepts

// Connection switches.
inline constexpr char enableCompression[] = "EnableCompression";
inline constexpr char compressionMethod[] = "Method";
inline constexpr char compressionBZip2[] = "bzip2";
inline constexpr char startTLS[] = "StartTLS";
inline constexpr char startingTLS[] = "StartingTLS";

// Public information.
inline constexpr char getPublicInfos[] = "GetPublicInfos";
inline constexpr char getPublicInfosResult[] = "GetPublicInfosResult";
inline constexpr char starterID[] = "ID";
inline constexpr char productType[] = "ProductType";
inline constexpr char softwareVersion[] = "SoftwareVersion";
inline constexpr char softwareBuildNumber[] = "SoftwareBuildNumber";
inline constexpr char name[] = "Name";
inline constexpr char loginType[] = "LoginType";
inline constexpr char challengeKey[] = "ChallengeKey";

// Values of GetPublicInfosResult.
inline constexpr int32_t starterProductType = 1;
inline constexpr char starterSoftwareVersion[] = "3.2";
inline constexpr char starterSoftwareBuildNumber[] = "build 831";
inline constexpr int32_t loginTypeAnonymousOnly = 1;  // no user, some source allows anonymous login
inline constexpr int32_t loginTypeUsers = 2;          // at least one user is defined
inline constexpr int32_t loginTypeNone = 3;           // neither

// Login.
inline constexpr char login[] = "Login";
inline constexpr char user[] = "User";
inline constexpr char passwordHash[] = "PasswordHash";
inline constexpr char localLoginKey[] = "LocalLoginKey";
inline constexpr char admin[] = "Admin";
inline constexpr char forceAdmin[] = "ForceAdmin";
inline constexpr char loginResult[] = "LoginResult";
inline constexpr char logged[] = "Logged";
inline constexpr char error[] = "Error";

// Errors of LoginResult.
inline constexpr int32_t loginErrorNone = 0;
inline constexpr int32_t loginErrorNothingGiven = 3000;   // no User and no PasswordHash, not accepted
inline constexpr int32_t loginErrorRefused = 3001;        // wrong user, password or anonymous password
inline constexpr int32_t loginErrorNotAdmin = 3002;       // Admin asked without the right from this peer
inline constexpr int32_t loginErrorAdminPresent = 3003;   // another administrator is logged in

// Sources.
inline constexpr char getSources[] = "GetSources";
inline constexpr char getSourcesResult[] = "GetSourcesResult";
inline constexpr char notLoggedIn[] = "NotLoggedIn";
inline constexpr char source[] = "Source";
inline constexpr char sourceKind[] = "SourceKind";
inline constexpr char sourceID[] = "SourceID";
inline constexpr char sourceName[] = "SourceName";
inline constexpr char sourceHost[] = "SourceHost";
inline constexpr char sourcePort[] = "SourcePort";
inline constexpr char sourceRunning[] = "SourceRunning";

// Administration envelope.
inline constexpr char starterAdmin[] = "StarterAdmin";
inline constexpr char starterAdminResult[] = "StarterAdminResult";
inline constexpr char result[] = "Result";
inline constexpr char commandTag[] = "Tag";  // inside a command
inline constexpr char resultTag[] = "Tag";   // inside a Result
inline constexpr char resultSuccess[] = "Success";

// Administration commands.
inline constexpr char quit[] = "Quit";
inline constexpr char getStarterSettings[] = "GetStarterSettings";
inline constexpr char setStarterSettings[] = "SetStarterSettings";
inline constexpr char starterSettings[] = "Settings";        // inside SetStarterSettings
inline constexpr char resultStarterSettings[] = "Settings";  // inside the Result of GetStarterSettings
// Stands for a stored password hash in the settings a starter hands out; sent
// back unchanged, it keeps the stored hash.
inline constexpr char storedHashPlaceholder[] = "(stored)";
inline constexpr char checkPath[] = "CheckPath";
inline constexpr char createFolders[] = "CreateFolders";
inline constexpr char deletePath[] = "DeletePath";
inline constexpr char movePath[] = "MovePath";
inline constexpr char getFolderContents[] = "GetFolderContents";
inline constexpr char getIndexLogs[] = "GetIndexLogs";
inline constexpr char launchSources[] = "LaunchSources";
inline constexpr char path[] = "Path";
inline constexpr char sourcePath[] = "SourcePath";
inline constexpr char destinationPath[] = "DestinationPath";
inline constexpr char truncateSize[] = "TruncateSize";
inline constexpr char rebuildIndex[] = "RebuildIndex";

// Results of the path commands.
inline constexpr char resultPathExists[] = "PathExists";
inline constexpr char resultPathIsFolder[] = "PathIsFolder";
inline constexpr char resultPathIsRealFile[] = "PathIsRealFile";
inline constexpr char resultPathIsAlias[] = "PathIsAlias";
inline constexpr char resultPathIsDiskImage[] = "PathIsDiskImage";
inline constexpr char resultPathIsVisible[] = "PathIsVisible";
inline constexpr char resultPathDisplayName[] = "PathDisplayName";
inline constexpr char resultFolderContents[] = "FolderContents";
inline constexpr char resultFolderContentsItem[] = "Item";
inline constexpr char resultFolderContentsItemPath[] = "Path";
inline constexpr char resultFolderContentsItemIsFolder[] = "IsFolder";
inline constexpr char resultFolderContentsItemIsRealFile[] = "IsRealFile";
inline constexpr char resultFolderContentsItemIsAlias[] = "IsAlias";
inline constexpr char resultFolderContentsItemIsDiskImage[] = "IsDiskImage";
inline constexpr char resultFolderContentsItemIsVisible[] = "IsVisible";
inline constexpr char resultFolderContentsItemDisplayName[] = "DisplayName";

// Results of GetIndexLogs.
inline constexpr char resultIndexerLogPath[] = "IndexerLogPath";
inline constexpr char resultIndexerLogSize[] = "IndexerLogSize";
inline constexpr char resultIndexerLogTail[] = "IndexerLogTail";
inline constexpr char resultCrawlerLogPath[] = "CrawlerLogPath";
inline constexpr char resultCrawlerLogSize[] = "CrawlerLogSize";
inline constexpr char resultCrawlerLogTail[] = "CrawlerLogTail";
inline constexpr int32_t defaultTruncateSize = 0x20000;  // bytes, when TruncateSize is absent

// Results of LaunchSources. Launch codes: 0 launched, 1 any other failure,
// 1000 + n the first 'Wmbl' level's what, 2000 + n the first 'Indx' level's.
inline constexpr char resultLaunchSources[] = "LaunchSourcesResult";
inline constexpr int32_t launchErrorNone = 0;
inline constexpr int32_t launchErrorFailed = 1;
inline constexpr int32_t launchErrorNotAdmin = 3;
inline constexpr int32_t launchErrorEngineBase = 1000;
inline constexpr int32_t launchErrorIndexerBase = 2000;

// The settings' ErrorCode when the starter's port is in use.
inline constexpr int32_t starterErrorPortInUse = 100;

// DNS-SD: the type the starter registers, and the one clients also browse.
inline constexpr char serviceType[] = "_wimbrel-serv._tcp";
inline constexpr char startServiceType[] = "_wimbrel-start._tcp";

// Time-outs, in seconds.
inline constexpr int handshakeTimeout = 10;   // the greeting line
inline constexpr int receiveTimeout = 10;     // each read of a message body
inline constexpr int sendTimeout = 60;        // each write of an answer

}  // namespace StarterProtocol
