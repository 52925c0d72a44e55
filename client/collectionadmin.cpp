// Collection administration: an index's progress, updates, command results,
// launches and logs through its starter, the editing of its settings, and
// the serialised update queue of the search center.

#include "client/collectionadmin.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

#include "client/adminmodels.h"
#include "client/searchcenter.h"
#include "client/startermanager.h"
#include "client/wimbrelmanager.h"
#include "client/wimbrelsearch.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/platform/thread.h"
#include "indexer/wimbrelprotocol.h"
#include "starter/starterprotocol.h"

namespace WP = WimbrelProtocol;

namespace {

// The node type is tested first because text nodes may stand between the elements; they count as
// no match.
bool NameIs(mxml_node_t* node, const char* name)
{
    const char* element = mxmlGetType(node) == MXML_ELEMENT ? mxmlGetElement(node) : nullptr;
    return element && std::strcmp(element, name) == 0;
}

// The container of the items: the first child of tree named container, or
// tree itself; null when missing.
mxml_node_t* Container(mxml_node_t* tree, const char* container)
{
    if (!tree)
        return nullptr;
    return container ? XMLHelper::GetElement(tree, container) : tree;
}

// Gathers the matching direct children in document order before anything is done with them, so a
// caller may delete nodes while it goes through the list. The pointers are borrowed from the tree.
// A null tree or a missing container gives an empty list.
std::vector<mxml_node_t*> Items(mxml_node_t* tree, const char* container, const char* item)
{
    std::vector<mxml_node_t*> items;
    mxml_node_t* parent = Container(tree, container);
    if (!parent)
        return items;
    for (mxml_node_t* child = mxmlGetFirstChild(parent); child; child = mxmlGetNextSibling(child))
        if (NameIs(child, item))
            items.push_back(child);
    return items;
}

// Callers test the result for null, so a handle that fails validation ends in their own "nothing
// done" result.
Collection* Valid(WBCollectionRef collection) { return static_cast<Collection*>(_WBValidateCollection(collection)); }

// Takes null so that the result of Valid can be passed straight in; one null test then covers both
// an invalid collection and a source without an index manager.
WBWimbrelManager* IndexManager(Collection* collection)
{
    return collection ? collection->Source()->GetIndexManager() : nullptr;
}

}  // namespace

// --- Collection ---

Collection::Collection(SearchSource* source) : mSource(source)
{
    // One counter for all collections, starting at 1, so that 0 can stand for "none" in a queue
    // entry. The number tells apart two collections that memory reuse puts at the same address;
    // ProcessUpdateQueue compares it before it trusts a stored pointer.
    static std::atomic<uint64_t> made{0};
    mNumber = ++made;
}

Collection::~Collection()
{
    if (mSettings)
        mxmlDelete(mSettings);
}

// Takes one waiting answer out of the results: the one with the given tag or, for tag 0, the next
// one. An answer to the pending settings or status request also replaces the collection's settings
// tree or status; other answers are only reported. Each answer can be taken once, and tag is set
// to the one the answer carries.
bool Collection::GetCommandResult(int& tag, bool& success)
{
    mxml_node_t* result = mResults.Take(tag);
    if (!result)
        return false;
    int found = 0;
    XMLHelper::GetConditionalInt(result, WP::resultTag, found);
    tag = found;
    // An answer that does not say it succeeded did not.
    success = false;
    XMLHelper::GetBool(result, WP::resultSuccess, success);
    // The test against 0 is needed because 0 is also what the pending tags hold when nothing was
    // asked; an answer without a tag would otherwise pass for a settings answer.
    if (found != 0 && found == mPendingSettingsTag) {
        mPendingSettingsTag = 0;
        mSettingsTag = found;
        if (mSettings)
            mxmlDelete(mSettings);
        // The old tree is gone by now even when the answer brings no settings, which leaves null
        // here. Node pointers taken from the old tree must not be used after this call.
        mSettings = XMLHelper::GetElement(result, WP::resultSettings);
        if (mSettings) {
            // Detached from the answer, which is deleted below; from here on the collection owns
            // the tree and frees it.
            mxmlRemove(mSettings);
            XMLHelper::CleanupWhiteSpace(mSettings);
        }
        // The list is now as the index sent it, so WBSetCollectionSettings leaves it out again
        // until the client edits it.
        mIgnoredFilesEdited = false;
    } else if (found != 0 && found == mPendingStatusTag) {
        mPendingStatusTag = 0;
        // Reset first, so that a value this answer lacks is not left over from the status before.
        mStatus = CollectionStatus();
        if (mxml_node_t* status = XMLHelper::GetElement(result, WP::resultIndexStatus)) {
            mStatus.received = true;
            XMLHelper::GetInt(status, WP::resultStatus, mStatus.status);
            XMLHelper::GetInt(status, WP::resultItemsTotal, mStatus.itemsTotal);
            XMLHelper::GetInt(status, WP::resultItemsDone, mStatus.itemsDone);
            XMLHelper::GetInt(status, WP::resultItemsNextPhase, mStatus.itemsNextPhase);
            XMLHelper::GetInt(status, WP::resultTimeRemaining, mStatus.timeRemaining);
            XMLHelper::GetBool(status, WP::resultOrphanFilesNotPruned, mStatus.orphanFilesNotPruned);
            XMLHelper::GetDateTime(status, WP::resultLastUpdateDate, mStatus.lastUpdateDate);
            XMLHelper::GetInt(status, WP::resultDocumentCount, mStatus.documentCount);
            XMLHelper::GetInt(status, WP::resultIndexSizeKB, mStatus.indexSizeKB);
            XMLHelper::GetInt(status, WP::resultIndexCompactSizeKB, mStatus.compactedIndexSizeKB);
            XMLHelper::GetBool(status, WP::resultBlacklistUpdated, mStatus.blacklistUpdated);
            XMLHelper::GetBool(status, WP::resultRebuilding, mStatus.rebuilding);
            XMLHelper::GetBool(status, WP::resultIncomplete, mStatus.incomplete);
            XMLHelper::GetInt(status, WP::resultFilesAdded, mStatus.filesAdded);
            XMLHelper::GetInt(status, WP::resultFilesChanged, mStatus.filesChanged);
            XMLHelper::GetInt(status, WP::resultFilesRemoved, mStatus.filesRemoved);
        }
        // Counts status answers, also one without a status element. The update queue compares
        // these counts, not times, to tell whether a status came after a command.
        ++mStatusSerial;
    }
    mxmlDelete(result);
    return true;
}

int Collection::SettingsCountArrayItems(mxml_node_t* tree, const char* container, const char* item)
{
    return static_cast<int>(Items(tree, container, item).size());
}

// n counts from 0 among the matching elements only. Each call walks the children again, so an
// index holds only until an item is added or removed.
mxml_node_t* Collection::SettingsGetArrayItem(mxml_node_t* tree, const char* container, const char* item, int n)
{
    const std::vector<mxml_node_t*> items = Items(tree, container, item);
    if (n < 0 || n >= static_cast<int>(items.size()))
        return nullptr;
    return items[static_cast<size_t>(n)];
}

// Removes the half-open range from first up to, but not including, end. Positions are those before
// the call: first 1 and end 3 on four items delete items 1 and 2 and leave 0 and 3. Positions
// outside the list are ignored.
void Collection::SettingsRemoveArrayItem(mxml_node_t* tree, const char* container, const char* item, int first,
                                         int end)
{
    const std::vector<mxml_node_t*> items = Items(tree, container, item);
    for (int p = 0; p < static_cast<int>(items.size()); ++p)
        if (first <= p && p < end)
            mxmlDelete(items[static_cast<size_t>(p)]);
}

// Only the matching children go; the container element stays, empty or with its other content.
void Collection::SettingsClearArray(mxml_node_t* tree, const char* container, const char* item)
{
    for (mxml_node_t* node : Items(tree, container, item))
        mxmlDelete(node);
}

void Collection::SettingsAddArrayItem(mxml_node_t* tree, const char* container, const char* item,
                                      const std::string& text)
{
    if (!tree)
        return;
    // The container is made with the first item, so settings that lack it can still take one.
    mxml_node_t* parent = container ? XMLHelper::GetOrAddElement(tree, container) : tree;
    XMLHelper::AddString(parent, item, text, true);
}

// --- Progress, updates and results ---

int32_t WBGetIndexingProgress(WBCollectionRef collectionRef, WBIndexingProgress* progress)
{
    // Does not wait: it copies the last status received and sees to it that a request for the next
    // one is on its way. Progress therefore lags one poll or more behind the index. The result is
    // the tag of the outstanding request, 0 when there is no manager. The update queue passes a
    // null progress just to keep the requests going.
    Collection* collection = Valid(collectionRef);
    WBWimbrelManager* manager = IndexManager(collection);
    if (!manager)
        return 0;
    // A status answer already here is applied now: the progress shown never
    // waits for the client to take its results.
    if (int tag = collection->PendingStatusTag(); tag != 0 && collection->Results().Has(tag)) {
        // The success flag is not used; the call is made for what it does to the collection. It
        // stores the status and clears the pending tag, which lets the next request go out just
        // below.
        bool success = false;
        collection->GetCommandResult(tag, success);
    }
    // One request at a time: a second one would take over the pending tag, and the answer to the
    // first would no longer be applied.
    if (collection->PendingStatusTag() == 0)
        collection->SetPendingStatusTag(manager->SendAdminCommand(WP::getIndexStatus));
    if (progress) {
        const CollectionStatus& status = collection->Status();
        *progress = WBIndexingProgress{};
        progress->status = status.status;
        progress->itemsTotal = status.itemsTotal;
        progress->itemsDone = status.itemsDone;
        progress->itemsNextPhase = status.itemsNextPhase;
        progress->timeRemaining = status.timeRemaining;
        progress->orphanFilesNotPruned = status.orphanFilesNotPruned;
        progress->lastUpdateDate = static_cast<int32_t>(status.lastUpdateDate);
        progress->documentCount = status.documentCount;
        progress->indexSizeKB = status.indexSizeKB;
        progress->compactedIndexSizeKB = status.compactedIndexSizeKB;
        progress->blacklistUpdated = status.blacklistUpdated;
        progress->rebuilding = status.rebuilding;
        progress->incomplete = status.incomplete;
    }
    return collection->PendingStatusTag();
}

// Reads the stored status and asks the index nothing, so the counts are as old as the last status
// answer. One negative count makes the whole set unavailable, and then none of the outputs is
// written.
bool WBGetIndexingFileCounts(WBCollectionRef collectionRef, int32_t* added, int32_t* changed, int32_t* removed)
{
    const Collection* collection = Valid(collectionRef);
    if (!collection)
        return false;
    const CollectionStatus& status = collection->Status();
    if (status.filesAdded < 0 || status.filesChanged < 0 || status.filesRemoved < 0)
        return false;
    *added = status.filesAdded;
    *changed = status.filesChanged;
    *removed = status.filesRemoved;
    return true;
}

// Adds one index to a total that starts at status 100. Status 1 wins over the others and stays; a
// status from 200 up replaces 100; two different ones from 200 up become 204. For example, indexes
// with 201, 201 and 203 give 201, 201 and then 204, and a fourth with 1 gives 1. Other statuses
// leave the total's status as it is.
void MergeIndexingProgress(WBIndexingProgress& merged, const WBIndexingProgress& index, int32_t* busyCount)
{
    if (index.status == 1) {
        merged.status = 1;
    } else if (index.status >= 200 && merged.status != 1) {
        if (merged.status == 100)
            merged.status = index.status;
        else if (merged.status != index.status)
            merged.status = 204;
    }
    merged.itemsTotal += index.itemsTotal;
    merged.itemsDone += index.itemsDone;
    merged.itemsNextPhase += index.itemsNextPhase;
    // The longest time, not the sum, since the whole is finished when its slowest index is: 40 and
    // 90 give 90.
    merged.timeRemaining = std::max(merged.timeRemaining, index.timeRemaining);
    merged.orphanFilesNotPruned = merged.orphanFilesNotPruned || index.orphanFilesNotPruned;
    merged.blacklistUpdated = merged.blacklistUpdated || index.blacklistUpdated;
    merged.rebuilding = merged.rebuilding || index.rebuilding;
    merged.incomplete = merged.incomplete || index.incomplete;
    // The earliest date any index was updated, whatever the order; an index
    // never updated (0) leaves it.
    if (index.lastUpdateDate != 0 && (merged.lastUpdateDate == 0 || index.lastUpdateDate < merged.lastUpdateDate))
        merged.lastUpdateDate = index.lastUpdateDate;
    merged.documentCount += index.documentCount;
    merged.indexSizeKB += index.indexSizeKB;
    merged.compactedIndexSizeKB += index.compactedIndexSizeKB;
    // Counted by the index's own status, so the count stays right once the merged status is fixed
    // at 1 or 204.
    if (index.status >= 200 && busyCount)
        ++*busyCount;
}

// Polls the indexes that have a collection and are not being removed, and merges what they report.
// One whose poll returns 0 is left out, since no request to it is outstanding. With no index to
// merge, the result is status 100 with zero counts, not a failure.
void WBGetSyntheticIndexingProgress(WBSearchCenterRef center, WBIndexingProgress* progress, int32_t* busyCount)
{
    WBIndexingProgress merged{};
    merged.status = 100;
    int32_t count = 0;
    for (size_t i = 0; i < static_cast<SearchCenter*>(center)->Sources().size(); ++i) {
        SearchSource* source = static_cast<SearchCenter*>(center)->Sources()[i].get();
        if (source->GetKind() != SearchSource::kIndex || !source->GetCollection() || source->IsBeingRemoved())
            continue;
        WBIndexingProgress index{};
        if (WBGetIndexingProgress(source->GetCollection(), &index) == 0)
            continue;
        MergeIndexingProgress(merged, index, &count);
    }
    if (progress)
        *progress = merged;
    if (busyCount)
        *busyCount = count;
}

namespace {

// Returns the tag under which the answer will come, or 0 when nothing was sent because the handle
// is invalid or there is no manager.
int32_t Send(WBCollectionRef collectionRef, const char* command)
{
    WBWimbrelManager* manager = IndexManager(Valid(collectionRef));
    return manager ? manager->SendAdminCommand(command) : 0;
}

// A status request sent right behind a command that starts a round: the
// indexer answers it after queueing the round, so the progress shows that
// round even when it ends before the next poll. A request still pending was
// sent before the command; its late answer is dropped (tags no longer match).
void AskStatusAfter(WBCollectionRef collectionRef, int32_t commandTag)
{
    Collection* collection = Valid(collectionRef);
    WBWimbrelManager* manager = IndexManager(collection);
    if (!manager || commandTag == 0)
        return;
    // Takes over the pending tag without looking at it, unlike WBGetIndexingProgress. For example,
    // with status request 7 pending, an update sent as 8 and this request as 9, the pending tag
    // becomes 9 and answer 7 changes no status. It has to run after the command is sent, or the
    // status could describe the time before it.
    collection->SetPendingStatusTag(manager->SendAdminCommand(WP::getIndexStatus));
}

}  // namespace

// The tag returned is that of the update command. The status request sent behind it is tracked
// inside the collection, and its answer shows up through the progress.
int32_t WBUpdateIndex(WBCollectionRef collection)
{
    const int32_t tag = Send(collection, WP::updateIndex);
    AskStatusAfter(collection, tag);
    return tag;
}
int32_t WBAbortUpdateIndex(WBCollectionRef collection) { return Send(collection, WP::abortUpdate); }
int32_t WBCompactIndex(WBCollectionRef collection) { return Send(collection, WP::compactIndex); }

int32_t WBUpdatePath(WBCollectionRef collectionRef, const char* path, bool indexInvisibleFiles)
{
    WBWimbrelManager* manager = IndexManager(Valid(collectionRef));
    if (!manager)
        return 0;
    // Both parameters are made without a parent and passed on with the command; they are not freed
    // here. A null path is sent as an empty text.
    mxml_node_t* pathElement = mxmlNewElement(MXML_NO_PARENT, WP::path);
    XMLHelper::AddString(pathElement, nullptr, std::string(path ? path : ""), true);
    mxml_node_t* invisible = mxmlNewElement(MXML_NO_PARENT, WP::indexInvisible);
    XMLHelper::AddString(invisible, nullptr, std::string(indexInvisibleFiles ? "true" : "false"));
    const int32_t tag = manager->SendAdminCommand(WP::updatePath, std::vector<mxml_node_t*>{pathElement, invisible});
    AskStatusAfter(collectionRef, tag);
    return tag;
}

bool WBGetNextCommandResult(WBCollectionRef collectionRef, int32_t* tag, bool* success)
{
    // Cleared before the checks, so the caller reads 0 whenever the result is false.
    if (tag)
        *tag = 0;
    Collection* collection = Valid(collectionRef);
    if (!collection || !tag || !success)
        return false;
    // Tag 0 asks for whichever answer waits next. Taking a status or settings answer this way also
    // applies it to the collection.
    int found = 0;
    if (!collection->GetCommandResult(found, *success))
        return false;
    *tag = found;
    return true;
}

// The result says whether the answer was there; success says how the command ended. A second call
// for the same tag returns false, because the first one removed the answer.
bool WBGetSpecificCommandResult(WBCollectionRef collectionRef, int32_t tag, bool* success)
{
    Collection* collection = Valid(collectionRef);
    if (!collection || !success || tag == 0)
        return false;
    int found = tag;
    return collection->GetCommandResult(found, *success);
}

bool WBIsCollectionCommandPending(WBCollectionRef collectionRef, int32_t tag)
{
    Collection* collection = Valid(collectionRef);
    WBWimbrelManager* manager = IndexManager(collection);
    if (!manager || tag == 0)
        return false;
    // Covers the whole way of a command: still unanswered by the index, or answered and not yet
    // taken. False after a failed attempt to take the answer therefore means that none will come,
    // which WBGetCollectionSettingsWithTimeout relies on.
    return manager->IsAdminCommandUnanswered(tag) || collection->Results().Has(tag);
}

// Returns one answer per call and starts again at the first source each time, so a client calls it
// until it returns false. Sources late in the list are reached once the earlier ones have no
// answers left.
bool WBGetNextCollectionCommandResult(WBSearchCenterRef center, WBCollectionRef* collection, int32_t* tag,
                                      bool* success)
{
    if (!collection || !tag || !success)
        return false;
    for (size_t i = 0; i < static_cast<SearchCenter*>(center)->Sources().size(); ++i) {
        SearchSource* source = static_cast<SearchCenter*>(center)->Sources()[i].get();
        if (!source->GetCollection())
            continue;
        *tag = 0;
        if (WBGetNextCommandResult(source->GetCollection(), tag, success)) {
            *collection = source->GetCollection();
            return true;
        }
    }
    return false;
}

WBSourceRef WBGetCollectionSource(WBCollectionRef collectionRef)
{
    Collection* collection = Valid(collectionRef);
    return collection ? collection->Source() : nullptr;
}

WBCollectionRef WBGetUniqueCollection(WBSearchCenterRef centerRef)
{
    SearchCenter* center = static_cast<SearchCenter*>(centerRef);
    // The local indexer is preferred whenever it is administered and has a collection. Otherwise
    // the first suitable source in list order is taken, so the choice can change as sources log in
    // and out.
    SearchSource* local = center->LocalIndexerSource();
    if (local && local->IsLoggedIn() && local->IsAdministrator() && local->GetCollection())
        return local->GetCollection();
    for (const std::unique_ptr<SearchSource>& source : center->Sources())
        if (!source->IsBeingRemoved() && source->IsLoggedIn() && source->IsAdministrator() &&
            source->GetIndexManager() && source->GetCollection())
            return source->GetCollection();
    return nullptr;
}

// --- Launches and logs through the parent starter ---

namespace {

// The parent starter's manager of an index, when it is logged in as administrator.
WBStarterManager* AdministeredStarter(SearchSource* source)
{
    // The login that counts is the parent starter's, not the index's own: a stopped index has no
    // login and must still be open to a launch. Null makes the launch, rebuild and log request
    // functions do nothing or return 0.
    if (source->GetKind() != SearchSource::kIndex || !source->GetParent())
        return nullptr;
    SearchSource* parent = source->GetParent();
    WBStarterManager* starter = parent->GetStarterManager();
    if (!starter || !parent->IsLoggedIn() || !parent->IsAdministrator())
        return nullptr;
    return starter;
}

}  // namespace

// False also when the starter cannot be asked, so a caller cannot tell "off" from "not known" by
// this result alone.
bool WBGetSourceAutoLaunch(WBSourceRef sourceRef)
{
    SearchSource* source = static_cast<SearchSource*>(sourceRef);
    WBStarterManager* starter = AdministeredStarter(source);
    return starter && starter->GetSourceAutoLaunch(source->GetSourceID());
}

void WBSetSourceAutoLaunch(WBSourceRef sourceRef, bool autoLaunch)
{
    SearchSource* source = static_cast<SearchSource*>(sourceRef);
    if (WBStarterManager* starter = AdministeredStarter(source))
        starter->SetSourceAutoLaunch(source->GetSourceID(), autoLaunch);
}

// A source without a collection is launched without a look at its running state. One with a
// collection goes on only when the starter lists it as stopped or its launch as failed.
void WBLaunchSource(WBSourceRef sourceRef, bool rebuild, bool reactivate)
{
    SearchSource* source = static_cast<SearchSource*>(sourceRef);
    WBStarterManager* starter = AdministeredStarter(source);
    if (!starter)
        return;
    if (source->GetCollection()) {
        // Still logged in: a running index is not launched. One its starter
        // lists stopped has ended while the end of its connection is still on
        // the way (a loaded machine): that connection is ended as its peer's,
        // so that the index launched again is connected, and the launch goes.
        const WBRunningState state = source->GetRunningState();
        if (state != kWBRunningStopped && state != kWBRunningLaunchFailed)
            return;
        source->GetIndexManager()->DropConnection();
    }
    starter->LaunchSource(rebuild, source->GetSourceID(), reactivate);
}

// Rebuilding is an option of a launch, so an index has to be stopped first. A stopped one, or one
// whose launch failed, is launched at once with the rebuild flag; a running one is remembered and
// told to quit. In other states the request has no effect.
void WBRebuildIndex(WBSourceRef sourceRef)
{
    SearchSource* source = static_cast<SearchSource*>(sourceRef);
    if (!AdministeredStarter(source))
        return;
    switch (source->GetRunningState()) {
    case kWBRunningStopped:
    case kWBRunningLaunchFailed:
        WBLaunchSource(source, true, false);
        break;
    case kWBRunning:
        // Listed before the quit is sent, so that the center already knows of the wish when the
        // index ends. The launch itself is not made here.
        source->GetSearchCenter()->AddToRebuildList(source);
        WBQuitSource(source, false, false);
        break;
    default:
        break;
    }
}

// Only asks for the logs. WBGetSourceLogs hands out what the source holds, so a client calls it
// after the answer has come.
int32_t WBRequestSourceLogs(WBSourceRef sourceRef, int32_t truncateSize)
{
    SearchSource* source = static_cast<SearchSource*>(sourceRef);
    WBStarterManager* starter = AdministeredStarter(source);
    return starter ? starter->RequestSourceLogs(source->GetSourceID(), truncateSize) : 0;
}

// Sends no request. The texts belong to the source's log record and hold only until that changes,
// so a caller that keeps them has to copy them. Each output may be null; a source that is not an
// index gives empty texts and size 0.
void WBGetSourceLogs(WBSourceRef sourceRef, const char** indexerLogPath, int32_t* indexerLogSize,
                     const char** indexerLogTail, const char** crawlerLogPath, int32_t* crawlerLogSize,
                     const char** crawlerLogTail)
{
    SearchSource* source = static_cast<SearchSource*>(sourceRef);
    // Static, so that the pointer handed out still holds after the return.
    static const char kEmpty[] = "";
    const SearchSource::Logs* logs = source->GetKind() == SearchSource::kIndex ? &source->IndexLogs() : nullptr;
    if (indexerLogPath)
        *indexerLogPath = logs ? logs->indexerPath.c_str() : kEmpty;
    if (indexerLogSize)
        *indexerLogSize = logs ? logs->indexerSize : 0;
    if (indexerLogTail)
        *indexerLogTail = logs ? logs->indexerTail.c_str() : kEmpty;
    if (crawlerLogPath)
        *crawlerLogPath = logs ? logs->crawlerPath.c_str() : kEmpty;
    if (crawlerLogSize)
        *crawlerLogSize = logs ? logs->crawlerSize : 0;
    if (crawlerLogTail)
        *crawlerLogTail = logs ? logs->crawlerTail.c_str() : kEmpty;
}

// --- The update queue (step 5 of WBIdle) ---

namespace {

// True while the index may still bring a collection: it connects as administrator, its connection
// is being made or stands, and it has not logged in without administration. That last case is
// final, since waiting longer would not change the rights it was given.
bool AdminLoginPending(const SearchSource* index)
{
    const int state = index->GetConnectionState();
    return index->GetKind() == SearchSource::kIndex && !index->IsBeingRemoved() &&
           index->ConnectsAsAdministrator() && (state == kWBConnecting || state == kWBConnected) &&
           !(index->IsLoggedIn() && !index->IsAdministrator());
}

}  // namespace

// A limit of 0 means send now; another value puts the index in the queue, from which
// ProcessUpdateQueue sends no more than that many side by side. An index with neither a collection
// nor an administrator login on its way is ignored.
void SearchCenter::QueueIndexUpdate(SearchSource* index, int parallelLimit)
{
    Collection* collection = index->GetCollection();
    if (!collection && !AdminLoginPending(index))
        return;
    // Goes past the queue and its check for duplicates, so an entry already queued for this
    // collection stays and gets its own turn later.
    if (collection && parallelLimit == 0) {
        SendQueuedUpdate(collection);
        return;
    }
    // An index is queued once. A collection is compared by address and number, since an address
    // can be reused; without a collection the index itself is compared. An entry whose update is
    // running still counts, so a request made during that update is dropped, and its limit with
    // it.
    if (std::any_of(mUpdateQueue.begin(), mUpdateQueue.end(), [&](const UpdateSerialElem& entry) {
            return collection ? entry.collection == collection && entry.collectionNumber == collection->Number()
                              : entry.pendingIndex == index;
        }))
        return;
    UpdateSerialElem entry;
    entry.index = index;
    entry.collection = collection;
    if (collection) {
        entry.collectionNumber = collection->Number();
        // The status count at the time of queueing. ProcessUpdateQueue does not start the entry
        // until a newer status has arrived.
        entry.queuedSerial = collection->StatusSerial();
    }
    else
        entry.pendingIndex = index;
    // With limit 0 only an index without a collection gets this far; its update is sent as soon as
    // the login brings one.
    entry.sendAtOnce = parallelLimit == 0;
    mUpdateQueue.push_back(entry);
    // There is one limit for the whole queue, so the latest request sets it for the entries queued
    // earlier too.
    if (parallelLimit != 0)
        mUpdateLimit = parallelLimit;
}

// Sends the update and notes its tag, so that a client can follow a command it did not send
// itself. Tag 0 means nothing was sent, and nothing is noted.
void SearchCenter::SendQueuedUpdate(Collection* collection)
{
    const int tag = WBUpdateIndex(collection);
    if (tag == 0)
        return;
    // The list is bounded for clients that do not fetch it: the oldest note goes, while the update
    // it tells of runs on.
    if (mQueuedUpdatesSent.size() >= kQueuedUpdatesKept)
        mQueuedUpdatesSent.pop_front();
    mQueuedUpdatesSent.push_back({collection->Source(), collection, tag});
}

bool SearchCenter::TakeQueuedUpdateSent(QueuedUpdateSent& sent)
{
    while (!mQueuedUpdatesSent.empty()) {
        sent = mQueuedUpdatesSent.front();
        mQueuedUpdatesSent.pop_front();
        // An index removed since has nothing to follow.
        const bool known =
            std::any_of(mSources.begin(), mSources.end(), [&](const std::unique_ptr<SearchSource>& source) {
                // The noted index is only compared, not followed, because its source may have been
                // deleted meanwhile.
                return source.get() == sent.index && !source->IsBeingRemoved();
            });
        if (known)
            return true;
    }
    return false;
}

// Moves the answers a collection still holds into the center's own list, where TakeAnswer finds
// them by handle and tag after the collection is gone.
void SearchCenter::KeepAnswers(const SearchSource* index, Collection& collection)
{
    int tag = 0;
    bool success = false;
    while (collection.GetCommandResult(tag, success)) {
        // An answer without a tag could not be asked for later, so it is dropped.
        if (tag == 0)
            continue;
        // Beyond the limit the oldest answers give way to the newest.
        if (mAnswersAtEnd.size() >= kAnswersKept)
            mAnswersAtEnd.pop_front();
        mAnswersAtEnd.push_back({index, &collection, tag, success});
        // Back to 0, so that the next round takes whichever answer waits and not one with the tag
        // just seen.
        tag = 0;
    }
}

// Without a new collection it drops the answers kept for the index. With one it drops those that
// other indexes left under the same address. For example, index A leaves answer 5 under an address
// that a collection of index B gets next; B's own command 5 would otherwise find A's answer.
void SearchCenter::ForgetAnswers(const SearchSource* index, const Collection* newCollection)
{
    // A source's tags never repeat: its own answers stay valid under a handle
    // its next collection reuses; another's would be taken for its own.
    std::erase_if(mAnswersAtEnd, [&](const AnswerAtEnd& answer) {
        return newCollection ? answer.collection == newCollection && answer.index != index : answer.index == index;
    });
}

// The handle serves as a key and is not followed, since its collection may no longer exist. A
// found answer is removed, so it is given out once.
bool SearchCenter::TakeAnswer(const void* collection, int tag, bool& success)
{
    for (auto it = mAnswersAtEnd.begin(); it != mAnswersAtEnd.end(); ++it) {
        if (it->collection == collection && it->tag == tag) {
            success = it->success;
            mAnswersAtEnd.erase(it);
            return true;
        }
    }
    return false;
}

// The handle is not validated, as an ended collection would fail that. Since it no longer leads to
// its center either, the centers are searched one after the other.
bool WBTakeCommandAnsweredAtItsEnd(WBCollectionRef collection, int32_t tag, bool* success)
{
    if (!collection || tag == 0 || !success)
        return false;
    for (SearchCenter* center : SearchCenterList())
        if (center->TakeAnswer(collection, tag, *success))
            return true;
    return false;
}

bool WBGetNextQueuedUpdateSent(WBSearchCenterRef center, WBSourceRef* index, WBCollectionRef* collection,
                               int32_t* tag)
{
    SearchCenter::QueuedUpdateSent sent{};
    // The outputs are checked before the note is taken: taking removes it, and a call with a null
    // pointer would lose it. Only the index is known to be present still; the collection may have
    // ended since the update was sent.
    if (!center || !index || !collection || !tag || !static_cast<SearchCenter*>(center)->TakeQueuedUpdateSent(sent))
        return false;
    *index = sent.index;
    *collection = sent.collection;
    *tag = sent.tag;
    return true;
}

// An index whose administrator login was pending, or whose connection ended
// before its turn, takes its collection once logged in; false when it went
// away or logged in without administration.
bool SearchCenter::TakePendingCollection(UpdateSerialElem& entry)
{
    // True has two meanings, which the caller tells apart by pendingIndex: null when the entry now
    // has its collection, still set when it has to wait on. False tells the caller to drop the
    // entry.
    SearchSource* index = entry.pendingIndex;
    // Looked up by address before the first call on it, because the source may have been deleted
    // while the entry waited.
    const bool known = std::any_of(mSources.begin(), mSources.end(),
                                   [&](const std::unique_ptr<SearchSource>& source) { return source.get() == index; });
    if (!known)
        return false;
    if (Collection* collection = static_cast<Collection*>(_WBValidateCollection(index->GetCollection()))) {
        entry.pendingIndex = nullptr;
        entry.awaitingLogin = false;
        entry.collection = collection;
        entry.collectionNumber = collection->Number();
        // A new collection counts its own statuses, so the count kept from an earlier one would
        // mean nothing here.
        entry.queuedSerial = collection->StatusSerial();
        return true;
    }
    // An entry that lost its connection waits under a looser rule than a first login: the index
    // need not be connecting at all. It stays until the index is being removed or logs in without
    // administration.
    if (entry.awaitingLogin)
        return !index->IsBeingRemoved() && !(index->IsLoggedIn() && !index->IsAdministrator());
    return AdminLoginPending(index);
}

void SearchCenter::ProcessUpdateQueue()
{
    // An entry ends by the index's own status: the first status asked after
    // its update command that shows the index idle. The index handles one
    // command of a connection after the other and starts the queued walk
    // before its next command, so that status comes after the update ran
    // (an update shorter than the time between two statuses, ending in the
    // same second as the one before, is never seen otherwise). The client's
    // clock plays no part.
    int started = 0, waiting = 0;
    // The first pass gives waiting entries their collection, drops finished ones and counts the
    // rest; the second starts updates by those counts. The number already running has to be known
    // before another is sent. Entries still waiting for a login are in neither count, so they do
    // not hold up the others.
    for (auto it = mUpdateQueue.begin(); it != mUpdateQueue.end();) {
        if (it->pendingIndex) {
            if (!TakePendingCollection(*it)) {
                it = mUpdateQueue.erase(it);
                continue;
            }
            if (it->pendingIndex) {
                ++it;
                continue;
            }
            // These were asked for without a limit: they leave the queue once sent and do not
            // count as running.
            if (it->sendAtOnce) {
                SendQueuedUpdate(it->collection);
                it = mUpdateQueue.erase(it);
                continue;
            }
        }
        Collection* collection = static_cast<Collection*>(_WBValidateCollection(it->collection));
        // Another collection made at the address of the entry's, which ended.
        if (collection && collection->Number() != it->collectionNumber)
            collection = nullptr;
        if (!collection && !it->started && it->index) {
            // Not sent yet: it waits for the index's next login, asking
            // nothing meanwhile. One sent goes (the client follows it).
            it->collection = nullptr;
            it->collectionNumber = 0;
            it->pendingIndex = it->index;
            it->awaitingLogin = true;
            it->baselineKnown = false;
            ++it;
            continue;
        }
        if (!collection) {
            it = mUpdateQueue.erase(it);
            continue;
        }
        // Called for its effects: it applies a status that has arrived and asks for the next one.
        // Without it the status count would stand still and no entry would start or end.
        WBGetIndexingProgress(collection, nullptr);
        const CollectionStatus& status = collection->Status();
        const int serial = collection->StatusSerial();
        // Any status newer than the queueing will do, whatever it says. Until one has come the
        // entry is not started.
        if (!it->baselineKnown && serial > it->queuedSerial)
            it->baselineKnown = true;
        // With startedSerial 5, a status counted as 5 does not end the entry. Number 6 ends it if
        // its status is below 200; from 200 up the index is still busy and the entry stays.
        const bool done = it->started && serial > it->startedSerial && status.received && status.status < 200;
        if (done) {
            it = mUpdateQueue.erase(it);
            continue;
        }
        ++(it->started ? started : waiting);
        ++it;
    }
    // Goes in queue order. With a limit of 2, one update running and three waiting, one more is
    // sent and the loop stops.
    for (UpdateSerialElem& entry : mUpdateQueue) {
        if (started >= mUpdateLimit || waiting == 0)
            break;
        // An entry that is not ready is passed over and not waited for, so a later one can take
        // the free place.
        if (entry.started || !entry.baselineKnown || !entry.collection || !_WBValidateCollection(entry.collection))
            continue;
        entry.started = true;
        // A status asked before the update command is answered first.
        entry.startedSerial = entry.collection->StatusSerial() + (entry.collection->PendingStatusTag() != 0 ? 1 : 0);
        SendQueuedUpdate(entry.collection);
        WBGetIndexingProgress(entry.collection, nullptr);
        --waiting;
        ++started;
    }
}

// --- Index settings editing ---

namespace {

constexpr char kIndexedLocations[] = "IndexedLocations";
constexpr char kLocation[] = "Location";
constexpr char kIgnoredFiles[] = "IgnoredFiles";
constexpr char kIgnoredFile[] = "IgnoredFile";
constexpr char kUpdate[] = "Update";
constexpr char kEvery[] = "Every";
// Reported for a location without a "FileTypes" element: all bits set, so nothing is left out.
constexpr unsigned kAllFileTypes = 0xFFFFFFFFu;

// Storage of the getters' strings, shared by all collections.
struct SettingsStrings {
    // A getter overwrites its string on the next call for whatever collection or location, so
    // callers have to copy a text they keep. The item getters for patterns and ignored folders all
    // use arrayItem: reading a folder replaces the pattern read before.
    std::string definitionID, name, comments, iconPath, path, arrayItem, ignoredFile;
};
SettingsStrings& Strings()
{
    static SettingsStrings strings;
    return strings;
}

// Null for an invalid collection, settings not yet read or an index out of range, so the functions
// for one location need a single test.
mxml_node_t* Location(Collection* collection, int32_t location)
{
    return collection ? Collection::SettingsGetArrayItem(collection->SettingsTree(), kIndexedLocations, kLocation,
                                                         location)
                      : nullptr;
}

// Only "true" and "1" count as true; other text that is present, such as "yes", is false. The
// fallback is for a value that cannot be read, not for an odd one.
bool ReadBool(mxml_node_t* parent, const char* name, bool fallback)
{
    std::string text;
    if (!XMLHelper::GetString(parent, name, text))
        return fallback;
    return text == "true" || text == "1";
}

std::string ReadText(mxml_node_t* parent, const char* name)
{
    std::string text;
    XMLHelper::GetString(parent, name, text, true);
    return text;
}

void SetBoolText(mxml_node_t* parent, const char* name, bool value)
{
    XMLHelper::SetString(parent, name, std::string(value ? "true" : "false"));
}

}  // namespace

// Only sends the request. When its answer is taken, the new tree replaces the collection's copy
// together with edits not yet sent. A second request before that takes over the pending tag, so
// only the later answer is stored.
int32_t WBGetCollectionSettings(WBCollectionRef collectionRef)
{
    Collection* collection = Valid(collectionRef);
    WBWimbrelManager* manager = IndexManager(collection);
    if (!manager)
        return 0;
    const int tag = manager->SendAdminCommand(WP::getSettings);
    collection->SetPendingSettingsTag(tag);
    return tag;
}

// Blocks the caller but runs WBIdle meanwhile, since that is what lets the answer arrive. True
// means the answer came and reported success; false covers a failed command, a lost connection and
// the time running out.
bool WBGetCollectionSettingsWithTimeout(WBCollectionRef collectionRef, int32_t seconds)
{
    Collection* collection = Valid(collectionRef);
    if (!collection)
        return false;
    const int tag = WBGetCollectionSettings(collection);
    if (tag == 0)
        return false;
    SearchCenter* center = collection->Source()->GetSearchCenter();
    const int64_t deadline = XMLHelper::DateTime(std::time(nullptr)) + seconds;
    do {
        // The loop body runs before the deadline is tested, so even 0 seconds give the answer one
        // chance. WBIdle may end the collection, so from here on the handle is validated anew by
        // each call and the pointer from above is not used.
        CThread::Sleep(0.25);
        WBIdle(center);
        bool success = false;
        if (WBGetSpecificCommandResult(collectionRef, tag, &success))
            return success;
        // Lost with its connection: no answer will come.
        if (!WBIsCollectionCommandPending(collectionRef, tag))
            return false;
    } while (std::time(nullptr) <= deadline);
    // Given up: a late answer does not replace the copy the client keeps.
    if (Collection* still = Valid(collectionRef); still && still->PendingSettingsTag() == tag)
        still->SetPendingSettingsTag(0);
    return false;
}

// The tag of the answer that filled the present tree. A client compares it with the tag
// WBGetCollectionSettings gave it to see whether its own request has been applied.
int32_t WBCollectionSettingsReadTag(WBCollectionRef collectionRef)
{
    const Collection* collection = Valid(collectionRef);
    return collection ? collection->SettingsTag() : 0;
}

// Sends the edited tree as a whole; the setters below change only the client's copy until this is
// called. Without settings read before there is nothing to send, and the result is 0.
int32_t WBSetCollectionSettings(WBCollectionRef collectionRef)
{
    Collection* collection = Valid(collectionRef);
    WBWimbrelManager* manager = IndexManager(collection);
    if (!manager || !collection->SettingsTree())
        return 0;
    mxml_node_t* tree = collection->SettingsTree();
    // A duplicate goes out with the command, so the client keeps its tree and can edit and send it
    // again.
    mxml_node_t* copy = XMLHelper::DuplicateTree(tree, nullptr);
    // Removed from the duplicate only. The list goes to the index just when this client edited it;
    // an unedited and perhaps outdated list is kept out of the command.
    if (!collection->IgnoredFilesEdited())
        XMLHelper::Delete(copy, kIgnoredFiles);
    const int tag = manager->SendAdminCommand(WP::setSettings, copy);
    // New or re-enabled locations are crawled at once.
    AskStatusAfter(collectionRef, tag);

    // The schedule goes into the starter's settings of this index too.
    mxml_node_t* every = XMLHelper::GetElement(XMLHelper::GetElement(tree, kUpdate), kEvery);
    SearchSource* parent = collection->Source()->GetParent();
    Server* server = parent ? parent->GetServer() : nullptr;
    // Needs both a schedule in the settings and a parent with a server; otherwise only the index
    // gets the new schedule.
    if (every && server)
        server->MirrorSchedule(collection->Source()->GetSourceID(), every);
    return tag;
}

int32_t WBCollectionSettingsCountIndexedLocations(WBCollectionRef collectionRef)
{
    Collection* collection = Valid(collectionRef);
    return collection ? Collection::SettingsCountArrayItems(collection->SettingsTree(), kIndexedLocations, kLocation)
                      : 0;
}

bool WBCollectionSettingsIndexedLocationGetInfo(WBCollectionRef collectionRef, int32_t index, bool* enabled,
                                                const char** definitionID, const char** name, const char** comments,
                                                const char** iconPath, const char** path, int32_t* ignoredFolderCount,
                                                uint32_t* fileTypes, bool* indexInvisibleFiles)
{
    // A location that does not exist gives false and leaves the outputs untouched. Otherwise each
    // output may be null when the caller has no use for it. A missing "Enabled" reads as true, a
    // missing "IndexInvisibleFiles" as false.
    mxml_node_t* location = Location(Valid(collectionRef), index);
    if (!location)
        return false;
    SettingsStrings& strings = Strings();
    if (enabled)
        *enabled = ReadBool(location, "Enabled", true);
    struct Field {
        const char** out;
        std::string* storage;
        const char* name;
    };
    // A stored string is replaced only when its text is asked for, so a call that wants just the
    // path leaves a name read earlier in place.
    for (const Field& field : {Field{definitionID, &strings.definitionID, "WBDefID"}, Field{name, &strings.name, "Name"},
                               Field{comments, &strings.comments, "Comments"},
                               Field{iconPath, &strings.iconPath, "IconPath"}, Field{path, &strings.path, "Path"}}) {
        if (!field.out)
            continue;
        *field.storage = ReadText(location, field.name);
        *field.out = field.storage->c_str();
    }
    if (ignoredFolderCount)
        *ignoredFolderCount = Collection::SettingsCountArrayItems(location, "IgnoredFolders", "Path");
    if (fileTypes) {
        unsigned types = kAllFileTypes;
        XMLHelper::GetUInt(location, "FileTypes", types);
        *fileTypes = types;
    }
    if (indexInvisibleFiles)
        *indexInvisibleFiles = ReadBool(location, "IndexInvisibleFiles", false);
    return true;
}

bool WBCollectionSettingsIndexedLocationGetArrayItem(WBCollectionRef collectionRef, int32_t location,
                                                     const char* containerName, const char* itemName, int32_t item,
                                                     const char** text)
{
    // False marks the end of the list, so a client can count item up from 0 until it gets false. A
    // null text asks only whether the item exists.
    mxml_node_t* node = Collection::SettingsGetArrayItem(Location(Valid(collectionRef), location), containerName,
                                                         itemName, item);
    if (!node)
        return false;
    Strings().arrayItem = ReadText(node, nullptr);
    if (text)
        *text = Strings().arrayItem.c_str();
    return true;
}

bool WBCollectionSettingsIndexedLocationGetOnlyIndexInsideFolderPattern(WBCollectionRef collection, int32_t location,
                                                                        int32_t item, const char** text)
{
    return WBCollectionSettingsIndexedLocationGetArrayItem(collection, location, "OnlyIndexInsideFolderPatterns",
                                                           "Pattern", item, text);
}

bool WBCollectionSettingsIndexedLocationGetOnlyIndexFilePattern(WBCollectionRef collection, int32_t location,
                                                                int32_t item, const char** text)
{
    return WBCollectionSettingsIndexedLocationGetArrayItem(collection, location, "OnlyIndexFilePatterns", "Pattern",
                                                           item, text);
}

bool WBCollectionSettingsIndexedLocationGetIgnoredFolder(WBCollectionRef collection, int32_t location, int32_t item,
                                                         const char** text)
{
    return WBCollectionSettingsIndexedLocationGetArrayItem(collection, location, "IgnoredFolders", "Path", item, text);
}

// Returns the number of locations after the addition, not an index: adding to two gives 3. 0 means
// that no settings have been read, -1 an invalid collection. The new element is empty until its
// values are set.
int32_t WBCollectionSettingsAddIndexedLocation(WBCollectionRef collectionRef)
{
    Collection* collection = Valid(collectionRef);
    if (!collection)
        return -1;
    mxml_node_t* tree = collection->SettingsTree();
    if (!tree)
        return 0;
    XMLHelper::AddElement(XMLHelper::GetOrAddElement(tree, kIndexedLocations), kLocation);
    return Collection::SettingsCountArrayItems(tree, kIndexedLocations, kLocation);
}

// The locations behind the removed one move up: of 0, 1 and 2, removing 1 turns the old 2 into 1.
// Removing several is therefore done from the highest index down.
void WBCollectionSettingsRemoveIndexedLocation(WBCollectionRef collectionRef, int32_t location)
{
    if (mxml_node_t* node = Location(Valid(collectionRef), location))
        mxmlDelete(node);
}

void WBCollectionSettingsIndexedLocationSetEnabled(WBCollectionRef collectionRef, int32_t location, bool enabled)
{
    if (mxml_node_t* node = Location(Valid(collectionRef), location))
        SetBoolText(node, "Enabled", enabled);
}

void WBCollectionSettingsIndexedLocationSetInfo(WBCollectionRef collectionRef, int32_t location, bool enabled,
                                                const char* path, uint32_t fileTypes, bool indexInvisibleFiles)
{
    mxml_node_t* node = Location(Valid(collectionRef), location);
    if (!node)
        return;
    SetBoolText(node, "Enabled", enabled);
    XMLHelper::SetString(node, "Path", std::string(path ? path : ""), true);
    // The lists start afresh, so a caller adds ignored folders after this call and not before.
    // Values not set here, such as "Name" and "Comments", stay as they were.
    Collection::SettingsClearArray(node, "OnlyIndexInsideFolderPatterns", "Pattern");
    Collection::SettingsClearArray(node, "OnlyIndexFilePatterns", "Pattern");
    Collection::SettingsClearArray(node, "IgnoredFolders", "Path");
    XMLHelper::SetUInt(node, "FileTypes", fileTypes);
    SetBoolText(node, "IndexInvisibleFiles", indexInvisibleFiles);
}

void WBCollectionSettingsIndexedLocationAddIgnoredFolder(WBCollectionRef collectionRef, int32_t location,
                                                         const char* path)
{
    if (mxml_node_t* node = Location(Valid(collectionRef), location))
        Collection::SettingsAddArrayItem(node, "IgnoredFolders", "Path", path ? path : "");
}

int32_t WBCollectionSettingsCountIgnoredFiles(WBCollectionRef collectionRef)
{
    Collection* collection = Valid(collectionRef);
    return collection ? Collection::SettingsCountArrayItems(collection->SettingsTree(), kIgnoredFiles, kIgnoredFile)
                      : 0;
}

// The text lies in storage of its own, apart from that of the location getters, and holds until
// the next ignored file is read.
bool WBCollectionSettingsGetIgnoredFile(WBCollectionRef collectionRef, int32_t index, const char** text)
{
    Collection* collection = Valid(collectionRef);
    mxml_node_t* node =
        collection ? Collection::SettingsGetArrayItem(collection->SettingsTree(), kIgnoredFiles, kIgnoredFile, index)
                   : nullptr;
    if (!node)
        return false;
    Strings().ignoredFile = ReadText(node, nullptr);
    if (text)
        *text = Strings().ignoredFile.c_str();
    return true;
}

// The range is half-open and counted before the removal, as in SettingsRemoveArrayItem.
void WBCollectionSettingsRemoveIgnoredFiles(WBCollectionRef collectionRef, int32_t first, int32_t end)
{
    Collection* collection = Valid(collectionRef);
    if (!collection || !collection->SettingsTree())
        return;
    Collection::SettingsRemoveArrayItem(collection->SettingsTree(), kIgnoredFiles, kIgnoredFile, first, end);
    // Without this mark WBSetCollectionSettings would take the list out of what it sends, and the
    // edit would not reach the index. It is set even when the range matched nothing.
    collection->SetIgnoredFilesEdited();
}

void WBCollectionSettingsAddIgnoredFile(WBCollectionRef collectionRef, const char* path)
{
    Collection* collection = Valid(collectionRef);
    if (!collection || !collection->SettingsTree())
        return;
    Collection::SettingsAddArrayItem(collection->SettingsTree(), kIgnoredFiles, kIgnoredFile, path ? path : "");
    // Marked as edited for the same reason as a removal.
    collection->SetIgnoredFilesEdited();
}

void WBCollectionSettingsGetUpdateSettings(WBCollectionRef collectionRef, bool* enabled, int32_t* day, int32_t* hour,
                                           int32_t* minute)
{
    Collection* collection = Valid(collectionRef);
    if (!collection || !enabled || !day || !hour || !minute)
        return;
    // Without a schedule in the settings the outputs keep the caller's values, and a missing
    // "Enabled" keeps the caller's too; callers therefore fill in defaults before the call.
    mxml_node_t* every = XMLHelper::GetElement(XMLHelper::GetElement(collection->SettingsTree(), kUpdate), kEvery);
    if (!every)
        return;
    *enabled = ReadBool(every, "Enabled", *enabled);
    XMLHelper::GetInt(every, "Day", *day);
    XMLHelper::GetInt(every, "Hour", *hour);
    XMLHelper::GetInt(every, "Minute", *minute);
}

void WBCollectionSettingsSetUpdateSettings(WBCollectionRef collectionRef, bool enabled, int32_t day, int32_t hour,
                                           int32_t minute)
{
    Collection* collection = Valid(collectionRef);
    if (!collection)
        return;
    // Changes a schedule that is there and makes no new one: settings without "Update" and "Every"
    // stay as they are, and the caller is not told.
    mxml_node_t* every = XMLHelper::GetElement(XMLHelper::GetElement(collection->SettingsTree(), kUpdate), kEvery);
    if (!every)
        return;
    SetBoolText(every, "Enabled", enabled);
    XMLHelper::SetInt(every, "Day", day);
    XMLHelper::SetInt(every, "Hour", hour);
    XMLHelper::SetInt(every, "Minute", minute);
}

namespace {

// The path with its separator at the end (a slash for a path that begins
// with one, else a backslash); an empty path stays empty.
std::string WithSeparator(const std::string& path)
{
    if (path.empty())
        return path;
    // The first character decides, not the system the client runs on, as the path may be one of
    // another machine. "/a/b" becomes "/a/b/", while "/" and "/a/" stay as they are.
    const char separator = path[0] == '/' ? '/' : '\\';
    return path.back() == separator ? path : path + separator;
}

}  // namespace

// Sends an update of the path to the administered collections, only those under server if one is
// given, whose enabled locations contain the path or lie within it. It blocks while it reads each
// collection's settings, so it can take about ten seconds for each one that does not answer.
bool WBUpdatePathForRelevantCollections(WBSearchCenterRef centerRef, WBServerRef server, const char* pathText)
{
    SearchCenter* center = static_cast<SearchCenter*>(centerRef);
    const std::string path = pathText ? pathText : "";
    bool sent = false;
    // Goes by index and asks for the list anew each time, since the wait below runs WBIdle, during
    // which sources may come or go.
    for (size_t i = 0; i < center->Sources().size(); ++i) {
        SearchSource* source = center->Sources()[i].get();
        Collection* collection = source->GetCollection();
        if (source->IsBeingRemoved() || !source->IsLoggedIn() || !source->IsAdministrator() || !collection)
            continue;
        if (server && (!source->GetParent() || source->GetParent()->GetServer() != server))
            continue;
        // Reads the settings afresh, which replaces the client's copy; edits not yet sent are
        // lost. A collection that does not answer in time is skipped.
        if (!WBGetCollectionSettingsWithTimeout(collection, 10))
            continue;
        const int count = WBCollectionSettingsCountIndexedLocations(collection);
        for (int l = 0; l < count; ++l) {
            bool enabled = true, invisible = false;
            const char* locationText = nullptr;
            if (!WBCollectionSettingsIndexedLocationGetInfo(collection, l, &enabled, nullptr, nullptr, nullptr, nullptr,
                                                            &locationText, nullptr, nullptr, &invisible) ||
                !enabled)
                continue;
            // Copied because the text lies in storage that the next getter call overwrites.
            const std::string location = locationText;
            // Comparing with the separator at the end keeps neighbours apart: "/data/docs" begins
            // with "/data/doc" but not with "/data/doc/".
            const std::string locationSlash = WithSeparator(location);
            const std::string pathSlash = WithSeparator(path);
            // A trailing separator on either side still names the same folder.
            if (path == location || pathSlash == locationSlash ||
                (path.size() > locationSlash.size() && path.compare(0, locationSlash.size(), locationSlash) == 0)) {
                // The path is the location or lies inside it, so only the path is updated. The
                // call stands before "|| sent", so it is made even when an earlier update already
                // went out.
                sent = WBUpdatePath(collection, path.c_str(), invisible) != 0 || sent;
            } else if (location.size() > pathSlash.size() &&
                       location.compare(0, pathSlash.size(), pathSlash) == 0) {
                // The location lies inside the path, so the location is sent, not the wider path:
                // "/data" with a location "/data/docs" updates "/data/docs". An empty path is the
                // beginning of any text and so updates each enabled location that has a path.
                sent = WBUpdatePath(collection, location.c_str(), invisible) != 0 || sent;
            }
        }
    }
    // True when at least one update was sent; whether it succeeds shows only in the command
    // results.
    return sent;
}
