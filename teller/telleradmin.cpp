// The console's administration of its index and server: adding a folder,
// sharing, updating, and the indexing progress printed while it idles.
#ifdef _WIN32
#include "windows/platform/win32.h"
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/platform/datetimeservices.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/indexfolder.h"
#include "foundation/settings/startersettings.h"
#include "teller/teller.h"

// Called again and again while a command waits, this takes at most one result per call. Only the
// answer to the folder sent by AddFolder is acted on; a result with another tag is taken off the
// queue and dropped.
void Teller::TakeCommandResult()
{
    // Taking the oldest administration result applies status and settings replies.
    int32_t tag = 0;
    bool success = false;
    if (!WBGetNextCommandResult(WBGetUniqueCollection(mSearchCenter), &tag, &success))
        return;
    // mAddFolderTag is 0 while no folder is pending, so without the first test a result tagged 0
    // would pass for a folder's answer.
    if (tag != 0 && tag == mAddFolderTag) {
        // Cleared on success and refusal alike, because AddFolderAnswered reads 0 as answered.
        mAddFolderTag = 0;
        if (success) {
            // The indexer walks the new folder at once: that walk is shown
            // as an update, and its end with what it did.
            mUpdateRunning = true;
            // Status 0 and time 0 make the next PrintProgress look at once and print even a state
            // it has already shown.
            mLastProgressStatus = 0;
            mNextProgressTime = 0;
        } else {
            // No walk follows a refusal, so the status that AddFolder asked behind the settings no
            // longer holds back an idle state in PrintProgress.
            mUpdateStatusTag = 0;
            std::printf("Error: the indexer refused the folder \"%s\", which was not added: type the full path of "
                        "a folder of the indexer's machine\n",
                        mAddFolderPath.c_str());
        }
    }
}

// Works on the text alone, keeping a stack of names: "/a/./b//../c" pushes a and b, pops b at
// "..", pushes c and gives "/a/c". The disk is not consulted, so ".." after a symbolic link drops
// the link's name instead of going to its target's parent.
std::string Teller::NormalisedPath(const std::string& absolute)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // Without a further slash, end is the size and start becomes size + 1, which ends the loop. A
    // trailing slash gives one last empty part, which is dropped.
    while (start <= absolute.size()) {
        size_t end = absolute.find('/', start);
        if (end == std::string::npos)
            end = absolute.size();
        const std::string part = absolute.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string path;
    for (const std::string& part : parts)
        path += "/" + part;
    // With no name left, as for "/" or "/..", the loop above adds nothing, so the root is given
    // here.
    return path.empty() ? "/" : path;
}

// Makes the path whole without checking that it exists; callers do that. An empty result means
// failure, so they must test for it before using the path.
std::string Teller::FullPath(const std::string& typed)
{
    if (typed.empty())
        return std::string();
#ifdef _WIN32
    // Windows makes "\docs", "docs", "C:docs", "." and ".." whole itself.
    const int wideLength = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, typed.data(),
                                               static_cast<int>(typed.size()), nullptr, 0);
    // Text that is not valid UTF-8 gives 0 because of MB_ERR_INVALID_CHARS, and so an empty path
    // instead of one with replaced characters. The second conversion can then do without the flag.
    if (wideLength <= 0)
        return std::string();
    std::wstring wide(static_cast<size_t>(wideLength), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, typed.data(), static_cast<int>(typed.size()), wide.data(), wideLength);
    // Called without a buffer, the function returns the size needed, including the terminating
    // null.
    const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return std::string();
    std::vector<wchar_t> buffer(needed + 1);
    const DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    // On success the length excludes the null, so a value as large as the buffer means that the
    // path did not fit, for instance because the current folder changed between the two calls.
    if (length == 0 || length >= buffer.size())
        return std::string();
    // One backslash between names (a server's path keeps its leading two),
    // none at the end but for a drive's root.
    std::wstring full;
    for (DWORD i = 0; i < length; ++i) {
        const wchar_t c = buffer[i] == L'/' ? L'\\' : buffer[i];
        // The test on i lets the first two characters through, so "\\server\share" keeps both
        // leading backslashes, while "C:\docs\\a" becomes "C:\docs\a".
        if (c == L'\\' && i >= 2 && !full.empty() && full.back() == L'\\')
            continue;
        full += c;
    }
    // Three characters are the length of "C:\", which must keep its backslash: without it, "C:"
    // would mean the current folder on that drive.
    while (full.size() > 3 && full.back() == L'\\')
        full.pop_back();
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, full.data(), static_cast<int>(full.size()), nullptr, 0,
                                          nullptr, nullptr);
    if (bytes <= 0)
        return std::string();
    std::string path(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, full.data(), static_cast<int>(full.size()), path.data(), bytes, nullptr,
                        nullptr);
    return path;
#else
    if (typed[0] == '/')
        return NormalisedPath(typed);
    std::vector<char> folder(4096);
    // The buffer doubles from 4096 bytes while the folder's path does not fit, up to 1 MiB.
    // Another error, such as a current folder that was deleted, ends the attempt with an empty
    // path.
    while (!getcwd(folder.data(), folder.size())) {
        if (errno != ERANGE || folder.size() >= (1u << 20))
            return std::string();
        folder.resize(folder.size() * 2);
    }
    // In "/home/u", a typed "../x" is joined to "/home/u/../x" and comes out as "/home/x".
    return NormalisedPath(std::string(folder.data()) + "/" + typed);
#endif
}

std::string Teller::LocalIndexPath() const
{
    if (!mIndexPath.empty())
        return FullPath(mIndexPath);
    return CFileSpec(CFileSpec(CBasicFileSpec::kStdLibrary, std::string(StarterSettings::kServerFolderName), false),
                     std::string(StarterSettings::kDefaultIndexName), false)
        .FullPath8bit();
}

// The index's configuration file decides whether an index exists; the folder alone does not count.
// A path that could not be made also gives an empty result, the same as an existing index.
std::string Teller::IndexToBeMade() const
{
    const std::string path = LocalIndexPath();
    if (path.empty() || CFileSpec(CFileSpec(path, false), std::string(kIndexConfigFileName), false).Exist())
        return std::string();
    return path;
}

// An empty newIndex means that no index will be made, so it passes unexamined. Otherwise the first
// document name reported for the folder refuses it, and Fail sets the exit status.
bool Teller::NewIndexFolderUsable(const std::string& newIndex)
{
    const std::string document = newIndex.empty() ? std::string() : DocumentInIndexFolder(newIndex);
    if (document.empty())
        return true;
    const std::string folder = mIndexPath.empty() ? "the default index folder " + newIndex : "-index " + newIndex;
    Fail(folder + " holds files (" + document + ") but no index: name a new or empty folder for the index" +
         (mIndexPath.empty() ? " with -index" : ""));
    return false;
}

// The order matters: first the base counts, then the update, then a status request whose tag marks
// the point after which an idle state means the end.
void Teller::UpdateIndex()
{
    if (!WaitForCollection(true))
        return;
    WBCollectionRef collection = WBGetUniqueCollection(mSearchCenter);
    if (!collection) {
        std::printf("Error: no collection found\n");
        return;
    }
    // Taken before the update is sent; files handled before the base was read would be missing
    // from the final figures.
    TakeFileCountsBase(collection);
    if (WBUpdateIndex(collection) != 0) {
        // The state is shown at once, and its end even when the update
        // was over between two looks.
        mLastProgressStatus = 0;
        mNextProgressTime = 0;
        // PrintProgress ignores an idle state while this request is still pending, since that
        // state may date from before the update.
        mUpdateStatusTag = WBGetIndexingProgress(collection, nullptr);
        mUpdateRunning = true;
        WaitForUpdateEnd(mUpdateStatusTag);
    }
}

// Stores the indexer's current counts so that PrintUpdateDone can subtract them. It idles until a
// fresh status arrives; if none comes, the earlier base stays as it was.
void Teller::TakeFileCountsBase(WBCollectionRef collection)
{
    // A run shown and not ended yet counts from its own base: the end of
    // both says what they did together.
    if (mUpdateRunning)
        return;
    mStatusTagSeen = WBGetIndexingProgress(collection, nullptr);
    mStatusAnswers = 0;
    if (mStatusTagSeen != 0 && WaitUntil(&Teller::FreshStatusTaken, nullptr, "the indexer did not answer its status"))
        mFileCountsKnown = WBGetIndexingFileCounts(collection, &mFileCounts[0], &mFileCounts[1], &mFileCounts[2]);
}

// Takes its own copy of the text, so the error messages show it without the quotes. The size test
// keeps a single quote character from counting as both ends of a pair.
std::string Teller::LocalFolderPath(std::string typed)
{
    if (typed.size() >= 2 && typed.front() == '"' && typed.back() == '"')
        typed = typed.substr(1, typed.size() - 2);
    // The indexer gets the path checked here, whole: it resolves nothing
    // against a folder or drive of its own.
    const std::string path = FullPath(typed);
    const CFileSpec folder(path, false);
    if (path.empty() || !folder.Exist()) {
        std::printf("Error: the folder \"%s\" does not exist: type the path of a folder of this machine\n",
                    typed.c_str());
        return std::string();
    }
    if (!folder.IsFolder(true)) {
        std::printf("Error: \"%s\" is a file, not a folder: type the path of a folder\n", typed.c_str());
        return std::string();
    }
    return path;
}

// The new location is added to settings fetched from the indexer, which are then sent back.
// TakeCommandResult recognises the answer by the tag kept here.
void Teller::AddFolder()
{
    if (!WaitForCollection(true))
        return;
    WBCollectionRef collection = WBGetUniqueCollection(mSearchCenter);
    if (!collection) {
        std::printf("Error: no collection found\n");
        return;
    }
    std::printf("folder path: ");
    std::string typed;
    ReadLine(typed, false);
    // Only server mode needs this message: elsewhere LocalFolderPath reports an empty path itself.
    if (mServerMode && typed.empty())
        std::printf("Error: no folder was typed, so none was added\n");
    // A folder of the server's machine goes as typed: the server judges it.
    const std::string path = mServerMode ? typed : LocalFolderPath(typed);
    if (path.empty())
        return;
    if (!WBGetCollectionSettingsWithTimeout(collection, kSettingsWaitSeconds)) {
        std::printf("Error, indexer not responding\n");
        return;
    }
    // The call returns the new number of locations, so the added one is the last: a return of 3
    // means index 2.
    const int32_t count = WBCollectionSettingsAddIndexedLocation(collection);
    if (count < 1) {
        std::printf("Error: the folder could not be added to the index settings\n");
        return;
    }
    WBCollectionSettingsIndexedLocationSetInfo(collection, count - 1, true, path.c_str(), 0xFFFFFFFFu, false);
    mAddFolderPath = path;
    // The walk of the new folder counts from the files counted before it.
    TakeFileCountsBase(collection);
    mAddFolderTag = WBSetCollectionSettings(collection);
    if (mAddFolderTag == 0) {
        std::printf("Error: the index settings could not be sent; the folder was not added\n");
        return;
    }
    // The status asked behind the settings shows the walk they start: an
    // idle one asked before them is not its end.
    mUpdateStatusTag = WBGetIndexingProgress(collection, nullptr);
    WaitForAddedFolder();
}

// Shows the sharing state of the administered collection, then changes it by the answers typed.
// The collection's source ID selects its entry in the server's settings, which are fetched first
// and saved once at the end.
void Teller::ConfigureSharing()
{
    if (!WaitForServer() || !WaitForCollection(true))
        return;
    WBServerRef server = nullptr;
    WBSourceRef collectionSource = nullptr;
    FindAdminServer(nullptr, &server);
    FindAdminCollection(&collectionSource, nullptr);
    if (!server) {
        std::printf("Error: you are not connected to a server\n");
        return;
    }
    if (!collectionSource) {
        std::printf("Error: no collection found\n");
        return;
    }
    WBSourceInfos infos;
    WBGetSourceInfos(collectionSource, &infos);
    const int32_t id = infos.sourceID;
    if (!WBGetServerSettingsWithTimeout(server, kSettingsWaitSeconds)) {
        std::printf("Error: timeout on WBGetServerSettings\n");
        return;
    }
    bool shared = false, anonymous = false, hasPassword = false;
    const char* folderText = nullptr;
    const char* volumeText = nullptr;
    const char* urlText = nullptr;
    WBServerSettingsGetCollectionSharing(server, id, &shared, &anonymous, &hasPassword, &folderText, &volumeText,
                                         &urlText);
    // The texts are copied, null becoming empty, because they are printed here and handed back to
    // the library when sharing is turned off.
    const std::string folder = folderText ? folderText : "";
    const std::string volume = volumeText ? volumeText : "";
    const std::string url = urlText ? urlText : "";
    std::printf("current state: %s\n", shared ? "shared" : "not shared");
    if (shared) {
        if (anonymous)
            std::printf("    anonymous password: %s\n", hasPassword ? "****" : "");
        std::printf("    shared folder     : %s\n", folder.c_str());
        std::printf("    volume name       : %s\n", volume.c_str());
        std::printf("    auto-mount URL    : %s\n", url.c_str());
    }
    std::printf("\nShare? (y/n): ");
    std::string answer;
    ReadLine(answer, false);
    // The empty test must come first: strchr also finds the terminating null, so an empty answer
    // would pass as a valid letter. Any other letter leaves the settings unchanged.
    if (answer.empty() || std::strchr("yYnN", answer[0]) == nullptr)
        return;
    if (answer[0] == 'y' || answer[0] == 'Y') {
        std::string password, newFolder, newVolume, newURL;
        // Outside server mode the share is protected by one anonymous password; in server mode the
        // server's own users are given access instead, and no password is asked.
        const bool anonymousLogin = !mServerMode;
        if (anonymousLogin) {
            std::printf("    password: ");
            ReadSecret(password);
            if (password.empty()) {
                // Sharing without a password would open the index to anyone.
                std::printf("Error: a shared index needs a password; nothing changed\n");
                return;
            }
        }
        std::printf("    shared folder     : ");
        ReadLine(newFolder, false);
        std::printf("    volume name       : ");
        ReadLine(newVolume, false);
        std::printf("    auto-mount URL    : ");
        ReadLine(newURL, false);
        const int32_t users = mServerMode ? WBServerSettingsCountUsers(server) : 0;
        for (int32_t i = 0; i < users; ++i) {
            uint32_t uid = 0;
            WBServerSettingsGetUser(server, i, &uid, nullptr, nullptr, nullptr, nullptr);
            WBServerSettingsCollectionSetUserUID(server, id, i, uid);
        }
        // Surplus entries are removed at the same position because the later ones move down. With
        // 3 users and 5 entries, 0 to 2 are overwritten and position 3 is removed twice. Outside
        // server mode users is 0, so the whole list is emptied.
        while (WBServerSettingsCollectionCountUserUIDs(server, id) > users)
            WBServerSettingsCollectionRemoveUserUID(server, id, users);
        WBServerSettingsSetCollectionSharing(server, id, true, anonymousLogin, true, password.c_str(),
                                             newFolder.c_str(), newVolume.c_str(), newURL.c_str());
        std::fill(password.begin(), password.end(), '\0');
    } else {
        // Folder, volume and URL go back as they were read, so turning sharing off does not erase
        // them.
        WBServerSettingsSetCollectionSharing(server, id, false, anonymous, false, "", folder.c_str(), volume.c_str(),
                                             url.c_str());
    }
    WBSaveServerSettings(server);
}

// Looks at the status at most once per clock step, unless mNextProgressTime was set to 0. Codes
// above 100 are a running index and 100 is idle; the end of an update is detected here.
void Teller::PrintProgress()
{
    const int64_t now = CDateTimeServices::GetDateTimeServices()->GetCurrentTime();
    if (now < mNextProgressTime)
        return;
    mNextProgressTime = now + 1;
    WBIndexingProgress progress{};
    WBCollectionRef collection = WBGetUniqueCollection(mSearchCenter);
    const int32_t pending = WBGetIndexingProgress(collection, &progress);
    const uint8_t status = static_cast<uint8_t>(progress.status);
    // A running state is printed at each look because its figures move; any other state only when
    // it differs from the last one printed.
    if (status > 100 || status != mLastProgressStatus) {
        std::fputs(ProgressLine(status, progress.itemsDone, progress.itemsTotal).c_str(), stdout);
        mLastProgressStatus = status;
    }
    if (status > 100)
        mUpdateRunning = true;
    // Idle in a status asked after the update was: its end, shown once, as
    // the last progress line.
    if (status == 100 && collection && (mUpdateStatusTag == 0 || pending != mUpdateStatusTag)) {
        if (mUpdateRunning)
            PrintUpdateDone(collection, progress.documentCount);
        else  // what a walk too quick to be seen did is no update's
            mFileCountsKnown = WBGetIndexingFileCounts(collection, &mFileCounts[0], &mFileCounts[1], &mFileCounts[2]);
    }
}

// Suppose request 5 was pending when the wait began. Seeing 6 counts one answer, but 5 may have
// been sent earlier; seeing 7 counts the second, and that answer is fresh. No pending request at
// all also ends the wait.
bool Teller::FreshStatusTaken()
{
    // The pending request changes once its answer is taken: the second
    // change takes the answer of a request sent after the wait began.
    const int32_t pending = WBGetIndexingProgress(WBGetUniqueCollection(mSearchCenter), nullptr);
    if (pending != mStatusTagSeen) {
        mStatusTagSeen = pending;
        ++mStatusAnswers;
    }
    return mStatusAnswers >= 2 || pending == 0;
}

// Clears the running mark first, so the next idle look does not print the end again. With a base
// of 100, 7, 1 and counts of 120, 7, 2 it prints added 20, changed 0, removed 1.
void Teller::PrintUpdateDone(WBCollectionRef collection, int32_t documents)
{
    mUpdateRunning = false;
    mUpdateStatusTag = 0;
    std::printf("Update done: %d documents (folders and files) in the index", documents);
    int32_t counts[3] = {0, 0, 0};
    // The indexer this console launched counted from its start.
    const bool base = mFileCountsKnown || mSingleIndex;
    if (WBGetIndexingFileCounts(collection, &counts[0], &counts[1], &counts[2])) {
        if (base)
            std::printf("; files added %d, changed %d, removed %d", counts[0] - mFileCounts[0],
                        counts[1] - mFileCounts[1], counts[2] - mFileCounts[2]);
        // These counts become the base of the next update, even when no figures could be printed
        // this time for want of one.
        std::copy(counts, counts + 3, mFileCounts);
        mFileCountsKnown = true;
    }
    std::printf("\n");
}
