// Server administration: a starter's settings copy (name, ports, users,
// indexes, sharing, allowed users), its command results, the update of all
// running indexes, and the operations on paths of the starter's machine.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "client/adminmodels.h"
#include "client/protocolmanager.h"
#include "client/searchcenter.h"
#include "client/startermanager.h"
#include "client/wimbrelsearch.h"
#include "foundation/core/exceptions.h"
#include "foundation/net/netconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/thread.h"
#include "foundation/text/utfconverter.h"
#include "starter/starterprotocol.h"

namespace SP = StarterProtocol;

namespace {

// The seconds the combined path operations give each remote step.
constexpr int kPathStepSeconds = 10;

// Both the kind and the ID must match, so a child of another kind with the same ID is passed over.
// Callers take null as "this starter does not list such an index" and have to allow for it.
SearchSource* ChildIndex(SearchSource* starter, int sourceID)
{
    for (SearchSource* child : starter->GetChildren())
        if (child->GetKind() == SearchSource::kIndex && child->GetSourceID() == sourceID)
            return child;
    return nullptr;
}

// Whether the server is still that of a source of the center. A wait for an
// answer runs the client's idle work: the starter's connection may end
// meanwhile, and the server with its login.
bool ServerLive(SearchCenter* center, const Server* server)
{
    // Only pointer values are compared; the server itself is never looked into, so the question
    // may be asked about one that has already been destroyed.
    for (const std::unique_ptr<SearchSource>& source : center->Sources())
        if (source->GetServer() == server)
            return true;
    return false;
}

}  // namespace

// --- Server ---

Server::Server(SearchSource* source) : mSource(source), mSettings(std::make_unique<StarterSettings>()) {}

Server::~Server()
{
    // The kept tree is a raw mxml tree owned by the server: GetCommandResult duplicates it out of
    // an answer, and it is released here or when a newer one takes its place.
    if (mKeptTree)
        mxmlDelete(mKeptTree);
}

// Files the tag of a command just sent under what its answer will fill. GetCommandResult later
// finds the tag in one of these lists and so knows how to read the answer. Tag 0 means nothing was
// sent, so nothing is recorded.
void Server::AddPending(Pending kind, int tag)
{
    if (tag == 0)
        return;
    switch (kind) {
    case Pending::kSettings:
        mSettingsRequests.push_back(tag);
        // Notes how many saves had gone out when the settings were asked for. Example: request 7
        // sent after two saves stores 2; if a third save follows before the answer,
        // GetCommandResult compares 2 with 3 and knows the answer is older than the copy.
        mSavesBeforeRequest[tag] = mSavesSent;
        break;
    case Pending::kSave:
        mSettingsSaves.push_back(tag);
        break;
    case Pending::kPathCheck:
        mPathChecks.push_back(tag);
        break;
    case Pending::kListing:
        mListings.push_back(tag);
        break;
    }
}

// Forgets a request whose caller stopped waiting. An answer that still comes matches no list in
// GetCommandResult, so it changes neither the settings, the path check nor the listing.
void Server::AbandonPending(Pending kind, int tag)
{
    switch (kind) {
    case Pending::kSettings:
        TakePending(mSettingsRequests, tag);
        // The save count noted by AddPending goes with its tag; otherwise the map would keep an
        // entry for each request given up.
        mSavesBeforeRequest.erase(tag);
        break;
    case Pending::kSave:
        TakePending(mSettingsSaves, tag);
        break;
    case Pending::kPathCheck:
        TakePending(mPathChecks, tag);
        break;
    case Pending::kListing:
        TakePending(mListings, tag);
        break;
    }
}

// Removes the tag wherever it stands, since answers need not come in the order of their requests.
// The result tells whether it was there, and that is what selects the branch in GetCommandResult.
bool Server::TakePending(std::deque<int>& list, int tag)
{
    auto it = std::find(list.begin(), list.end(), tag);
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}

// Runs when an answer arrives, before anybody asks for it. A launch is applied at once, so the
// index's state is up to date even if the caller never collects the result; the other kinds wait
// until GetCommandResult takes them.
void Server::ReceivedAdminCommandResult(mxml_node_t* result)
{
    int tag = 0;
    XMLHelper::GetConditionalInt(result, SP::resultTag, tag);
    for (auto it = mLaunches.begin(); it != mLaunches.end(); ++it) {
        if (it->tag == tag) {
            // Copied first, because erasing the entry invalidates the iterator and ApplyLaunch
            // still needs the source ID.
            const LaunchCommand launch = *it;
            mLaunches.erase(it);
            ApplyLaunch(launch, result);
            break;
        }
    }
    // A launch answer is put with the others too, so a caller waiting for its tag still finds it.
    mResults.Put(result);
}

// Turns a launch answer into the state of the index it was for. Without an error number in the
// answer the state stays as it was, but the starter is asked for its sources either way.
void Server::ApplyLaunch(const LaunchCommand& launch, mxml_node_t* result)
{
    mxml_node_t* answer = XMLHelper::GetElement(result, SP::resultLaunchSources);
    int error = 0;
    if (answer && XMLHelper::GetInt(answer, SP::error, error)) {
        if (SearchSource* index = ChildIndex(mSource, launch.sourceID)) {
            // Error 0 only means the starter accepted the launch, so the index becomes "launch
            // requested" and not "running". Any other number marks the launch as failed.
            index->SetRunningState(error != 0 ? kWBRunningLaunchFailed : kWBRunningLaunchRequested);
            // Only 0 to 3 and 1000 to 2999 are passed on as launch errors. An answer of 1500 is
            // stored through LaunchErrorCode; an answer of 5 marks the launch failed but leaves
            // the launch error as it was.
            if (error == 0 || error == 1 || error == 2 || error == 3 || (error >= 1000 && error <= 2999))
                index->SetLaunchError(LaunchErrorCode(error));
            mSource->GetSearchCenter()->NotifySourceChanged(index);
        }
    }
    if (WBStarterManager* starter = mSource->GetStarterManager())
        starter->GetSources();
}

// The index is looked up by ID when the answer comes, as it may have left the starter's list since
// the request; the logs are then dropped.
void Server::ApplyLogs(const RequestLogsCommand& request, mxml_node_t* result)
{
    SearchSource* index = ChildIndex(mSource, request.sourceID);
    if (!index)
        return;
    // A reference into the source itself: the logs are filled in place and live as long as the
    // source, independent of this server.
    SearchSource::Logs& logs = index->IndexLogs();
    XMLHelper::GetString(result, SP::resultIndexerLogPath, logs.indexerPath, true);
    XMLHelper::GetInt(result, SP::resultIndexerLogSize, logs.indexerSize);
    XMLHelper::GetString(result, SP::resultIndexerLogTail, logs.indexerTail, true);
    XMLHelper::GetString(result, SP::resultCrawlerLogPath, logs.crawlerPath, true);
    XMLHelper::GetInt(result, SP::resultCrawlerLogSize, logs.crawlerSize);
    XMLHelper::GetString(result, SP::resultCrawlerLogTail, logs.crawlerTail, true);
}

// Takes one answer out of the results and applies it. On entry the tag says which one is wanted, 0
// meaning whichever is next; on return it holds the tag found in the answer. True means an answer
// was taken, not that the command succeeded: that is read through LastSuccess.
bool Server::GetCommandResult(int& tag)
{
    mxml_node_t* result = mResults.Take(tag);
    if (!result)
        return false;
    int found = 0;
    XMLHelper::GetConditionalInt(result, SP::resultTag, found);
    tag = found;
    // Each answer is matched to its own request, wherever it stands in its
    // list; an answer to a request given up is applied to nothing.
    bool matched = found != 0;
    // An answer without a tag belongs to no request. The empty branch skips the whole chain, and
    // only the success flag is read from it.
    if (!matched) {
    } else if (TakePending(mSettingsRequests, found)) {
        const auto saves = mSavesBeforeRequest.find(found);
        // Asked before a save of the copy: the starter answered with what
        // it held before that save, which would undo it in the copy (an
        // index deleted since would come back, and with the next save on
        // the starter too). The copy stays, as saved.
        const bool older = saves != mSavesBeforeRequest.end() && saves->second != mSavesSent;
        // The count has served its purpose once the answer is here, whether the settings in it are
        // used or not.
        if (saves != mSavesBeforeRequest.end())
            mSavesBeforeRequest.erase(saves);
        mxml_node_t* settings = XMLHelper::GetElement(result, SP::resultStarterSettings);
        // An older answer is passed over only when a tree is already kept. With none there is
        // nothing to protect, and SaveSettings needs a tree before it can send anything.
        if (settings && !(older && mKeptTree)) {
            if (mKeptTree)
                mxmlDelete(mKeptTree);
            // The answer is deleted at the end of this method, so the tree has to be a copy. It is
            // kept apart from the one that is read below, and serves SaveSettings as the base of
            // what it sends.
            mKeptTree = XMLHelper::DuplicateTree(settings, nullptr);
            auto copy = std::make_unique<StarterSettings>();
            mxml_node_t* reading = XMLHelper::DuplicateTree(settings, nullptr);
            copy->ReadStarterSettingsFromXML(reading, false, false, false);
            mxmlDelete(reading);
            // The new copy is swapped in only after it has been read completely, so an exception
            // while reading leaves the old settings in place. Text pointers handed out from the
            // old copy end here.
            mSettings = std::move(copy);
        }
    } else if (TakePending(mSettingsSaves, found)) {
        // The starter has answered the save, so its list of sources is asked for anew.
        if (WBStarterManager* starter = mSource->GetStarterManager())
            starter->GetSources();
        // Indexes queued by WBServerSettingsSetCollectionSharing are connected only now, after the
        // starter has answered the save that carries their new sharing settings.
        if (!mReconnect.empty()) {
            CThread::Sleep(1);
            // The list is emptied before the first connect, so an index queued while these connect
            // waits for the next save's answer, and the loop runs over a vector nobody else
            // changes.
            const std::vector<int> reconnect = std::move(mReconnect);
            mReconnect.clear();
            // IDs are kept instead of pointers, so an index that has left the starter's list since
            // it was queued is simply passed over.
            for (const int id : reconnect)
                if (SearchSource* index = ChildIndex(mSource, id))
                    WBConnectSource(index, true, false);
        }
    } else if (auto launch = std::find_if(mLaunches.begin(), mLaunches.end(),
                                          [&](const LaunchCommand& entry) { return entry.tag == found; });
               launch != mLaunches.end()) {
        // Reached only for a launch still listed: ReceivedAdminCommandResult removes the entry
        // when it applies the answer on arrival, so no launch is applied twice.
        const LaunchCommand entry = *launch;
        mLaunches.erase(launch);
        ApplyLaunch(entry, result);
    } else if (auto logs = std::find_if(mLogRequests.begin(), mLogRequests.end(),
                                        [&](const RequestLogsCommand& entry) { return entry.tag == found; });
               logs != mLogRequests.end()) {
        // Copied before the erase for the same reason as a launch: the reference would not outlive
        // its entry.
        const RequestLogsCommand entry = *logs;
        mLogRequests.erase(logs);
        ApplyLogs(entry, result);
    } else if (TakePending(mPathChecks, found)) {
        PathCheck check;
        XMLHelper::GetBool(result, SP::resultPathExists, check.exists);
        XMLHelper::GetBool(result, SP::resultPathIsFolder, check.isFolder);
        XMLHelper::GetBool(result, SP::resultPathIsRealFile, check.isRealFile);
        XMLHelper::GetBool(result, SP::resultPathIsAlias, check.isAlias);
        XMLHelper::GetBool(result, SP::resultPathIsDiskImage, check.isDiskImage);
        XMLHelper::GetBool(result, SP::resultPathIsVisible, check.isVisible);
        check.displayName = mPathCheck.displayName;
        XMLHelper::GetString(result, SP::resultPathDisplayName, check.displayName, true);
        // Replaces the whole previous check at once. A display name pointer given out for the
        // earlier check must not be used after this.
        mPathCheck = check;
    } else if (TakePending(mListings, found)) {
        if (mxml_node_t* contents = XMLHelper::GetElement(result, SP::resultFolderContents)) {
            for (mxml_node_t* item = XMLHelper::GetElement(contents, SP::resultFolderContentsItem); item;
                 item = XMLHelper::GetNextSiblingElement(item, SP::resultFolderContentsItem)) {
                FolderItem entry;
                XMLHelper::GetString(item, SP::resultFolderContentsItemPath, entry.path, true);
                XMLHelper::GetString(item, SP::resultFolderContentsItemDisplayName, entry.displayName, true);
                XMLHelper::GetBool(item, SP::resultFolderContentsItemIsFolder, entry.isFolder);
                XMLHelper::GetBool(item, SP::resultFolderContentsItemIsRealFile, entry.isRealFile);
                XMLHelper::GetBool(item, SP::resultFolderContentsItemIsAlias, entry.isAlias);
                XMLHelper::GetBool(item, SP::resultFolderContentsItemIsDiskImage, entry.isDiskImage);
                XMLHelper::GetBool(item, SP::resultFolderContentsItemIsVisible, entry.isVisible);
                // Items are appended here. The list is emptied by WBServerGetFolderContents before
                // it sends its request, not when the answer comes.
                mListing.push_back(entry);
            }
        }
    }
    bool success = false;
    if (XMLHelper::GetBool(result, SP::resultSuccess, success))
        mLastSuccess = success;
    // An answer taken from the results belongs to this method. Whatever is kept from it has been
    // copied by now, so it can go.
    mxmlDelete(result);
    return true;
}

// Sends the edited copy to the starter and returns the tag of the command, or 0 when nothing was
// sent: no change, no settings received yet, no starter manager, or settings that could not be
// written.
int Server::SaveSettings()
{
    // A copy never received would replace the starter's users and indexes
    // with defaults: it is never sent.
    if (!mModified || !mKeptTree)
        return 0;
    WBStarterManager* starter = mSource->GetStarterManager();
    if (!starter)
        return 0;
    // The edits are written into a duplicate of the tree received, so a failed write leaves the
    // kept tree intact. The kept tree remains as received even after a save: the edits live in
    // mSettings and are written anew each time.
    mxml_node_t* tree = XMLHelper::DuplicateTree(mKeptTree, nullptr);
    // The tree is passed by address, so the call may change the pointer; that is why it is tested
    // for null before it is deleted.
    if (!mSettings->WriteStarterSettingsToXML(true, &tree)) {
        if (tree)
            mxmlDelete(tree);
        return 0;
    }
    // The starter keeps its own process record; the client's is not its.
    XMLHelper::Delete(tree, "StarterPID");
    const int tag = starter->SendAdminCommand(SP::setStarterSettings, tree);
    // Only a save that really went out counts. Each one makes the settings requests still
    // unanswered count as older, as GetCommandResult checks.
    if (tag != 0)
        ++mSavesSent;
    AddPending(Pending::kSave, tag);
    mModified = false;
    return tag;
}

// Carries the schedule in the given element over into the settings copy and saves at once, without
// waiting for WBSaveServerSettings. An unknown index or a null element changes nothing.
void Server::MirrorSchedule(int sourceID, mxml_node_t* every)
{
    StarterSettings::Source* source = mSettings->SearchSourceWithID(sourceID);
    if (!source || !every)
        return;
    // Gathers whether any value really differs. With a stored time of 3:00 and 4:00 given, only
    // the hour differs, and one save goes out; the same schedule given twice sends nothing the
    // second time.
    bool changed = false;
    std::string text;
    if (XMLHelper::GetString(every, "Enabled", text)) {
        // Only "true" and "1" switch the schedule on; any other text, in another case too,
        // switches it off. When the element is absent the setting stays.
        const bool enabled = text == "true" || text == "1";
        changed = changed || enabled != source->mScheduledUpdate;
        source->mScheduledUpdate = enabled;
    }
    struct Field {
        const char* name;
        int* value;
    };
    // Pairs each element name with the field it fills, so the three numbers share one comparison.
    // A number missing from the element leaves its field alone.
    for (const Field& field : {Field{"Day", &source->mScheduledDay}, Field{"Hour", &source->mScheduledHour},
                               Field{"Minute", &source->mScheduledMinute}}) {
        int value = 0;
        if (XMLHelper::GetInt(every, field.name, value)) {
            changed = changed || value != *field.value;
            *field.value = value;
        }
    }
    if (changed) {
        mModified = true;
        SaveSettings();
    }
}

// Adds an index to the copy only. The starter learns of it with the next save, so until then it
// has no SearchSource among the children.
void Server::NewCollection(const std::string& name, const std::string& path)
{
    StarterSettings::Source source;
    ++mSettings->mHighestSrcID;
    // The counter is raised first, then combined with the starter's ID bit by bit. If the
    // starter's ID were 65536 and the highest ID 4, the counter becomes 5 and the index gets
    // 65541. DeleteCollection does not lower the counter, so the ID of a deleted index is not
    // handed to the next new one.
    source.mID = mSettings->mStarterID | mSettings->mHighestSrcID;
    source.mKind = 1;
    source.mName = name;
    source.mPath = path;
    source.mRunInBackground = mSource->GetSearchCenter()->IsServerEdition();
    mSettings->mSources.push_back(source);
    mModified = true;
}

// Answers from the settings copy, without asking the starter. Either pointer may be null; an
// unknown ID gives empty strings and false.
bool Server::GetCollectionNameAndLocation(int sourceID, std::string* name, std::string* path)
{
    StarterSettings::Source* source = mSettings->SearchSourceWithID(sourceID);
    if (name)
        *name = source ? source->mName : std::string();
    if (path)
        *path = source ? source->mPath : std::string();
    return source != nullptr;
}

// A failed launch counts as stopped, while a requested launch or quit does not. An index the
// starter does not list gives false as well, so callers that want to allow for a new, unlisted
// index test ChildIndex themselves, as DeleteCollection does.
bool Server::IsCollectionStopped(int sourceID) const
{
    SearchSource* index = ChildIndex(mSource, sourceID);
    return index && (index->GetRunningState() == kWBRunningStopped ||
                     index->GetRunningState() == kWBRunningLaunchFailed);
}

// False covers three cases: an unknown index, a name and path equal to the present ones, and an
// index that is not known to be stopped. The folder is not touched; moving it is the task of
// WBServerSettingsSetCollectionNameAndLocation.
bool Server::SetCollectionNameAndLocation(int sourceID, const std::string& name, const std::string& path)
{
    StarterSettings::Source* source = mSettings->SearchSourceWithID(sourceID);
    if (!source || (source->mName == name && source->mPath == path) || !IsCollectionStopped(sourceID))
        return false;
    source->mName = name;
    source->mPath = path;
    mModified = true;
    return true;
}

// Deletes the index's folder on the starter's machine, then its entry in the copy, and flags its
// source as removed. The starter still has the entry until the settings are saved.
bool Server::DeleteCollection(int sourceID, int seconds)
{
    StarterSettings::Source* source = mSettings->SearchSourceWithID(sourceID);
    // A running index keeps its folder and its entry.
    if (!source || (ChildIndex(mSource, sourceID) && !IsCollectionStopped(sourceID)))
        return false;
    // Path and center are copied out before the remote step. Its wait runs the client's idle work,
    // which may replace the settings, so that source points nowhere, or even destroy this server.
    const std::string path = source->mPath;
    SearchCenter* center = mSource->GetSearchCenter();
    WBServerDeletePath(this, path.c_str(), seconds);
    // Nothing of this object may be used after the wait until the center confirms that the server
    // still exists.
    if (!ServerLive(center, this))
        return false;
    auto& sources = mSettings->mSources;
    // Searched again by ID, because a settings answer taken during the wait may have put a new
    // copy in place, perhaps one without this index.
    const auto entry = std::find_if(sources.begin(), sources.end(),
                                    [&](const StarterSettings::Source& each) { return each.mID == sourceID; });
    if (entry == sources.end())
        return false;
    sources.erase(entry);
    // Walks a copy of the children, so a change of the starter's list during the notification
    // cannot upset the loop.
    for (SearchSource* child : std::vector<SearchSource*>(mSource->GetChildren())) {
        if (child->GetSourceID() != sourceID)
            continue;
        // The source is only flagged. The search center owns it, so it must not be deleted here.
        child->SetBeingRemoved();
        mSource->GetSearchCenter()->NotifySourceChanged(child);
    }
    mModified = true;
    return true;
}

// --- C API: results and settings ---

namespace {

// The reference is an opaque pointer and the cast checks nothing: a caller may pass only a server
// that still exists.
Server* ServerOf(WBServerRef server) { return static_cast<Server*>(server); }

// Rethrows the exception being handled in order to sort it by type, so it may be called only from
// within a catch block; with no exception under way the bare throw would end the program.
void LogCaught()
{
    try {
        throw;
    } catch (const HierarchicalException& e) {
        LogException(e);
    } catch (const ContextualException& e) {
        // Put into the form of a HierarchicalException, so both kinds reach the log through the
        // same formatting.
        LogException(HierarchicalException(e.mClassCode, e.mWhat, e.mWhen, static_cast<long>(e.mErr),
                                           static_cast<const std::string*>(nullptr)));
    } catch (const std::exception& e) {
        WBProtocolManager::LogText(std::string("### EXCEPTION CAUGHT: ") + e.what() + " ###\n");
    } catch (...) {
        WBProtocolManager::LogText(FormatUnknownException());
    }
}

// Runs body, logging and swallowing what it throws (the logged functions).
template <typename Result, typename Body>
Result Logged(Result fallback, Body body)
{
    try {
        return body();
    } catch (...) {
        LogCaught();
        return fallback;
    }
}

// The counterpart of Logged for functions without a result. Their caller is not told of an
// exception, and what was written to its pointers before the throw stays there.
template <typename Body>
void LoggedVoid(Body body)
{
    try {
        body();
    } catch (...) {
        LogCaught();
    }
}

WBStarterManager* StarterOf(Server* server) { return server->Source()->GetStarterManager(); }

// Sends a command that carries a single path and returns its tag, or 0 without a starter manager.
// A null path is sent as an empty one.
int SendWithPath(Server* server, const char* command, const char* path)
{
    WBStarterManager* starter = StarterOf(server);
    if (!starter)
        return 0;
    mxml_node_t* element = mxmlNewElement(MXML_NO_PARENT, SP::path);
    XMLHelper::AddString(element, nullptr, std::string(path ? path : ""), true);
    return starter->SendAdminCommand(command, element);
}

// Waits for the answer with that tag; on a time-out the request is given
// up, so its late answer fills nothing.
bool Wait(Server* server, int tag, int seconds, Server::Pending kind)
{
    if (tag == 0)
        return false;
    // Taken before the wait: the server may be gone with its starter's
    // login after it (as a command lost with its connection is), and only a
    // live one is touched.
    SearchCenter* center = server->Source()->GetSearchCenter();
    // True means the answer came and was applied, whatever it said. It also means the server still
    // exists, since the answer has just been taken from it; after a false result that is open,
    // hence the test below.
    if (_WaitSpecificServerCommandResult(server, tag, seconds))
        return true;
    if (ServerLive(center, server))
        server->AbandonPending(kind, tag);
    return false;
}

// The facts of a path, into the caller's pointers that are not null.
void CopyPathFacts(const Server::PathFacts& facts, bool* isFolder, bool* isRealFile, bool* isAlias, bool* isDiskImage,
                   bool* isVisible, const char** displayName)
{
    if (isFolder)
        *isFolder = facts.isFolder;
    if (isRealFile)
        *isRealFile = facts.isRealFile;
    if (isAlias)
        *isAlias = facts.isAlias;
    if (isDiskImage)
        *isDiskImage = facts.isDiskImage;
    if (isVisible)
        *isVisible = facts.isVisible;
    // The text stays with the path check or listing it came from and is lost when that is
    // replaced, so a caller who needs it longer has to copy it.
    if (displayName)
        *displayName = facts.displayName.c_str();
}

// A port range of the settings: its two ends read, or set (the settings
// then differ from the starter's).
using PortSetting = int StarterSettings::*;

// The pointers to members choose which pair of settings is read, so the starter's and the
// indexers' ranges share this code. Either output may be null.
void GetPortRange(WBServerRef server, PortSetting firstSetting, PortSetting lastSetting, int32_t* first,
                  int32_t* last)
{
    const StarterSettings& settings = ServerOf(server)->Settings();
    if (first)
        *first = settings.*firstSetting;
    if (last)
        *last = settings.*lastSetting;
}

void SetPortRange(WBServerRef server, PortSetting firstSetting, PortSetting lastSetting, int32_t first, int32_t last)
{
    StarterSettings& settings = ServerOf(server)->Settings();
    settings.*firstSetting = first;
    settings.*lastSetting = last;
    ServerOf(server)->SetModified();
}

// Waits for a plain command's answer; true when it came in time and said Success.
bool WaitSucceeded(Server* server, int tag, int seconds)
{
    // These commands stand in no pending list, so there is nothing to give up on a time-out. The
    // server is asked for its success flag only after a true wait, which shows that it still
    // exists.
    if (tag == 0 || !_WaitSpecificServerCommandResult(server, tag, seconds))
        return false;
    return server->LastSuccess();
}

}  // namespace

void LogException(const HierarchicalException& e)
{
    // Into the log the managers write (a console program's keeps its screen clear).
    WBProtocolManager::LogText(FormatHierarchicalException(e));
}

// Only sends the request. The copy changes later, when GetCommandResult takes the answer with this
// tag; 0 means that there is no starter manager or nothing was sent.
int32_t WBGetServerSettings(WBServerRef serverRef)
{
    Server* server = ServerOf(serverRef);
    WBStarterManager* starter = StarterOf(server);
    if (!starter)
        return 0;
    const int tag = starter->SendAdminCommand(SP::getStarterSettings);
    server->AddPending(Server::Pending::kSettings, tag);
    return tag;
}

// The server is asked whether it has settings only after a true wait. After a failed one it may
// already be gone, so the order of the two conditions matters.
bool WBGetServerSettingsWithTimeout(WBServerRef serverRef, int32_t seconds)
{
    Server* server = ServerOf(serverRef);
    const int tag = WBGetServerSettings(server);
    // In time and with the settings in it: a copy that did not come is not
    // taken for one.
    return Wait(server, tag, seconds, Server::Pending::kSettings) && server->SettingsReceived();
}

// 0 stands for nothing sent as well as for an exception, which is logged.
int32_t WBSaveServerSettings(WBServerRef server)
{
    return Logged<int32_t>(0, [&] { return ServerOf(server)->SaveSettings(); });
}

bool WBGetNextServerCommandResult(WBSearchCenterRef center, WBServerRef* serverOut, int32_t* tag)
{
    if (!serverOut || !tag)
        return false;
    SearchCenter* searchCenter = static_cast<SearchCenter*>(center);
    // Walks by index and reads the size afresh each time, because taking an answer can connect an
    // index and so run code that changes the list of sources.
    for (size_t i = 0; i < searchCenter->Sources().size(); ++i) {
        Server* server = searchCenter->Sources()[i]->GetServer();
        if (!server)
            continue;
        *tag = 0;
        *serverOut = server;
        // 0 asks for the next answer of any tag. The first server that has one ends the search, so
        // the answers of earlier sources are handed out first.
        int found = 0;
        if (server->GetCommandResult(found)) {
            *tag = found;
            return true;
        }
    }
    return false;
}

bool WBGetSpecificServerCommandResult(WBSearchCenterRef center, WBServerRef serverRef, int32_t tag)
{
    SearchCenter* searchCenter = static_cast<SearchCenter*>(center);
    for (size_t i = 0; i < searchCenter->Sources().size(); ++i) {
        // Compares addresses before the reference is used, so a server that has gone is not found
        // and never touched.
        if (searchCenter->Sources()[i]->GetServer() != serverRef)
            continue;
        // Tag 0 is refused here because GetCommandResult would take it as a wish for any answer
        // and hand out one that belongs to another request.
        int found = tag;
        return tag != 0 && ServerOf(serverRef)->GetCommandResult(found);
    }
    return false;
}

// Pending means sent and unanswered, or answered and still lying in the results. Without the
// second half, an answer that has arrived but has not been taken would look lost.
bool WBIsServerCommandPending(WBSearchCenterRef center, WBServerRef serverRef, int32_t tag)
{
    if (!center || tag == 0)
        return false;
    // The server may be gone with its starter's login, another perhaps in
    // its place: only a live one is looked at, and its starter has forgotten
    // the tags of the connection that ended.
    for (const std::unique_ptr<SearchSource>& source : static_cast<SearchCenter*>(center)->Sources()) {
        if (source->GetServer() != serverRef)
            continue;
        WBStarterManager* starter = source->GetStarterManager();
        return (starter && starter->IsAdminCommandUnanswered(tag)) || ServerOf(serverRef)->Results().Has(tag);
    }
    return false;
}

// Polls for one answer while keeping the client going. Each round sleeps a quarter, lets the
// client work, then looks for the answer. The idle work may end connections and destroy the
// server, so callers must check that it is still there after a false result.
bool _WaitSpecificServerCommandResult(WBServerRef serverRef, int32_t tag, int32_t seconds)
{
    // Read before the first round, since the server may not survive the idle work. From here on it
    // serves only as an address to look for.
    SearchCenter* center = ServerOf(serverRef)->Source()->GetSearchCenter();
    // Counted in whole seconds with the last one included: 10 seconds from time 100 gives 110, and
    // the rounds go on until the clock shows 111. As the test stands at the end, a limit of 0
    // still makes one round.
    const std::time_t deadline = std::time(nullptr) + seconds;
    do {
        CThread::Sleep(0.25);
        WBIdle(center);
        if (WBGetSpecificServerCommandResult(center, serverRef, tag))
            return true;
        // Lost with its connection: no answer will come.
        if (!WBIsServerCommandPending(center, serverRef, tag))
            return false;
    } while (std::time(nullptr) <= deadline);
    return false;
}

// Unlike Wait, this leaves the request in its pending list on a time-out, so an answer that comes
// later is still applied when it is taken.
bool WBWaitSpecificServerCommandResultWithTimeout(WBServerRef server, int32_t tag, int32_t seconds)
{
    return _WaitSpecificServerCommandResult(server, tag, seconds);
}

bool WBServerLastCommandSucceeded(WBServerRef server)
{
    return ServerOf(server)->LastSuccess();
}

// Without a starter manager both texts are empty and not null. The empty text is static, so the
// pointer remains good after the call.
void WBServerSettingsGetSoftwareVersion(WBServerRef serverRef, const char** version, const char** buildNumber)
{
    static const char kEmpty[] = "";
    WBStarterManager* starter = StarterOf(ServerOf(serverRef));
    if (version)
        *version = starter ? starter->GetSoftwareVersion().c_str() : kEmpty;
    if (buildNumber)
        *buildNumber = starter ? starter->GetSoftwareBuildNumber().c_str() : kEmpty;
}

const char* WBServerSettingsGetWimbrelFolder(WBServerRef server)
{
    return ServerOf(server)->Settings().mWimbrelFolder.c_str();
}

// The text belongs to the settings copy. It is lost when the name is set or when a settings answer
// replaces the copy, which can happen during any wait; the same holds for the other texts read
// from the settings.
void WBServerSettingsGetName(WBServerRef server, const char** name)
{
    if (name)
        *name = ServerOf(server)->Settings().mName.c_str();
}

void WBServerSettingsSetName(WBServerRef server, const char* name)
{
    ServerOf(server)->Settings().mName = name ? name : "";
    ServerOf(server)->SetModified();
}

void WBServerSettingsGetStarterPortRange(WBServerRef server, int32_t* first, int32_t* last)
{
    GetPortRange(server, &StarterSettings::mStarterPortRangeFirst, &StarterSettings::mStarterPortRangeLast, first, last);
}

void WBServerSettingsSetStarterPortRange(WBServerRef server, int32_t first, int32_t last)
{
    SetPortRange(server, &StarterSettings::mStarterPortRangeFirst, &StarterSettings::mStarterPortRangeLast, first, last);
}

void WBServerSettingsGetIndexersPortRange(WBServerRef server, int32_t* first, int32_t* last)
{
    GetPortRange(server, &StarterSettings::mIndexerPortRangeFirst, &StarterSettings::mIndexerPortRangeLast, first, last);
}

void WBServerSettingsSetIndexersPortRange(WBServerRef server, int32_t first, int32_t last)
{
    SetPortRange(server, &StarterSettings::mIndexerPortRangeFirst, &StarterSettings::mIndexerPortRangeLast, first, last);
}

int32_t WBServerSettingsCountUsers(WBServerRef server)
{
    return static_cast<int32_t>(ServerOf(server)->Settings().mUsers.size());
}

void WBServerSettingsGetUser(WBServerRef server, int32_t index, uint32_t* uid, const char** name, bool* hasPassword,
                             bool* administrator, bool* remoteAdministrator)
{
    auto& users = ServerOf(server)->Settings().mUsers;
    // The cast turns a negative index into a huge one, -1 into 4294967295, so a single comparison
    // covers both ends. Out of range, the caller's variables keep their values.
    if (static_cast<uint32_t>(index) >= users.size())
        return;
    const StarterSettings::User& user = users[static_cast<size_t>(index)];
    if (uid)
        *uid = static_cast<uint32_t>(user.mUID);
    if (name)
        *name = user.mName.c_str();
    // Only whether there is a password is told; the hash itself is not handed out.
    if (hasPassword)
        *hasPassword = !user.mPasswordHash.empty();
    if (administrator)
        *administrator = user.mAdmin;
    if (remoteAdministrator)
        *remoteAdministrator = user.mRemoteAdmin;
}

// Changes a user, or adds one when the index is just past the end. With three users, 0 to 2 change
// one, 3 adds a fourth, and 4 or a negative index does nothing.
void WBServerSettingsSetUser(WBServerRef serverRef, int32_t index, const char* name, bool setPassword,
                             const char* password, bool administrator, bool remoteAdministrator)
{
    Server* server = ServerOf(serverRef);
    StarterSettings& settings = server->Settings();
    if (index < 0)
        return;
    if (static_cast<size_t>(index) == settings.mUsers.size()) {
        StarterSettings::User user;
        // The UID comes from a counter and not from the position, because the indexes refer to
        // their allowed users by UID and positions shift when a user is removed.
        user.mUID = ++settings.mLastUserUID;
        settings.mUsers.push_back(user);
    }
    if (static_cast<size_t>(index) >= settings.mUsers.size())
        return;
    // Taken after the push_back above, which may move the vector's elements and would leave an
    // earlier reference dangling.
    StarterSettings::User& user = settings.mUsers[static_cast<size_t>(index)];
    user.mName = name ? name : "";
    // Without setPassword the stored hash stays untouched. With it, an empty or null password
    // removes the password, and any other is stored only as its hash.
    if (setPassword) {
        const std::string clear = password ? password : "";
        user.mPasswordHash = clear.empty() ? std::string() : settings.HashPassword(clear);
    }
    user.mAdmin = administrator;
    user.mRemoteAdmin = remoteAdministrator;
    server->SetModified();
}

void WBServerSettingsRemoveUser(WBServerRef serverRef, int32_t index)
{
    Server* server = ServerOf(serverRef);
    auto& users = server->Settings().mUsers;
    if (static_cast<uint32_t>(index) >= users.size())
        return;
    // Later users move down by one position: after removing 1 of three, the former 2 is found at
    // 1. UIDs stay, so an index may still list the one removed;
    // WBServerSettingsCollectionGetUserUID answers 0 for it.
    users.erase(users.begin() + index);
    // The removal must reach the starter: a user left there keeps access.
    server->SetModified();
}

void WBServerSettingsMakeUniqueCollectionName(WBServerRef serverRef, const char* nameText, const char** uniqueName)
{
    LoggedVoid([&] {
        Server* server = ServerOf(serverRef);
        const std::string name = nameText ? nameText : "";
        const auto& sources = server->Settings().mSources;
        auto taken = [&](const std::string& candidate) {
            return std::any_of(sources.begin(), sources.end(),
                               [&](const StarterSettings::Source& source) { return source.mName == candidate; });
        };
        // The name itself is tried first, then numbers from 2 on. If "Mail" and "Mail 2" are
        // taken, the result is "Mail 3". Names are compared exactly, so "mail" does not clash with
        // "Mail".
        std::string candidate = name;
        for (int n = 2; taken(candidate); ++n)
            candidate = name + " " + std::to_string(n);
        // Kept in the server so that the pointer stays valid after the call; the next call
        // overwrites it.
        server->UniqueName() = candidate;
        if (uniqueName)
            *uniqueName = server->UniqueName().c_str();
    });
}

void WBServerSettingsNewCollection(WBServerRef server, const char* name, const char* indexPath)
{
    LoggedVoid([&] { ServerOf(server)->NewCollection(name ? name : "", indexPath ? indexPath : ""); });
}

void WBServerSettingsGetCollectionNameAndLocation(WBServerRef serverRef, int32_t sourceID, const char** name,
                                                  const char** path)
{
    LoggedVoid([&] {
        // The pointers lead directly into the settings copy. An unknown ID gives empty texts, and
        // as nothing is returned the caller cannot tell that from an index without name and path.
        StarterSettings::Source* source = ServerOf(serverRef)->Settings().SearchSourceWithID(sourceID);
        static const char kEmpty[] = "";
        if (name)
            *name = source ? source->mName.c_str() : kEmpty;
        if (path)
            *path = source ? source->mPath.c_str() : kEmpty;
    });
}

bool WBServerSettingsGetCollectionBackgroundMode(WBServerRef server, int32_t sourceID)
{
    return Logged(false, [&] {
        StarterSettings::Source* source = ServerOf(server)->Settings().SearchSourceWithID(sourceID);
        return source && source->mRunInBackground;
    });
}

void WBServerSettingsSetCollectionBackgroundMode(WBServerRef server, int32_t sourceID, bool background)
{
    LoggedVoid([&] {
        if (StarterSettings::Source* source = ServerOf(server)->Settings().SearchSourceWithID(sourceID)) {
            source->mRunInBackground = background;
            ServerOf(server)->SetModified();
        }
    });
}

void WBServerSettingsGetCollectionSharing(WBServerRef serverRef, int32_t sourceID, bool* remoteConnectionsAllowed,
                                          bool* anonymousLogin, bool* hasAnonymousPassword, const char** sharedRoot,
                                          const char** sharedVolumeName, const char** sharedVolumeURL)
{
    LoggedVoid([&] {
        // All outputs are reset before the index is looked up. An unknown index therefore leaves
        // false and null, whereas a known one gives texts that may be empty but are not null.
        if (remoteConnectionsAllowed)
            *remoteConnectionsAllowed = false;
        if (anonymousLogin)
            *anonymousLogin = false;
        if (hasAnonymousPassword)
            *hasAnonymousPassword = false;
        if (sharedRoot)
            *sharedRoot = nullptr;
        if (sharedVolumeName)
            *sharedVolumeName = nullptr;
        if (sharedVolumeURL)
            *sharedVolumeURL = nullptr;
        Server* server = ServerOf(serverRef);
        StarterSettings::Source* source = server->Settings().SearchSourceWithID(sourceID);
        if (!source)
            return;
        if (remoteConnectionsAllowed)
            *remoteConnectionsAllowed = source->mAllowRemoteConnection;
        if (anonymousLogin)
            *anonymousLogin = source->mAnonymousLogin;
        if (hasAnonymousPassword)
            *hasAnonymousPassword = !source->mAnonymousPasswordHash.empty();
        if (sharedRoot)
            *sharedRoot = source->mSharedRoot.c_str();
        if (sharedVolumeName)
            *sharedVolumeName = source->mSharedVolumeName.c_str();
        if (sharedVolumeURL) {
            // The URL is stored percent-encoded and decoded into a buffer of the server, which
            // leaves the stored one unchanged. The pointer is good until the next call that asks
            // for a URL.
            std::string& decoded = server->DecodedURL();
            decoded = source->mSharedVolumeURL;
            CFileSpec::PercentDecodeURL(decoded);
            *sharedVolumeURL = decoded.c_str();
        }
    });
}

void WBServerSettingsSetCollectionSharing(WBServerRef serverRef, int32_t sourceID, bool remoteConnectionsAllowed,
                                          bool anonymousLogin, bool setPassword, const char* anonymousPassword,
                                          const char* sharedRoot, const char* sharedVolumeName,
                                          const char* sharedVolumeURL)
{
    LoggedVoid([&] {
        Server* server = ServerOf(serverRef);
        StarterSettings& settings = server->Settings();
        const std::string password = anonymousPassword ? anonymousPassword : "";
        // The hash is empty when the password is to be cleared as well as when it is to be left
        // alone; setPassword tells the two apart further down.
        const std::string hash = setPassword && !password.empty() ? settings.HashPassword(password) : std::string();
        StarterSettings::Source* source = settings.SearchSourceWithID(sourceID);
        if (!source)
            return;
        const std::string root = sharedRoot ? sharedRoot : "";
        const std::string volume = sharedVolumeName ? sharedVolumeName : "";
        std::string url = sharedVolumeURL ? sharedVolumeURL : "";
        // Encoded before the comparison, because the setting holds the encoded form. A folder "My
        // Files" is stored as "My%20Files", and comparing it undecoded would report a change on
        // every call.
        CFileSpec::PercentEncodeURL(url);
        // A new password always differs from the stored hash, which the
        // starter sends only as a placeholder.
        const bool changed = source->mAllowRemoteConnection != remoteConnectionsAllowed ||
                             source->mAnonymousLogin != anonymousLogin ||
                             (setPassword && source->mAnonymousPasswordHash != hash) || source->mSharedRoot != root ||
                             source->mSharedVolumeName != volume || source->mSharedVolumeURL != url;
        // Settings equal to the stored ones neither mark the copy as modified nor queue a
        // reconnect.
        if (!changed)
            return;
        source->mAllowRemoteConnection = remoteConnectionsAllowed;
        source->mAnonymousLogin = anonymousLogin;
        if (setPassword)
            source->mAnonymousPasswordHash = hash;
        source->mSharedRoot = root;
        source->mSharedVolumeName = volume;
        source->mSharedVolumeURL = url;
        server->SetModified();
        // An index that runs but is not connected is queued, to be connected once the save has
        // been answered. An index already connected or not running is left as it is.
        if (SearchSource* index = ChildIndex(server->Source(), sourceID);
            index && index->GetConnectionState() == kWBNotConnected && index->GetRunningState() == kWBRunning)
            server->AddReconnect(sourceID);
    });
}

int32_t WBServerSettingsCollectionCountUserUIDs(WBServerRef server, int32_t sourceID)
{
    return Logged<int32_t>(0, [&] {
        StarterSettings::Source* source = ServerOf(server)->Settings().SearchSourceWithID(sourceID);
        return source ? static_cast<int32_t>(source->mUserUIDs.size()) : 0;
    });
}

uint32_t WBServerSettingsCollectionGetUserUID(WBServerRef server, int32_t sourceID, int32_t position)
{
    return Logged<uint32_t>(0, [&]() -> uint32_t {
        StarterSettings& settings = ServerOf(server)->Settings();
        StarterSettings::Source* source = settings.SearchSourceWithID(sourceID);
        if (!source || static_cast<uint32_t>(position) >= source->mUserUIDs.size())
            return 0;
        const int uid = source->mUserUIDs[static_cast<size_t>(position)];
        // A UID whose user is no longer in the settings reads as 0, the same as a position out of
        // range, though it still takes up its position in the list.
        return settings.SearchUserWithUID(uid) ? static_cast<uint32_t>(uid) : 0;
    });
}

// Replaces the UID at a position or appends one just past the end: with two entries, position 2
// adds a third and position 3 is ignored.
void WBServerSettingsCollectionSetUserUID(WBServerRef server, int32_t sourceID, int32_t position, uint32_t uid)
{
    LoggedVoid([&] {
        StarterSettings::Source* source = ServerOf(server)->Settings().SearchSourceWithID(sourceID);
        if (!source || position < 0)
            return;
        auto& uids = source->mUserUIDs;
        const size_t at = static_cast<size_t>(position);
        if (at < uids.size()) {
            // Writing the UID that is already there does not mark the settings as modified, so it
            // causes no save.
            if (uids[at] != static_cast<int>(uid)) {
                uids[at] = static_cast<int>(uid);
                ServerOf(server)->SetModified();
            }
        } else if (at == uids.size()) {
            uids.push_back(static_cast<int>(uid));
            ServerOf(server)->SetModified();
        }
    });
}

void WBServerSettingsCollectionRemoveUserUID(WBServerRef server, int32_t sourceID, int32_t position)
{
    LoggedVoid([&] {
        StarterSettings::Source* source = ServerOf(server)->Settings().SearchSourceWithID(sourceID);
        if (!source || static_cast<uint32_t>(position) >= source->mUserUIDs.size())
            return;
        // The UIDs behind it move down by one, so a caller removing several should go from the
        // highest position to the lowest.
        source->mUserUIDs.erase(source->mUserUIDs.begin() + position);
        ServerOf(server)->SetModified();
    });
}

void WBUpdateAllRunningIndices(WBSearchCenterRef center, int32_t parallelLimit)
{
    SearchCenter* searchCenter = static_cast<SearchCenter*>(center);
    for (size_t i = 0; i < searchCenter->Sources().size(); ++i)
        if (Server* server = searchCenter->Sources()[i]->GetServer())
            WBServerUpdateAllRunningIndices(server, parallelLimit);
}

void WBServerUpdateAllRunningIndices(WBServerRef serverRef, int32_t parallelLimit)
{
    SearchSource* starter = ServerOf(serverRef)->Source();
    SearchCenter* center = starter->GetSearchCenter();
    // Nothing is started here. Each child is handed to the center's queue with the limit, and its
    // kind and state are not looked at on this side.
    for (SearchSource* child : starter->GetChildren())
        center->QueueIndexUpdate(child, parallelLimit);
}

void WBAbortUpdateAllRunningIndices(WBSearchCenterRef center)
{
    SearchCenter* searchCenter = static_cast<SearchCenter*>(center);
    // The queue is emptied before the running updates are stopped, so that those still waiting in
    // it cannot take their place.
    searchCenter->UpdateQueue().clear();
    for (size_t i = 0; i < searchCenter->Sources().size(); ++i)
        if (Server* server = searchCenter->Sources()[i]->GetServer())
            WBServerAbortUpdateAllRunningIndices(server);
}

void WBServerAbortUpdateAllRunningIndices(WBServerRef server)
{
    // An index without a collection has nothing to abort, so it is passed over along with children
    // of other kinds.
    for (SearchSource* child : ServerOf(server)->Source()->GetChildren())
        if (child->GetKind() == SearchSource::kIndex && child->GetCollection())
            WBAbortUpdateIndex(child->GetCollection());
}

// --- C API: paths and folders on the starter's machine ---

bool WBServerCheckPath(WBServerRef serverRef, const char* path, bool* exists, bool* isFolder, bool* isRealFile,
                       bool* isAlias, bool* isDiskImage, bool* isVisible, const char** displayName, int32_t seconds)
{
    // The result says whether the starter answered in time, not whether the path is there: that is
    // told through exists. Without an answer none of the caller's variables is written.
    return Logged(false, [&] {
        Server* server = ServerOf(serverRef);
        const int tag = SendWithPath(server, SP::checkPath, path);
        // Recorded before the wait, since it is the wait that takes the answer, and
        // GetCommandResult reads it as a path check only when the tag is listed.
        server->AddPending(Server::Pending::kPathCheck, tag);
        if (!Wait(server, tag, seconds, Server::Pending::kPathCheck))
            return false;
        const Server::PathCheck& check = server->LastPathCheck();
        if (exists)
            *exists = check.exists;
        CopyPathFacts(check, isFolder, isRealFile, isAlias, isDiskImage, isVisible, displayName);
        return true;
    });
}

bool WBServerCreateFolders(WBServerRef serverRef, const char* path, int32_t seconds)
{
    return Logged(false, [&] {
        Server* server = ServerOf(serverRef);
        return WaitSucceeded(server, SendWithPath(server, SP::createFolders, path), seconds);
    });
}

bool WBServerDeletePath(WBServerRef serverRef, const char* path, int32_t seconds)
{
    return Logged(false, [&] {
        Server* server = ServerOf(serverRef);
        return WaitSucceeded(server, SendWithPath(server, SP::deletePath, path), seconds);
    });
}

bool WBServerMovePath(WBServerRef serverRef, const char* sourcePath, const char* destinationPath, int32_t seconds)
{
    return Logged(false, [&] {
        Server* server = ServerOf(serverRef);
        WBStarterManager* starter = StarterOf(server);
        if (!starter)
            return false;
        mxml_node_t* from = mxmlNewElement(MXML_NO_PARENT, SP::sourcePath);
        XMLHelper::AddString(from, nullptr, std::string(sourcePath ? sourcePath : ""), true);
        mxml_node_t* to = mxmlNewElement(MXML_NO_PARENT, SP::destinationPath);
        XMLHelper::AddString(to, nullptr, std::string(destinationPath ? destinationPath : ""), true);
        // Both paths travel in one command with one tag, so there is a single answer to wait for.
        const int tag = starter->SendAdminCommand(SP::movePath, std::vector<mxml_node_t*>{from, to});
        return WaitSucceeded(server, tag, seconds);
    });
}

int32_t WBServerGetFolderContents(WBServerRef serverRef, const char* path, int32_t seconds)
{
    return Logged<int32_t>(0, [&]() -> int32_t {
        Server* server = ServerOf(serverRef);
        // Emptied before the request, because GetCommandResult appends to the list. After a
        // time-out the list is empty too, and not that of an earlier folder.
        server->Listing().clear();
        const int tag = SendWithPath(server, SP::getFolderContents, path);
        server->AddPending(Server::Pending::kListing, tag);
        if (!Wait(server, tag, seconds, Server::Pending::kListing))
            return 0;
        // An empty folder gives 0 just as a time-out or an exception does. Positions for
        // WBServerGetFolderContentsItem run from 0 to one less than this count and refer to the
        // latest listing.
        return static_cast<int32_t>(server->Listing().size());
    });
}

void WBServerGetFolderContentsItem(WBServerRef serverRef, int32_t position, const char** path, bool* isFolder,
                                   bool* isRealFile, bool* isAlias, bool* isDiskImage, bool* isVisible,
                                   const char** displayName)
{
    const auto& listing = ServerOf(serverRef)->Listing();
    if (static_cast<uint32_t>(position) >= listing.size())
        return;
    const Server::FolderItem& item = listing[static_cast<size_t>(position)];
    if (path)
        *path = item.path.c_str();
    CopyPathFacts(item, isFolder, isRealFile, isAlias, isDiskImage, isVisible, displayName);
}

// Compares the stored location with the wanted one, then has the starter check both. Each check
// gets the full time, so with 10 seconds the call can take about 20. If the second check fails,
// changed and currentExists are already set.
bool WBServerSettingsCheckNewCollectionLocation(WBServerRef serverRef, int32_t sourceID, const char* newPath,
                                                bool* changed, bool* currentExists, bool* newExists, int32_t seconds)
{
    return Logged(false, [&] {
        Server* server = ServerOf(serverRef);
        std::string current;
        server->GetCollectionNameAndLocation(sourceID, nullptr, &current);
        const std::string wanted = newPath ? newPath : "";
        if (changed)
            *changed = current != wanted;
        if (!WBServerCheckPath(server, current.c_str(), currentExists, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, seconds))
            return false;
        return WBServerCheckPath(server, wanted.c_str(), newExists, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, seconds);
    });
}

// Prepares the folders on the starter's machine, then changes the copy. Up to four remote steps
// run, namely check, create, delete and move; at 10 seconds each, the caller may wait about 40
// seconds. The settings still have to be saved afterwards.
bool WBServerSettingsSetCollectionNameAndLocation(WBServerRef serverRef, int32_t sourceID, const char* nameText,
                                                  const char* pathText, bool move, bool deleteExisting)
{
    return Logged(false, [&] {
        Server* server = ServerOf(serverRef);
        const std::string name = nameText ? nameText : "";
        const std::string path = pathText ? pathText : "";
        std::string current;
        if (!server->GetCollectionNameAndLocation(sourceID, nullptr, &current))
            return false;
        // The folder of an index that runs is never touched, and the index's
        // own folder is never deleted as the "existing" one.
        const bool folderSteps = server->IsCollectionStopped(sourceID);
        SearchCenter* center = server->Source()->GetSearchCenter();
        if (folderSteps && path != current) {
            const char* folder = nullptr;
            server->Source()->GetSearchCenter()->SplitPathname(path.c_str(), &folder, nullptr);
            const std::string folderPath = folder;
            // Starts as true, so the folder is created only when the starter has answered that it
            // does not exist; a check that timed out creates nothing.
            bool exists = true;
            if (WBServerCheckPath(server, folderPath.c_str(), &exists, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, kPathStepSeconds) &&
                !exists)
                WBServerCreateFolders(server, folderPath.c_str(), kPathStepSeconds);
            // Each remote step runs the client's idle work, so the server is looked up again
            // before the next step uses it.
            if (!ServerLive(center, server))
                return false;
            // Comes before the move, so that what lies at the new path is out of the way when the
            // index arrives there.
            if (deleteExisting)
                WBServerDeletePath(server, path.c_str(), kPathStepSeconds);
            if (!ServerLive(center, server))
                return false;
            // A move that failed leaves the copy pointing where the index is.
            if (move && !WBServerMovePath(server, current.c_str(), path.c_str(), kPathStepSeconds))
                return false;
        }
        // The copy is changed last, after the folder steps. For an index that is not stopped no
        // folder step was made, and this call refuses the change too.
        return server->SetCollectionNameAndLocation(sourceID, name, path);
    });
}

bool WBServerSettingsDeleteCollection(WBServerRef server, int32_t sourceID, int32_t seconds)
{
    return Logged(false, [&] { return ServerOf(server)->DeleteCollection(sourceID, seconds); });
}

void WBSuggestVolumeNameAndURLForSharedPath(WBServerRef serverRef, const char* pathText, const char** volumeNameOut,
                                            const char** urlOut)
{
    LoggedVoid([&] {
        Server* server = ServerOf(serverRef);
        // Both results are kept in the server, so the pointers given out at the end last until the
        // next suggestion.
        std::string& volumeName = server->SuggestedVolumeName();
        std::string& url = server->SuggestedVolumeURL();
        volumeName.clear();
        url.clear();
        ustring path, name;
        CUTFConverter::ConvertUTF8toUTF16(pathText ? pathText : "", path);
        std::string scheme;
        // A leading slash selects an afp URL, and any other path that is not empty an smb one.
        // "/Users/guest/Music" gives the volume name "Music", and so does "C:\Shares\Music".
        if (!path.empty() && path[0] == '/') {
            scheme = "afp://";
            // A slash at the end is dropped, as the name is what follows the last one. "/" alone
            // is left as it is and is then recognised as the root by its length.
            if (path.size() > 1 && path.back() == '/')
                path.pop_back();
            if (path.size() < 2) {
                // The root has no last component to take a name from, so the starter is asked for
                // a listing and the first item's display name is used. This waits up to 60 seconds
                // and replaces the server's previous listing.
                if (WBServerGetFolderContents(server, "", 60) > 0)
                    volumeName = server->Listing()[0].displayName;
            } else {
                const size_t slash = path.rfind('/');
                name = path.substr(slash + 1);
                CUTFConverter::ConvertUTF16toUTF8(name, volumeName);
                // "Public" alone says little, so the folder above it is used. In
                // "/Users/guest/Public" the last slash is at 12 and the one before at 6, so 5
                // characters from 7 give "guest" and the name becomes "guest's Public Folder". For
                // "/Public" there is nothing above, and the name stays.
                if (volumeName == "Public" && slash != 0) {
                    const size_t before = path.rfind('/', slash - 1);
                    CUTFConverter::ConvertUTF16toUTF8(path.substr(before + 1, slash - before - 1), volumeName);
                    volumeName += "'s Public Folder";
                }
            }
        } else if (!path.empty()) {
            scheme = "smb://";
            const size_t backslash = path.rfind('\\');
            // Without a backslash the whole text is the name. A path ending in one gives an empty
            // name, and then no URL is built.
            name = backslash == ustring::npos ? path : path.substr(backslash + 1);
            CUTFConverter::ConvertUTF16toUTF8(name, volumeName);
        }
        if (!volumeName.empty()) {
            WBSourceInfos infos;
            WBGetSourceInfos(server->Source(), &infos);
            std::string host = infos.host ? infos.host : "";
            // The loopback address would lead every other machine back to itself, so this
            // machine's own name goes into the URL instead.
            if (host == "127.0.0.1") {
                CNetConnection connection;
                connection.GetLocalHostName(&host);
            }
            // Not percent-encoded at this point; WBServerSettingsSetCollectionSharing encodes the
            // URL when it is stored.
            url = scheme + host + "/" + volumeName;
        }
        // The client's own mount of that path names the volume only when the
        // starter is this machine: a remote starter's path is not ours.
        if (server->Source()->IsLocal() && pathText && *pathText) {
            std::string mountPoint, diskImage, serverURL;
            CFileSpec(pathText, false).GetVolumeInfo(mountPoint, diskImage, serverURL);
            // The URL the volume is really mounted from takes precedence over the one put together
            // above; the volume name stays as derived from the path.
            if (!serverURL.empty())
                url = serverURL;
        }
        // Both texts are empty and not null when nothing could be suggested, for instance for an
        // empty path.
        if (volumeNameOut)
            *volumeNameOut = volumeName.c_str();
        if (urlOut)
            *urlOut = url.c_str();
    });
}
