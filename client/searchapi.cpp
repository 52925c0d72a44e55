// The search and bookmark functions of the C API, and the search center's
// routing of search replies to its searches.

#include <algorithm>

#include "client/bookmarks.h"
#include "client/categories.h"
#include "client/search.h"
#include "client/searchcenter.h"
#include "client/wimbrelsearch.h"

namespace {

// The handle is the Search pointer itself, cast back without a check: null comes out as null, and
// a handle of another kind would go unnoticed.
Search* AsSearch(WBSearchRef search)
{
    return static_cast<Search*>(search);
}

// Category handles must be made from a WBItemCategory pointer, since this cast goes back to
// exactly that type. That is why the functions handing out categories cast to the base first,
// whatever the container holds.
WBItemCategory* AsCategory(WBCategoryRef category)
{
    return static_cast<WBItemCategory*>(category);
}

// Null for a null handle and for a root category. IsRoot is the only thing that tells the two
// kinds apart, so it has to be asked before the downcast.
WBItemSubcategory* AsSubcategory(WBCategoryRef category)
{
    WBItemCategory* at = AsCategory(category);
    return at && !at->IsRoot() ? static_cast<WBItemSubcategory*>(at) : nullptr;
}

// The API carries times in 32 bits while the categories give 64. A value comes through unchanged
// only within the int32_t range, that is up to 2147483647.
int32_t Seconds(int64_t t)
{
    return static_cast<int32_t>(t);
}

}  // namespace

// ---- routing ----

void SearchCenter::WillReceiveMatches(WBWimbrelManager* manager, int tag)
{
    // Cleared first, so that a reply whose tag no search awaits is dropped: ReceiveMatch and
    // DidReceiveMatches do nothing while mMatchSearch is null.
    mMatchSearch = nullptr;
    mMatchSource = -1;
    for (Search* search : mSearches) {
        // Manager and tag are matched together because each connection counts its own tags. Tag 5
        // may be open on two connections at once, for different searches. The position found is an
        // index into this search's own sources and means nothing to another search.
        const int position = search->SourcePosition(manager, tag);
        if (position >= 0) {
            mMatchSearch = search;
            mMatchSource = position;
        }
    }
}

void SearchCenter::ReceiveMatch(const RankedDoc* doc, const DocData* data)
{
    if (mMatchSearch && doc)
        mMatchSearch->ReceiveMatch(mMatchSource, *doc, data);
}

// Ends the reply opened by WillReceiveMatches. The pointer is taken and cleared before the call,
// so anything run from within it finds no match reply open. mMatchSource keeps its old value,
// which is harmless as it is read only together with a non-null search.
void SearchCenter::DidReceiveMatches(int lowRelevanceCount, int error)
{
    Search* search = mMatchSearch;
    mMatchSearch = nullptr;
    if (search)
        search->DidReceiveMatches(mMatchSource, lowRelevanceCount, error);
}

// Opens a document data reply, which answers one of two things: the check made before a content
// request, or a request for the data of listed rows. It notes the search, the connection, the tag
// and the row of the first document for the ReceiveDocData and DidReceiveDocData calls that
// follow. With no taker mDataSearch stays null and the reply is dropped.
void SearchCenter::WillReceiveDocData(WBWimbrelManager* manager, int tag, int firstDocumentID)
{
    mDataSearch = nullptr;
    // Indexes number their documents independently, so the number alone could match a row of
    // another source; the row's connection must be the replying one too.
    auto isFirst = [&](const WBItemStore::Item& item) {
        return item.documentID == firstDocumentID && item.source && item.source->GetIndexManager() == manager;
    };
    for (Search* search : mSearches) {
        if (search->FindContentCheck(manager, tag)) {
            mDataSearch = search;
            mDataManager = manager;
            mDataTag = tag;
            // A content check concerns one document about to be read, not a range of rows, so no
            // row is reported and the search for one is skipped.
            mDataFirst = -1;
            continue;
        }
        const Search::DataRequest* request = search->FindDataRequest(manager, tag);
        if (!request)
            continue;
        const auto& items = search->Store().GetResultItemList().items;
        // The row asked for, unless the list was sorted or filtered since.
        auto found = items.end();
        const int asked = request->firstPosition;
        // The list may have become shorter since the request, so the remembered row is tested
        // against the size before it is read. Take a request made for row 40: if the document is
        // still there, 40 is used at once. If a new sort moved it to row 3, the test fails and the
        // scan below finds 3.
        if (asked >= 0 && static_cast<size_t>(asked) < items.size() && isFirst(items[asked]))
            found = items.begin() + asked;
        else
            found = std::find_if(items.begin(), items.end(), isFirst);
        mDataSearch = search;
        mDataManager = manager;
        mDataTag = tag;
        // Stays -1 when the document is no longer in the shown list, for instance after filtering.
        // The reply is still delivered then, because documents are matched by number and not by
        // row.
        mDataFirst = found != items.end() ? static_cast<int>(found - items.begin()) : -1;
    }
}

// The first argument is left unused: the search places the data by document number, within the
// request named by manager and tag.
void SearchCenter::ReceiveDocData(int, int documentID, const DocData& data)
{
    if (mDataSearch)
        mDataSearch->ReceiveDocData(mDataManager, mDataTag, documentID, data);
}

// The search is cleared before the call, as in DidReceiveMatches, while the manager, tag and first
// row noted at the start of the reply are still passed on.
void SearchCenter::DidReceiveDocData(int count, int error)
{
    Search* search = mDataSearch;
    mDataSearch = nullptr;
    if (search)
        search->DidReceiveDocData(mDataManager, mDataTag, mDataFirst, count, error);
}

// Content comes in a single call, so there is no opening step that picks a search. Each search is
// offered it and compares manager and tag with its own requests. The loop runs over a copy because
// a callback may release a search, which erases it from mSearches and would upset a loop over that
// list.
void SearchCenter::ReceiveDocContent(WBWimbrelManager* manager, int tag, const std::string& content,
                                     const std::string& title, const std::string& displayName,
                                     const std::string& people, const std::string& keywords,
                                     const std::string& otherMetadata, const std::string& tags)
{
    for (const auto& [search, life] : LiveSearches())
        if (!life.expired())
            search->ReceiveDocContent(manager, tag, content, title, displayName, people, keywords, otherMetadata,
                                      tags);
}

// Pairs each search with a weak pointer that expires when it is deleted. The weak pointer does not
// keep the search alive, so callers must test it right before each use of the raw pointer, not
// once before the loop. A search created during the loop is not in the copy.
std::vector<std::pair<Search*, std::weak_ptr<void>>> SearchCenter::LiveSearches() const
{
    std::vector<std::pair<Search*, std::weak_ptr<void>>> searches;
    for (Search* search : mSearches)
        searches.emplace_back(search, search->Life());
    return searches;
}

// Searches that await no matches from the source are told as well, since they may still have data
// requests open on it.
void SearchCenter::SourceDisconnected(SearchSource* source)
{
    // Every search waiting on the source is finished for it; a callback
    // may release searches on the way.
    for (const auto& [search, life] : LiveSearches())
        if (!life.expired())
            search->SourceLost(source);
}

// ---- searches ----

WBSearchRef WBNewSearch(WBSearchCenterRef center, WBSortCriterion criterion, bool reverse)
{
    // The center's list holds plain pointers. Being listed is what lets replies and
    // WBGetSearchWithResults reach the search; the client ends its life with WBReleaseSearch.
    auto* searchCenter = static_cast<SearchCenter*>(center);
    auto* search = new Search(searchCenter, ConvertSortCriterion(criterion), reverse);
    searchCenter->Searches().push_back(search);
    return search;
}

// Null is accepted. The search leaves the center's list before it is deleted, so that later
// routing does not meet a dead pointer. Deleting it also expires its Life, which stops loops over
// LiveSearches from calling it. The center must still exist here.
void WBReleaseSearch(WBSearchRef searchRef)
{
    Search* search = AsSearch(searchRef);
    if (!search)
        return;
    auto& searches = search->GetSearchCenter()->Searches();
    searches.erase(std::remove(searches.begin(), searches.end(), search), searches.end());
    delete search;
}

// The handle must not be null: it is called through without a test, as in the other functions that
// act on a search.
void WBResetSearch(WBSearchRef search)
{
    AsSearch(search)->Reset();
}

bool WBSearchAddSource(WBSearchRef search, WBSourceRef source)
{
    return AsSearch(search)->AddSource(static_cast<SearchSource*>(source));
}

void WBSetSimpleSearchString(WBSearchRef search, const char* text, uint32_t fields)
{
    // A null text becomes an empty one, because building a std::string from a null pointer is
    // undefined.
    AsSearch(search)->SetSimpleSearchString(text ? text : "", fields);
}

void WBAddComplexSearchString(WBSearchRef search, uint32_t fields, int32_t searchOperator, int32_t proximity,
                              const char* text)
{
    AsSearch(search)->AddComplexSearchString(fields, searchOperator, proximity, text ? text : "");
}

void WBPerformSearch(WBSearchRef search, int32_t limit, WBSearchProc resultsCallback, void* resultsUserData,
                     WBSearchProc dataCallback, void* dataUserData)
{
    AsSearch(search)->Perform(limit, resultsCallback, resultsUserData, dataCallback, dataUserData);
}

// TakeChanged clears the flag it reads, so a change is reported once. With two changed searches,
// successive calls give the first, then the second, then null, provided nothing changes in
// between. Clients can therefore call it until it returns null.
WBSearchRef WBGetSearchWithResults(WBSearchCenterRef center)
{
    for (Search* search : static_cast<SearchCenter*>(center)->Searches())
        if (search->TakeChanged())
            return search;
    return nullptr;
}

void WBRefineSearch(WBSearchRef search, WBSortCriterion criterion, bool reverse, WBSearchProc callback,
                    void* userData)
{
    AsSearch(search)->Refine(ConvertSortCriterion(criterion), reverse, callback, userData);
}

// The search fills local variables, so the client may pass null for whatever it does not want.
void WBCountMatches(WBSearchRef search, int32_t* shown, int32_t* notShown, bool* finished, int32_t* error)
{
    int shownCount = 0, hidden = 0, code = 0;
    bool done = false;
    AsSearch(search)->CountMatches(&shownCount, &hidden, &done, &code);
    if (shown)
        *shown = shownCount;
    if (notShown)
        *notShown = hidden;
    if (finished)
        *finished = done;
    if (error)
        *error = code;
}

const char* WBSearchErrorText(int32_t error)
{
    return SearchErrorText(error);
}

bool WBRequestMatchesInfos(WBSearchRef search, int32_t first, int32_t last)
{
    return AsSearch(search)->RequestMatchesInfos(first, last);
}

// When nothing is available the result is false and first and last keep the values the caller gave
// them.
bool WBIsMatchesInfoAvailable(WBSearchRef search, int32_t* first, int32_t* last)
{
    int from = 0, to = 0;
    if (!AsSearch(search)->IsMatchesInfoAvailable(&from, &to))
        return false;
    if (first)
        *first = from;
    if (last)
        *last = to;
    return true;
}

bool WBGetMatchInfos(WBSearchRef search, int32_t position, bool checkVolume, int32_t* rank, const char** path,
                     const char** title, const char** displayName, const char** author, int32_t* date,
                     int64_t* size, int32_t* itemType, WBSourceRef* source, bool* visible, const char** language,
                     const char** tags, int32_t* label)
{
    // A typed local is needed since the search writes a SearchSource pointer, not a handle. It is
    // passed only when the client wants the source, and the client's variable is written only on
    // success.
    SearchSource* found = nullptr;
    const bool ok = AsSearch(search)->GetMatchInfos(position, checkVolume, rank, path, title, displayName, author,
                                                    date, size, itemType, source ? &found : nullptr, visible,
                                                    language, tags, label);
    if (ok && source)
        *source = found;
    return ok;
}

int32_t WBRequestMatchContent(WBSearchRef search, int32_t position)
{
    return AsSearch(search)->RequestMatchContent(position);
}

bool WBGetMatchContent(WBSearchRef search, int32_t* tag, const char** content, const char** title,
                       const char** displayName, const char** people, const char** keywords,
                       const char** otherMetadata, const char** tags)
{
    return AsSearch(search)->GetMatchContent(tag, content, title, displayName, people, keywords, otherMetadata,
                                             tags);
}

bool WBIsMatchContentAwaited(WBSearchRef search, int32_t number)
{
    return AsSearch(search)->MatchContentAwaited(number);
}

bool WBIsMatchContentOutOfDate(WBSearchRef search, int32_t number)
{
    return AsSearch(search)->MatchContentOutOfDate(number);
}

int32_t WBGetMatchContentError(WBSearchRef search, int32_t number)
{
    return AsSearch(search)->MatchContentError(number);
}

// ---- categories ----

int32_t WBCountRootCategories(WBSearchRef search)
{
    return static_cast<int32_t>(AsSearch(search)->Store().RootCategories().size());
}

WBCategoryRef WBGetRootCategory(WBSearchRef search, int32_t index)
{
    const auto& roots = AsSearch(search)->Store().RootCategories();
    // The sign is tested before the cast to size_t, which would turn a negative index into a huge
    // one.
    if (index < 0 || static_cast<size_t>(index) >= roots.size())
        return nullptr;
    return static_cast<WBItemCategory*>(roots[index]);
}

void WBGetCategoryInfos(WBCategoryRef categoryRef, const char** name, bool* expanded, int32_t* count)
{
    WBItemCategory* category = AsCategory(categoryRef);
    if (!category)
        return;
    if (name)
        *name = category->Name().c_str();
    if (expanded)
        *expanded = category->Expanded();
    // The count is the root's, even when the handle names a subcategory, and it is taken before
    // filtering, so choosing filters does not lower it. A subcategory's own count comes from
    // WBGetSubcategoryInfos.
    if (count)
        *count = static_cast<int32_t>(category->GetRoot()->GetItemsBeforeFiltering().items.size());
}

// More than a count: a subcategory not yet built is divided here, on demand, so deep levels cost
// nothing until asked for. The order flag and the size are read after that step, as building may
// change both. A null handle gives 0 and leaves orderedByRank untouched.
int32_t WBCountSubCategories(WBCategoryRef categoryRef, bool* orderedByRank)
{
    WBItemCategory* category = AsCategory(categoryRef);
    if (!category)
        return 0;
    if (WBItemSubcategory* sub = AsSubcategory(categoryRef); sub && !sub->Built())
        WBCategoryRules::CategorizeDeeper(sub, true);
    if (orderedByRank)
        *orderedByRank = category->OrderedByRank();
    return static_cast<int32_t>(category->Subcategories().size());
}

// Only looks at what is already there and builds nothing. Call WBCountSubCategories on the parent
// first, or an unbuilt one may have no children to give.
WBCategoryRef WBGetSubcategory(WBCategoryRef categoryRef, int32_t index)
{
    WBItemCategory* category = AsCategory(categoryRef);
    if (!category || index < 0 || static_cast<size_t>(index) >= category->Subcategories().size())
        return nullptr;
    return static_cast<WBItemCategory*>(category->Subcategories()[index]);
}

// For null or a root category nothing is written, so the caller's variables keep their earlier
// values.
void WBGetSubcategoryInfos(WBCategoryRef subcategory, const char** name, int32_t* count, int32_t* rank,
                           bool* expandable, bool* built, bool* filtering, bool* expanded, int32_t* start,
                           int32_t* end)
{
    WBItemSubcategory* sub = AsSubcategory(subcategory);
    if (!sub)
        return;
    if (name)
        *name = sub->Name().c_str();
    if (count)
        *count = sub->Count();
    if (rank)
        *rank = RankToClient(sub->Rank());
    if (expandable)
        *expandable = sub->Expandable();
    if (built)
        *built = sub->Built();
    if (filtering)
        *filtering = sub->Filtering();
    if (expanded)
        *expanded = sub->Expanded();
    if (start)
        *start = Seconds(sub->Start());
    // The end reported depends on whether the subcategory is filtering, so it can differ before
    // and after a filter change. Read it again then instead of keeping an old value.
    if (end)
        *end = Seconds(sub->Filtering() ? sub->EndInUse() : sub->EffectiveEnd());
}

// Filter changes like this one can move or hide rows while data requests are open, which is why
// WillReceiveDocData does not rely on the row number noted at the request.
void WBResetFilteringCategories(WBSearchRef search)
{
    AsSearch(search)->Store().ResetFilteringCategories();
}

bool WBSearchAddFilteringCategory(WBSearchRef search, WBCategoryRef category)
{
    return AsSearch(search)->AddFilteringCategory(AsCategory(category));
}

bool WBSearchRemoveFilteringCategory(WBSearchRef search, WBCategoryRef category)
{
    return AsSearch(search)->RemoveFilteringCategory(AsCategory(category));
}

void WBSetCategoryExpanded(WBCategoryRef category, bool expanded)
{
    if (WBItemCategory* at = AsCategory(category))
        at->SetExpanded(expanded);
}

// ---- bookmarks and history ----

WBBookmarkListRef WBGetBookmarks(WBSearchCenterRef center, WBBookmarkCollectionKind kind)
{
    // Gives the address of the center's own list, so the client must not free it or use it after
    // the center is gone.
    return &static_cast<SearchCenter*>(center)->BookmarkLists().List(kind);
}

// Combines two searches: the bookmark is filled from the first without its categories, then the
// category layout is taken from categoriesSearch, or from the first search when that is null.
void WBSetBookmarkFromSearch(WBSearchRef search, WBSearchRef categoriesSearch, WBBookmarkRef bookmarkRef)
{
    auto* bookmark = static_cast<WBBookmark*>(bookmarkRef);
    AsSearch(search)->GetBookmark(*bookmark, false);
    Search* layout = categoriesSearch ? AsSearch(categoriesSearch) : AsSearch(search);
    bookmark->rootCategories = layout->Store().RootCategoryNames();
    // A bookmark may be filled more than once, so states from an earlier fill are removed before
    // the current ones are saved.
    bookmark->categoryStates.clear();
    layout->Store().SaveCategoriesStates(bookmark->categoryStates);
}

// The bookmark is dereferenced at once and must not be null. It is passed as a const reference, so
// it stays the client's.
void WBSetFilteringCategoriesFromBookmark(WBSearchRef search, WBBookmarkRef bookmark)
{
    AsSearch(search)->SetFilterBookmark(*static_cast<WBBookmark*>(bookmark));
}

void WBAddDocumentBookmark(WBSearchCenterRef center, WBBookmarkCollectionKind kind, WBBookmarkRef bookmark,
                           bool replaceEqual)
{
    static_cast<SearchCenter*>(center)->BookmarkLists().AddDocumentBookmark(
        kind, static_cast<WBBookmark*>(bookmark), replaceEqual);
}

void WBSearchCenterGetHistorySettings(WBSearchCenterRef center, int32_t* historyDays, bool* keepSearches,
                                      bool* keepPreviewed, bool* keepViewed, bool* keepOpened,
                                      bool* keepDocumentsViewed)
{
    const WBHistorySettings& settings = static_cast<SearchCenter*>(center)->BookmarkLists().Settings();
    if (historyDays)
        *historyDays = settings.days;
    if (keepSearches)
        *keepSearches = settings.keepSearches;
    if (keepPreviewed)
        *keepPreviewed = settings.keepPreviewed;
    if (keepViewed)
        *keepViewed = settings.keepViewed;
    if (keepOpened)
        *keepOpened = settings.keepOpened;
    if (keepDocumentsViewed)
        *keepDocumentsViewed = settings.keepDocumentsViewed;
}

void WBSearchCenterSetHistorySettings(WBSearchCenterRef center, int32_t historyDays, bool keepSearches,
                                      bool keepPreviewed, bool keepViewed, bool keepOpened,
                                      bool keepDocumentsViewed)
{
    WBBookmarkLists& lists = static_cast<SearchCenter*>(center)->BookmarkLists();
    // The values are matched to the fields of WBHistorySettings by position. Five of them are
    // bools, so a changed order would still compile and mix up the settings. Days below 1 fall
    // back to the default: 0 and -5 both give kDefaultHistoryDays, while 1 is kept.
    lists.Settings() = {historyDays < 1 ? kDefaultHistoryDays : historyDays, keepSearches, keepPreviewed, keepViewed, keepOpened, keepDocumentsViewed};
    // Run after the assignment because it is given no day count of its own; a shorter history then
    // takes effect at once.
    lists.CleanupOldHistoryFolders();
}
