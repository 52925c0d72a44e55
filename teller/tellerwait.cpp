// What a command waits for: the index or server it needs, and (read from a
// script) the end of its work before the next line; the certificate
// remembered on a first TLS connection.

#include <algorithm>
#include <cstdio>
#include <string>

#include "foundation/platform/datetimeservices.h"
#include "foundation/platform/thread.h"
#include "teller/teller.h"

namespace {

// Pause between two idle steps of a wait.
constexpr double kWaitStepSeconds = 0.05;
// Index status values: idle and disk full end an update.
constexpr int32_t kStatusIdle = 100;
constexpr int32_t kStatusDiskFull = 1;
// The connection state of a connected source.
constexpr int32_t kConnected = 2;
// Running states of an index a starter lists.
constexpr int32_t kIndexStopped = 0;
constexpr int32_t kIndexLaunchFailed = 3;

int64_t Now()
{
    return CDateTimeServices::GetDateTimeServices()->GetCurrentTime();
}

}  // namespace

bool Teller::WaitUntil(bool (Teller::*done)(), const char* waiting, const char* failure,
                       bool (Teller::*hopeless)())
{
    if ((this->*done)())
        return true;
    if (waiting) {
        std::printf("%s\n", waiting);
        std::fflush(stdout);
    }
    const int64_t deadline = Now() + kConnectWaitSeconds;
    for (;;) {
        Idle();
        std::fflush(stdout);
        if ((this->*done)())
            return true;
        if (hopeless && (this->*hopeless)())
            return false;
        if (Now() >= deadline) {
            std::printf("Error: within %d seconds, %s\n", kConnectWaitSeconds, failure);
            return false;
        }
        CThread::Sleep(kWaitStepSeconds);
    }
}

bool Teller::CollectionConnected()
{
    return AnyConnected(mCollectionSources);
}

bool Teller::StarterSettled()
{
    return mStarterSettled || AnyLoggedIn(mServerSources);
}

bool Teller::AnyConnected(const std::vector<WBSourceRef>& sources)
{
    for (WBSourceRef source : sources) {
        WBSourceInfos infos;
        WBGetSourceInfos(source, &infos);
        if (infos.connectionState == kConnected)
            return true;
    }
    return false;
}

bool Teller::AnyLoggedIn(const std::vector<WBSourceRef>& sources)
{
    for (WBSourceRef source : sources) {
        WBSourceInfos infos;
        WBGetSourceInfos(source, &infos);
        if (infos.connectionState == kConnected && WBIsSourceLoggedIn(source))
            return true;
    }
    return false;
}

bool Teller::CollectionAdministered()
{
    // Connected, a collection is not administered yet: its login answers
    // later, with the administration or without it. Its administration can
    // come before this console has taken the change that lists its source,
    // which quitting the sources needs.
    return (WBGetUniqueCollection(mSearchCenter) != nullptr && !mCollectionSources.empty()) ||
           AnyLoggedIn(mCollectionSources);
}

std::string Teller::NoIndexToCome()
{
    if (!mServerMode || !mCollectionSources.empty())
        return std::string();
    if (!mLocalStarter)
        return "no warden runs on this computer, so there is no index to search: start warden, then start teller "
               "again";
    WBSourceInfos infos;
    WBGetSourceInfos(mLocalStarter, &infos);
    const std::string server = "the server \"" + DisplayName(infos.name) + "\"";
    const int32_t listed = WBGetListedIndexCount(mLocalStarter);
    if (listed == 0)
        return server + " runs no index this login may search: its administrator adds indexes and lets users "
                        "search them in Seeker, and starts them there, with teller -mode a or with warden -launch; "
                        "then start teller again";
    // Refused, and not tried again: no list comes.
    if (listed < 0 && mStarterSettled && mPendingConnections.empty() && infos.connectionState == 0)
        return server + " did not let this console in, so there is no index to search: start teller again and "
                        "log in as one of its users";
    // Listed, and none runs or is being started (the administrator's login
    // starts a stopped one once: see TakeListedIndex).
    std::string stopped, failed;
    for (WBSourceRef index : mListedIndexes) {
        WBSourceInfos indexInfos;
        WBGetSourceInfos(index, &indexInfos);
        const std::string name = "\"" + DisplayName(indexInfos.name) + "\"";
        if (indexInfos.runningState == kIndexLaunchFailed)
            failed += (failed.empty() ? "" : ", ") + name;
        else if (indexInfos.runningState == kIndexStopped && (!infos.server || mStartedIndexes.count(index)))
            stopped += (stopped.empty() ? "" : ", ") + name;
        else
            return std::string();
    }
    if (!failed.empty())
        return server + " could not start the index " + failed + ": see the server's log, then start teller again";
    if (!stopped.empty())
        return "the index " + stopped + " of " + server + " does not run: start it (warden -launch starts every "
               "index; Seeker, or teller -mode a, start it as the server's administrator), then start teller again";
    return std::string();
}

void Teller::TakeListedIndex(WBSourceRef index, bool removed)
{
    WBSourceInfos infos;
    WBGetSourceInfos(index, &infos);
    const auto at = std::find(mListedIndexes.begin(), mListedIndexes.end(), index);
    if (removed || !mLocalStarter || infos.parent != mLocalStarter) {
        if (at != mListedIndexes.end())
            mListedIndexes.erase(at);
        return;
    }
    if (at == mListedIndexes.end())
        mListedIndexes.push_back(index);
    // Logged in as the server's administrator, the console starts a stopped
    // index it needs, once, as a launch on connect does.
    WBSourceInfos starter;
    WBGetSourceInfos(mLocalStarter, &starter);
    if (infos.runningState != kIndexStopped || !starter.server || !mStartedIndexes.insert(index).second)
        return;
    std::printf("Starting the index \"%s\" of the server \"%s\"\n", DisplayName(infos.name).c_str(),
                DisplayName(starter.name).c_str());
    WBLaunchSource(index, false, false);
}

bool Teller::WaitForCollection(bool administered)
{
    if (IndexerLetEnd() || !WaitForRelaunch())
        return false;
    // Quit with K, the server's indexes are not started again by this run.
    if (mSourcesQuit && !mSingleIndex) {
        std::printf("Error: the sources were quit (K), so there is no index to search or update: start teller "
                    "again\n");
        return false;
    }
    if (WaitUntil(administered ? &Teller::CollectionAdministered : &Teller::CollectionConnected,
                  "waiting for the index to connect...",
                  mServerMode ? "no index connected: check that the server has an index you may search and "
                                "that it runs (see the server's log)"
                              : "no index connected: see the indexer's log in the index folder",
                  &Teller::NoIndexCanCome))
        return true;
    // Nothing this run does can bring an index: the run ends.
    if (const std::string why = NoIndexToCome(); !why.empty()) {
        Fail(why);
        mEndRun = true;
    }
    return false;
}

bool Teller::WaitForServer()
{
    // Without a starter there is no server to wait for.
    if (!mServerMode && !mMultiIndex)
        return true;
    // Connected, the server is not administered until its login has answered.
    return WaitUntil(&Teller::StarterSettled, "waiting for the server to connect...", "no server connected");
}

void Teller::WaitForAddedFolder()
{
    if (mAddFolderTag != 0 && Scripted())
        WaitUntil(&Teller::AddFolderAnswered, nullptr, "the indexer did not answer the new folder");
}

bool Teller::UpdateEnded()
{
    WBCollectionRef collection = WBGetUniqueCollection(mSearchCenter);
    if (!collection)
        return true;  // gone: nothing runs any more
    WBIndexingProgress progress{};
    // The status request sent behind the update answers first: a later one
    // (another tag) shows the update queued or over.
    const int32_t pending = WBGetIndexingProgress(collection, &progress);
    return pending != mUpdateStatusTag && (progress.status == kStatusIdle || progress.status == kStatusDiskFull);
}

void Teller::WaitForUpdateEnd(int32_t statusTag)
{
    if (statusTag == 0 || !Scripted())
        return;
    mUpdateStatusTag = statusTag;
    if (WaitUntil(&Teller::UpdateEnded, nullptr, "the update did not end")) {
        // The last progress line shows the end, then what the index holds.
        mNextProgressTime = 0;
        PrintProgress();
    }
}

bool Teller::SearchAnswered()
{
    // Each index's answer is printed as it comes: the first one alone does
    // not end the search.
    bool finished = false;
    WBCountMatches(mSearch, nullptr, nullptr, &finished, nullptr);
    return finished && mResultsPrinted != mResultsAwaited;
}

void Teller::WaitForSearchResults()
{
    if (Scripted())
        WaitUntil(&Teller::SearchAnswered, nullptr, "no answer to the search");
}

void Teller::ReportRememberedCertificate(WBSourceRef source)
{
    WBSourceInfos infos;
    WBGetSourceInfos(source, &infos);
    // The state of the last TLS handshake: it stays after a refused login.
    if (infos.certificateState != kWBCertificateStateFirstUse &&
        infos.certificateState != kWBCertificateStateNotRemembered)
        return;
    // The presented certificate is the one remembered now; the remembered
    // one is what was known before (after -acceptcertificate, the old one).
    const char* fingerprint = nullptr;
    WBGetSourceCertificates(source, &fingerprint, nullptr);
    // An index is known by its server's certificate, under its starter's
    // address: not by the port its indexer happens to listen on.
    const WBSourceRef known = infos.parent ? infos.parent : source;
    WBSourceInfos knownInfos;
    WBGetSourceInfos(known, &knownInfos);
    const std::string server =
        std::string(knownInfos.host ? knownInfos.host : "") + ":" + std::to_string(WBGetSourcePort(known));
    if (!fingerprint || !*fingerprint || !mCertificatesShown.insert(server).second)
        return;
    if (infos.certificateState == kWBCertificateStateNotRemembered)
        std::printf("could not remember the certificate of %s, SHA-256 %s: the file of known servers could not be "
                    "read or written\n",
                    server.c_str(), fingerprint);
    else
        std::printf("remembered the certificate of %s, SHA-256 %s\n", server.c_str(), fingerprint);
}
