/*
 * Carries one search from query to shown rows: it sends the queries to its sources, puts their
 * ranked documents into a WBItemStore and gives out rows, document data and text. Sources and
 * queries are set first, then Perform sends them; replies come back with a manager and tag, which
 * are matched to the entry that waits for them. Document data and text are asked for later, by
 * position in the result list. Reply handlers change the state first and call the client's
 * callback last, since that callback may release the search.
 */
#include "client/search.h"

#include <algorithm>

#include "client/bookmarks.h"
#include "client/categories.h"
#include "client/clientclock.h"
#include "client/searchcenter.h"
#include "client/searchsource.h"
#include "foundation/platform/filespec.h"
#include "foundation/settings/preferences.h"

namespace {

constexpr char kPreferenceDomain[] = "com.velmor.Wimbrel";
constexpr char kPreferenceDomainPro[] = "com.velmor.WimbrelPro";
constexpr char kRestrictLanguagePreference[] = "RestrictLanguageIdentification";

// The language root is made unless the preference is an empty string.
bool LanguageCategoryAllowed()
{
    // The first domain that holds the preference decides, even with an empty value; the second is
    // read just when the first has none. With neither set, the category is allowed.
    for (const char* domain : {kPreferenceDomain, kPreferenceDomainPro}) {
        std::string value;
        if (CPreferences(domain).GetString(kRestrictLanguagePreference, value))
            return !value.empty();
    }
    return true;
}

// The path ends in exactly one added slash where it had none: "/a/b" becomes "/a/b/", "/" stays as
// it is, and an empty path becomes "/".
std::string DesktopFolder()
{
    std::string path = CFileSpec(CBasicFileSpec::kStdHome).FullPath8bit();
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

// Whether a request sent to the source can be answered: its connection is up
// or under way, or it ended for idleness and comes back on demand. A lost
// source would keep the request until some later login, if one ever comes.
bool CanBeAsked(const SearchSource* source)
{
    const WBWimbrelManager* manager = source->GetIndexManager();
    return manager && (source->GetConnectionState() != kWBNotConnected || manager->EndedIdle());
}

}  // namespace

// The criterion numbers are not the SortBy values: criterion 2 gives kSortSize, which is 4, while
// SortBy 2 is the rank. Zero, negative and unknown numbers sort by rank.
int ConvertSortCriterion(int criterion)
{
    switch (criterion) {
    case 1: return WBItemStore::kSortDate;
    case 2: return WBItemStore::kSortSize;
    case 3: return WBItemStore::kSortFileName;
    case 4: return WBItemStore::kSortFolderName;
    default: return WBItemStore::kSortRank;
    }
}

// The texts are string literals, so the caller may keep the pointer and must not free it. A code
// with no case of its own gets the last text, never null.
const char* SearchErrorText(int error)
{
    switch (error) {
    case kWBErrorNone: return "no error";
    case kWBErrorSearchFailed: return "the index could not understand the query";
    case kWBErrorNoLocations: return "the index has no indexed location: add a folder to it, then search again";
    case kWBErrorQueryTooBroad:
        return "the query is too broad (too many wildcard words, too long, or too many documents with data)";
    case kWBErrorNothingToFind:
        return "the query has nothing to search for: type at least one word that is not excluded (a lone *, "
               "\"\", | or -word finds nothing)";
    case kWBErrorIndexRebuilding:
        return "the index was found damaged and is being rebuilt from its folders: search again once the rebuild "
               "has ended";
    default: return "the search failed: the index's connection ended before it answered, or it could not carry "
                    "out the search; search again, and if it fails again see WimbrelIndexer.log in the index's "
                    "folder";
    }
}

// ---- Search ----

Search::Search(SearchCenter* center, int sortBy, bool reverse) : mCenter(center)
{
    // The store must exist first, because the requested order is kept in the store and not in the
    // search.
    NewStore();
    mStore->SetRequestedOrder(sortBy, reverse);
}

Search::~Search() = default;

// Replacing the store destroys the old one, so pointers to its items, records and categories end
// here. The new store starts with its default order, which is why callers set the requested order
// again. It also keeps a pointer to the center's remembered root order, so the center must outlive
// it.
void Search::NewStore()
{
    mStore = std::make_unique<WBItemStore>(this, mCenter->IsMultiIndex(), LanguageCategoryAllowed(),
                                           mCenter->RememberedRootOrder(), DesktopFolder());
    mStore->SetRememberedRootOrder(&mCenter->RememberedRootOrder());
}

// Sources, queries and pending content requests go as well as the results, but the requested sort
// order and the order of the root categories pass to the new store through ClearResults. The
// filter bookmark is left alone and still applies to later results.
void Search::Reset()
{
    mSources.clear();
    mAwaited = 0;
    mContentRequests.clear();
    mOutOfDateContent.clear();
    mRefusedContent.clear();
    mLostSinceListed.clear();
    ClearResults();
    mQueries.clear();
    mPerformed = false;
}

void Search::ClearResults()
{
    // Layout and sort order are read from the old store before NewStore destroys it; taken
    // afterwards they would be the new store's defaults.
    WBBookmark layout;
    GetBookmark(layout, true);
    const int sortBy = mStore->RequestedSort();
    const bool reverse = mStore->RequestedReverse();
    mChanged = false;
    mError = 0;
    mLowRelevance = 0;
    // A late answer to one of these requests finds no entry in FindDataRequest and is ignored.
    // Content requests are kept, since they hold their own source, document ID and path and do not
    // need the old rows.
    mDataRequests.clear();
    mArrivedRanges.clear();
    NewStore();
    mStore->SetRequestedOrder(sortBy, reverse);
    mStore->OrderRootCategoriesFromBookmark(layout);
}

// Walks the source and its children and adds the connected indexes. True means that at least one
// index is in the search now, including one that was there before.
bool Search::AddSource(SearchSource* source)
{
    if (!source)
        return false;
    bool added = false;
    // The recursive call stands left of the "||" so that it runs for every child; the other way
    // round, the walk would stop at the first index added.
    for (SearchSource* child : source->GetChildren())
        added = AddSource(child) || added;
    if (source->GetKind() == SearchSource::kIndex && source->GetConnectionState() == kWBConnected) {
        // An index reached twice is entered once; otherwise it would be asked twice and its
        // documents would arrive twice.
        const bool present = std::any_of(mSources.begin(), mSources.end(),
                                         [&](const SourceEntry& entry) { return entry.source == source; });
        if (!present)
            mSources.push_back({source, 0, false});
        return true;
    }
    return added;
}

// Takes in a source whose search was already sent elsewhere under this tag. The tag must not be 0,
// because SourcePosition never matches 0 and the search would go on waiting. The flag set here
// changes MayAsk for the whole search, not just for this source.
void Search::AddAskedSource(SearchSource* source, int tag)
{
    mRepliesFedDirectly = true;
    mSources.push_back({source, tag, true});
    ++mAwaited;
}

bool Search::MayAsk(const SearchSource* source) const
{
    // With replies fed directly, having a manager is enough and the connection state is not looked
    // at. In both cases true means that the manager is not null, which callers rely on.
    return mRepliesFedDirectly ? source->GetIndexManager() != nullptr : CanBeAsked(source);
}

void Search::SetSimpleSearchString(const std::string& text, unsigned fields)
{
    mQueries.clear();
    mQueries.push_back({text, fields, 4, 0});
    mSimple = true;
}

// Adds to the list, whereas SetSimpleSearchString replaces it. A simple query set earlier
// therefore stays in front unless Reset has emptied the list.
void Search::AddComplexSearchString(unsigned fields, int searchOperator, int proximity, const std::string& text)
{
    mQueries.push_back({text, fields, searchOperator, proximity});
    mSimple = false;
}

void Search::Perform(int limit, WBSearchCallback results, void* resultsData, WBSearchCallback data, void* dataData)
{
    // The callbacks and the limit are stored before anything is sent, because the reply handlers
    // read them.
    mLimit = limit;
    mResultsCallback = results;
    mResultsData = resultsData;
    mDataCallback = data;
    mDataData = dataData;
    // Replies to an earlier run of this search no longer count, nor do its
    // results, its error or the rows its data requests were for.
    if (mPerformed)
        ClearResults();
    mPerformed = true;
    mLostSinceListed.clear();
    // One query with text is enough; the whole list is then sent, with its empty entries.
    const bool hasCriteria = std::any_of(mQueries.begin(), mQueries.end(),
                                         [](const WBQuery& query) { return !query.string.empty(); });
    if (!hasCriteria) {
        // No server answers a search without a query: nothing is sent and
        // the search is finished at once.
        for (SourceEntry& entry : mSources)
            entry.tag = 0, entry.awaited = false;
        mAwaited = 0;
        // No callback is made on this path and no bookmark is filed. The caller learns of the end
        // from CountMatches, which now reports finished together with this error.
        mError = kWBErrorOther;
        return;
    }
    mAwaited = 0;
    bool lost = false;
    for (SourceEntry& entry : mSources) {
        int tag = 0;
        if (MayAsk(entry.source))
            entry.source->GetIndexManager()->Search(mQueries, limit, true, &tag);
        else
            lost = true;
        // The new tag replaces that of the last run, so SourcePosition no longer matches late
        // replies to the old one. A tag of 0 means nothing was sent and nothing is awaited.
        entry.tag = tag;
        entry.awaited = tag != 0;
        if (entry.awaited)
            ++mAwaited;
    }
    // The other sources go on. With three sources and one lost, mAwaited is 2 and the change is
    // left to their replies; with none awaited no reply will come, so the change is marked here.
    if (lost) {
        mError = kWBErrorOther;
        // Finished at once: shown as a search that has ended.
        mChanged = mAwaited == 0;
    }

    // Filed as soon as the queries are sent, so it holds the queries, sources and category layout
    // but no results. It is handed to FileSearch and not deleted here.
    auto* record = new WBBookmark();
    GetBookmark(*record, true);
    mCenter->BookmarkLists().FileSearch(record);
}

// Orders and filters again what the store already holds, without asking a source. The callback is
// the caller's own, is not stored, and runs before Refine returns.
void Search::Refine(int sortBy, bool reverse, WBSearchCallback callback, void* userData)
{
    mStore->SetRequestedOrder(sortBy, reverse);
    mStore->PrepareResults(mLimit, nullptr);
    mChanged = true;
    if (callback)
        callback(mCenter, userData);
}

// Each out pointer may be null. The hidden count adds the store's unshown items to the
// low-relevance counts the sources reported: 40 hidden items and reports of 10 and 5 give 55. An
// error can be set while other sources are still awaited.
void Search::CountMatches(int* shown, int* notShown, bool* finished, int* error)
{
    int shownCount = 0, hidden = 0;
    mStore->CountItems(&shownCount, &hidden);
    if (shown)
        *shown = shownCount;
    if (notShown)
        *notShown = hidden + mLowRelevance;
    if (finished)
        *finished = mAwaited == 0;
    if (error)
        *error = mError;
}

// True means that every row in the range has its data already. False means either that some data
// is missing or on its way, or that the range lies outside the list, in which case nothing is
// asked.
bool Search::RequestMatchesInfos(int first, int last)
{
    const int count = mStore->ResultCount();
    if (first < 0 || last < first || last >= count)
        return false;
    bool all = true;
    std::vector<DataRequest> lists;
    WBItemStore::SortedItemList& result = mStore->GetResultItemList();
    for (int position = first; position <= last; ++position) {
        const WBItemStore::Item item = result.items[position];
        const uint32_t data = mStore->DataOf(item);
        // Words below kDataRequested are record offsets, so this one comparison finds the rows
        // that have data.
        if (data < WBItemStore::kDataRequested)
            continue;
        all = false;
        // Rows already requested are not asked for twice, and rows that UncheckedSinceLost refuses
        // are not asked for at all; both still make the result false.
        if (data != WBItemStore::kDataNone || UncheckedSinceLost(item))
            continue;
        // One request goes out per source. If rows 10 to 14 belong to sources A, B, A, A, B, then
        // A's request spans 10 to 13 and B's 11 to 14.
        auto list = std::find_if(lists.begin(), lists.end(), [&](const auto& entry) { return entry.source == item.source; });
        if (list == lists.end()) {
            lists.push_back({item.source, {}, position});
            list = lists.end() - 1;
        }
        list->documentIDs.push_back(item.documentID);
        list->lastPosition = position;
        // The mark is kept per document, so a second row of the same document in this range is
        // seen as requested and its ID is not listed twice.
        mStore->SetItemDataStatus(position, WBItemStore::kStatusRequested);
    }
    for (DataRequest& list : lists) {
        WBWimbrelManager* manager = list.source ? list.source->GetIndexManager() : nullptr;
        const int tag = list.source && MayAsk(list.source) ? manager->GetDocData(list.documentIDs) : 0;
        if (tag != 0) {
            mDataRequests[{manager, tag}] = std::move(list);
        } else {
            // Not sent: the rows may be asked for again.
            mStore->ForgetDataRequest(list.source, list.documentIDs);
        }
    }
    return all;
}

// Hands out one range per call, oldest first, and removes it; the caller repeats until it returns
// false.
bool Search::IsMatchesInfoAvailable(int* first, int* last)
{
    if (mArrivedRanges.empty())
        return false;
    if (first)
        *first = mArrivedRanges.front().first;
    if (last)
        *last = mArrivedRanges.front().second;
    mArrivedRanges.pop_front();
    return true;
}

// The text pointers lead into buffers of this search and last until a later call fills the same
// buffer. GetMatchContent shares the title and display name buffers, so its texts replace these.
bool Search::GetMatchInfos(int position, bool checkVolume, int32_t* rank, const char** path, const char** title,
                           const char** displayName, const char** author, int32_t* date, int64_t* size,
                           int32_t* itemType, SearchSource** source, bool* visible, const char** language,
                           const char** tags, int32_t* label)
{
    int status = 0;
    const unsigned char* record = nullptr;
    mStore->GetItemData(position, &status, &record);
    if (status != WBItemStore::kStatusPresent || !record)
        return false;
    const WBItemStore::Item& item = mStore->GetResultItemList().items[position];
    WBItemStore::DocData data;
    mStore->UnpackData(record, data, false);
    if (rank)
        *rank = RankToClient(item.rank);
    if (path) {
        if (item.source)
            item.source->ComputeMountedPath(data.path, mPath, checkVolume);
        else
            mPath = data.path;
        *path = mPath.c_str();
    }
    if (title) {
        mTitle = data.title;
        *title = mTitle.c_str();
    }
    if (displayName) {
        mDisplayName = data.displayName;
        *displayName = mDisplayName.c_str();
    }
    if (author) {
        mAuthor = data.author;
        *author = mAuthor.c_str();
    }
    if (date)
        *date = static_cast<int32_t>(data.dateModified);
    if (size)
        *size = data.size;
    if (itemType)
        *itemType = data.itemType;
    if (source)
        *source = item.source;
    if (visible)
        *visible = data.visible;
    if (language) {
        mLanguage = data.language;
        *language = mLanguage.c_str();
    }
    if (tags) {
        mTags = data.tags;
        *tags = mTags.c_str();
    }
    if (label)
        *label = data.label;
    return true;
}

// Returns a number of the search's own, not the manager's tag, or 0 when nothing was asked.
// GetMatchContent gives the same number back with the text.
int Search::RequestMatchContent(int position)
{
    WBItemStore::SortedItemList& result = mStore->GetResultItemList();
    if (position < 0 || static_cast<size_t>(position) >= result.items.size())
        return 0;
    const WBItemStore::Item& item = result.items[position];
    WBWimbrelManager* manager = item.source ? item.source->GetIndexManager() : nullptr;
    if (!item.source || !MayAsk(item.source) || UncheckedSinceLost(item))
        return 0;
    DocContentQuery query;
    if (const unsigned char* record = mStore->Record(item)) {
        WBItemStore::RecordView view;
        WBItemStore::View(record, view);
        query.listedPath = std::string(view.path);
    }
    // The number's document data, asked just before the text: a rebuilt
    // index may have given the number to another document.
    if (!query.listedPath.empty())
        query.checkTag = manager->GetDocData({item.documentID});
    // If this fails, the query is not stored, and the answer to the check sent before it finds no
    // match and is dropped.
    const int tag = manager->GetDocContent(item.documentID);
    if (tag == 0)
        return 0;
    // After 2147483647 the count goes on at 1, because 0 is the answer for a request not made.
    mLastContentNumber = mLastContentNumber >= 2147483647 ? 1 : mLastContentNumber + 1;
    query.source = item.source;
    query.position = position;
    query.tag = tag;
    query.number = mLastContentNumber;
    query.documentID = item.documentID;
    mContentRequests.push_back(std::move(query));
    return mLastContentNumber;
}

bool Search::GetMatchContent(int32_t* tag, const char** content, const char** title, const char** displayName,
                             const char** people, const char** keywords, const char** otherMetadata,
                             const char** tags)
{
    // A request is ready when its text has come and its check has ended, which sets checkTag to 0.
    // The first ready one in order of asking is given, one per call.
    auto found = std::find_if(mContentRequests.begin(), mContentRequests.end(),
                              [](const DocContentQuery& query) { return query.received && query.checkTag == 0; });
    if (found == mContentRequests.end())
        return false;
    DocContentQuery query = std::move(*found);
    mContentRequests.erase(found);
    if (tag)
        *tag = query.number;
    // Moves the text into a member buffer, because the query is a local and its strings end with
    // this call. A null out pointer leaves that buffer as it was.
    auto give = [](std::string& buffer, std::string& value, const char** out) {
        if (!out)
            return;
        buffer = std::move(value);
        *out = buffer.c_str();
    };
    give(mContent, query.content, content);
    give(mTitle, query.title, title);
    give(mDisplayName, query.displayName, displayName);
    give(mPeople, query.people, people);
    give(mKeywords, query.keywords, keywords);
    give(mOtherMetadata, query.otherMetadata, otherMetadata);
    give(mContentTags, query.tags, tags);
    return true;
}

// After a lost connection the index may come back with other document numbers. A row with a record
// can still be checked by its path; a row without one has nothing to compare, so it is not asked
// for.
bool Search::UncheckedSinceLost(const WBItemStore::Item& item) const
{
    return mLostSinceListed.count(item.source) != 0 && !mStore->Record(item);
}

// Stays true after the text has arrived, until GetMatchContent takes it or the request is dropped.
bool Search::MatchContentAwaited(int number) const
{
    return number != 0 && std::any_of(mContentRequests.begin(), mContentRequests.end(),
                                      [&](const DocContentQuery& query) { return query.number == number; });
}

bool Search::MatchContentOutOfDate(int number) const
{
    return mOutOfDateContent.count(number) != 0;
}

int Search::MatchContentError(int number) const
{
    const auto found = mRefusedContent.find(number);
    return found == mRefusedContent.end() ? kWBErrorNone : found->second;
}

bool Search::AddFilteringCategory(WBItemCategory* category)
{
    bool changed = false;
    if (category && !category->IsRoot() && mStore->OwnsCategory(category))
        changed = mStore->AddFilteringCategory(static_cast<WBItemSubcategory*>(category));
    // The layout is kept even when nothing changed. DidReceiveMatches passes it to PrepareResults,
    // so results arriving later from other sources come under the same filters.
    WBBookmark layout;
    GetBookmark(layout, true);
    SetFilterBookmark(layout);
    return changed;
}

bool Search::RemoveFilteringCategory(WBItemCategory* category)
{
    bool changed = false;
    if (category && !category->IsRoot() && mStore->OwnsCategory(category))
        changed = mStore->RemoveFilteringCategory(static_cast<WBItemSubcategory*>(category));
    WBBookmark layout;
    GetBookmark(layout, true);
    SetFilterBookmark(layout);
    return changed;
}

// A parent is listed once, before the first of its indexes: X and Y under P give P, X, Y. Without
// withCategories the bookmark's category fields keep what they held.
void Search::GetBookmark(WBBookmark& bookmark, bool withCategories)
{
    bookmark.simpleSearch = mSimple;
    bookmark.queries = mQueries;
    bookmark.sources.clear();
    for (const SourceEntry& entry : mSources) {
        SearchSource* parent = entry.source->GetParent();
        if (parent) {
            const bool present = std::any_of(bookmark.sources.begin(), bookmark.sources.end(),
                                             [&](const SourceDescription& d) { return d.sourceID == parent->GetSourceID(); });
            if (!present)
                bookmark.sources.push_back({parent->GetSourceID(), 1, parent->GetName()});
        }
        bookmark.sources.push_back({entry.source->GetSourceID(), 2, entry.source->GetName()});
    }
    if (withCategories) {
        bookmark.rootCategories = mStore->RootCategoryNames();
        mStore->SaveCategoriesStates(bookmark.categoryStates);
    }
}

void Search::SetFilterBookmark(const WBBookmark& bookmark)
{
    mFilterBookmark = std::make_unique<WBBookmark>(bookmark);
}

// ---- replies ----

int Search::TagFor(const SearchSource* source) const
{
    for (const SourceEntry& entry : mSources)
        if (entry.source == source)
            return entry.tag;
    return 0;
}

int Search::SourcePosition(WBWimbrelManager* manager, int tag) const
{
    // A source that has answered (or was lost) adds nothing more.
    int found = -1;
    for (size_t i = 0; i < mSources.size(); ++i)
        if (mSources[i].source->GetIndexManager() == manager && mSources[i].tag == tag && tag != 0 &&
            mSources[i].awaited)
            found = static_cast<int>(i);
    return found;
}

// The position must come from SourcePosition and not be -1, since it is used as an index
// unchecked. A document without data is added as not asked, so RequestMatchesInfos can fetch it
// later. Otherwise packing and adding must follow each other directly, as the store has a single
// pack buffer.
void Search::ReceiveMatch(int sourcePosition, const WBQueryDelegate::RankedDoc& doc,
                          const WBQueryDelegate::DocData* data)
{
    SearchSource* source = mSources[sourcePosition].source;
    if (!data) {
        mStore->AddItemWithDataStatus(source, doc, WBItemStore::kStatusNone);
        return;
    }
    mStore->PackDataToBuf(*data);
    mStore->AddItemWithDataFromBuf(source, doc);
}

void Search::DidReceiveMatches(int sourcePosition, int lowRelevanceCount, int error)
{
    SourceEntry& entry = mSources[sourcePosition];
    if (!entry.awaited)
        return;  // already finished (the source was lost)
    // Cleared at once so that a second end, such as the loss of the source after its answer, is
    // not counted again.
    entry.awaited = false;
    mStore->PrepareResults(mLimit, mFilterBookmark.get());
    mChanged = true;
    mLowRelevance += lowRelevanceCount;
    if (mAwaited > 0)
        --mAwaited;
    // The first error stays; later ones do not replace it.
    if (mError == 0)
        mError = error;
    if (mResultsCallback)
        mResultsCallback(mCenter, mResultsData);
}

// The source must still have the manager that replies; an answer from a manager it no longer uses
// is ignored. The pointer leads into the map and ends when the entry is erased.
Search::DataRequest* Search::FindDataRequest(WBWimbrelManager* manager, int tag)
{
    auto found = mDataRequests.find({manager, tag});
    if (found == mDataRequests.end() || !found->second.source || found->second.source->GetIndexManager() != manager)
        return nullptr;
    return &found->second;
}

Search::DocContentQuery* Search::FindContentCheck(WBWimbrelManager* manager, int tag)
{
    // A finished check has checkTag 0, so a reply with tag 0 would otherwise match a request that
    // waits for no check.
    if (tag == 0)
        return nullptr;
    for (DocContentQuery& query : mContentRequests)
        if (query.checkTag == tag && query.source && query.source->GetIndexManager() == manager)
            return &query;
    return nullptr;
}

void Search::ReceiveDocData(WBWimbrelManager* manager, int tag, int documentID, const WBQueryDelegate::DocData& data)
{
    if (DocContentQuery* query = FindContentCheck(manager, tag)) {
        if (documentID == query->documentID)
            query->sameDocument = CutUTF8(data.path, WBItemStore::kMaxTextLength) == query->listedPath;
        return;
    }
    DataRequest* request = FindDataRequest(manager, tag);
    if (!request)
        return;
    mStore->PackDataToBuf(data);
    // Stored by document and not by row, so the data reaches the right rows even if the list was
    // sorted anew after the request.
    mStore->SetDocumentDataFromBuf(request->source, documentID);
}

void Search::DidReceiveDocData(WBWimbrelManager* manager, int tag, int first, int count, int error)
{
    if (DocContentQuery* query = FindContentCheck(manager, tag)) {
        query->checkTag = 0;
        if (!query->sameDocument) {
            // The index refused the check while it is being rebuilt, or
            // the number names another document now, or none (a number
            // past the rebuilt index's last fails): the request ends
            // without text.
            const int number = query->number;
            if (error == kWBErrorIndexRebuilding)
                mRefusedContent[number] = error;
            else
                mOutOfDateContent.insert(number);
            mContentRequests.erase(std::remove_if(mContentRequests.begin(), mContentRequests.end(),
                                                  [&](const DocContentQuery& q) { return q.number == number; }),
                                   mContentRequests.end());
            CallData();
        } else if (query->received) {
            // The text came before its check ended and was held back until now. If it has not come
            // yet, ReceiveDocContent makes the call.
            CallData();
        }
        return;
    }
    DataRequest* request = FindDataRequest(manager, tag);
    if (!request)
        return;
    // The rows asked for, and those of the answer's first documents if the
    // list moved since.
    int low = request->firstPosition, high = request->lastPosition;
    // If rows 20 to 29 were asked for and the answer says first 25, count 10, the range becomes 20
    // to 34; with 30 results it is then cut to 20 to 29.
    if (first >= 0 && count > 0) {
        low = std::min(low, first);
        high = std::max(high, first + count - 1);
    }
    high = std::min(high, mStore->ResultCount() - 1);
    if (low >= 0 && low <= high)
        mArrivedRanges.emplace_back(low, high);
    // A document answered without data goes back to "not asked".
    mStore->ForgetDataRequest(request->source, request->documentIDs);
    // Erased after its last use, because request points into this entry.
    mDataRequests.erase({manager, tag});
    CallData();
}

bool Search::ReceiveDocContent(WBWimbrelManager* manager, int tag, const std::string& content,
                               const std::string& title, const std::string& displayName, const std::string& people,
                               const std::string& keywords, const std::string& otherMetadata,
                               const std::string& tags)
{
    bool matched = false;
    for (DocContentQuery& query : mContentRequests) {
        if (query.tag != tag || !query.source || query.source->GetIndexManager() != manager)
            continue;
        // The text is kept even while its check is open; GetMatchContent does not give it out
        // before the check ends.
        query.received = true;
        query.content = content;
        query.title = title;
        query.displayName = displayName;
        query.people = people;
        query.keywords = keywords;
        query.otherMetadata = otherMetadata;
        query.tags = tags;
        matched = true;
    }
    // Called once the requests are filled: the callback may take them, or
    // release the search.
    if (matched)
        CallData();
    // Only a local is read here, since the callback may have released the search.
    return matched;
}

void Search::CallData()
{
    if (mDataCallback)
        mDataCallback(mCenter, mDataData);
}

// Ends everything that still waits for this source: its search counts as answered with an error,
// its data requests are given up and its unfinished content requests are dropped.
void Search::SourceLost(SearchSource* source)
{
    // The results callback may release this search.
    const std::weak_ptr<void> life = Life();
    for (size_t i = 0; i < mSources.size(); ++i) {
        if (mSources[i].source == source && mSources[i].awaited)
            DidReceiveMatches(static_cast<int>(i), 0, kWBErrorOther);
        if (life.expired())
            return;
    }
    mLostSinceListed.insert(source);
    bool dropped = false;
    for (auto it = mDataRequests.begin(); it != mDataRequests.end();) {
        if (it->second.source != source) {
            ++it;
            continue;
        }
        // Rows left "requested" may be asked for again.
        mStore->ForgetDataRequest(source, it->second.documentIDs);
        it = mDataRequests.erase(it);
        dropped = true;
    }
    // Content requests to the lost source will not be answered, nor their
    // document data that must come first.
    const size_t before = mContentRequests.size();
    mContentRequests.erase(std::remove_if(mContentRequests.begin(), mContentRequests.end(),
                                          [&](const DocContentQuery& query) {
                                              // Text that has arrived and passed its check stays,
                                              // so GetMatchContent can still give it out.
                                              return query.source == source &&
                                                     (!query.received || query.checkTag != 0);
                                          }),
                           mContentRequests.end());
    // One call covers all that was dropped, and it comes last because the callback may release the
    // search.
    if (dropped || before != mContentRequests.size())
        CallData();
}
