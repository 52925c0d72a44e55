// The console's administration of its index and server: adding a folder,
// sharing, updating, and the indexing progress printed while it idles.
#include <cstdio>
#include <cstring>

#include "foundation/platform/datetimeservices.h"
#include "foundation/platform/filespec.h"
#include "teller/teller.h"

void Teller::TakeCommandResult()
{
    // Taking the oldest administration result applies status and settings replies.
    int32_t tag = 0;
    bool success = false;
    WBGetNextCommandResult(WBGetUniqueCollection(mSearchCenter), &tag, &success);
}

void Teller::UpdateIndex()
{
    WBCollectionRef collection = WBGetUniqueCollection(mSearchCenter);
    if (!collection) {
        std::printf("Error: no collection found\n");
        return;
    }
    WBUpdateIndex(collection);
}

void Teller::AddFolder()
{
    WBCollectionRef collection = WBGetUniqueCollection(mSearchCenter);
    if (!collection) {
        std::printf("Error: no collection found\n");
        return;
    }
    std::printf("folder path: ");
    std::string path;
    ReadLine(path, false);
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"')
        path = path.substr(1, path.size() - 2);
    const CFileSpec folder(path, false);
    if (!folder.Exist()) {
        std::printf("Error: path does not exist\n");
        return;
    }
    if (!folder.IsFolder(true)) {
        std::printf("Error: path is not a folder\n");
        return;
    }
    if (!WBGetCollectionSettingsWithTimeout(collection, kSettingsWaitSeconds)) {
        std::printf("Error, indexer not responding\n");
        return;
    }
    const int32_t count = WBCollectionSettingsAddIndexedLocation(collection);
    if (count >= 1)
        WBCollectionSettingsIndexedLocationSetInfo(collection, count - 1, true, path.c_str(), 0xFFFFFFFFu, false);
    WBSetCollectionSettings(collection);
}

void Teller::ConfigureSharing()
{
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
    if (answer.empty() || std::strchr("yYnN", answer[0]) == nullptr)
        return;
    if (answer[0] == 'y' || answer[0] == 'Y') {
        std::string password, newFolder, newVolume, newURL;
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
        while (WBServerSettingsCollectionCountUserUIDs(server, id) > users)
            WBServerSettingsCollectionRemoveUserUID(server, id, users);
        WBServerSettingsSetCollectionSharing(server, id, true, anonymousLogin, true, password.c_str(),
                                             newFolder.c_str(), newVolume.c_str(), newURL.c_str());
        std::fill(password.begin(), password.end(), '\0');
    } else {
        WBServerSettingsSetCollectionSharing(server, id, false, anonymous, false, "", folder.c_str(), volume.c_str(),
                                             url.c_str());
    }
    WBSaveServerSettings(server);
}

void Teller::PrintProgress()
{
    const int64_t now = CDateTimeServices::GetDateTimeServices()->GetCurrentTime();
    if (now < mNextProgressTime)
        return;
    mNextProgressTime = now + 1;
    WBIndexingProgress progress{};
    WBGetIndexingProgress(WBGetUniqueCollection(mSearchCenter), &progress);
    const uint8_t status = static_cast<uint8_t>(progress.status);
    if (status > 100 || status != mLastProgressStatus) {
        std::fputs(ProgressLine(status, progress.itemsDone, progress.itemsTotal).c_str(), stdout);
        mLastProgressStatus = status;
    }
}
