/*
 * Copies, compares and frees saved searches and found documents, and files them in the history,
 * the templates or the bookmarks. A record owns the records under it, so code that hands
 * sub-bookmarks to a new parent empties the old list before it deletes the old parent. FileSearch,
 * and AddDocumentBookmark for the history kind, get their day folder from GetTodaysHistoryFolder,
 * which makes one on demand; both recognise a search that is already filed through CompareSearch.
 * FileSearch ends with a cleanup that can delete entries and whole folders, so pointers into the
 * history must be fetched again after it.
 */
#include "client/bookmarks.h"

#include <algorithm>

#include "client/clientclock.h"

// ---- WBBookmark ----

WBBookmark::WBBookmark() : dateCreated(WBClientNow()), dateRun(dateCreated) {}

// The two dates have no initialiser here and hold no value until CopyFrom sets them.
WBBookmark::WBBookmark(const WBBookmark& other)
{
    CopyFrom(other);
}

WBBookmark& WBBookmark::operator=(const WBBookmark& other)
{
    // Without this test, assigning a record to itself would delete its sub-bookmarks before they
    // could be copied.
    if (this != &other) {
        DeleteBookmarks(subBookmarks);
        CopyFrom(other);
    }
    return *this;
}

WBBookmark::~WBBookmark()
{
    DeleteBookmarks(subBookmarks);
}

void WBBookmark::CopyFrom(const WBBookmark& other)
{
    kind = other.kind;
    name = other.name;
    expanded = other.expanded;
    dateCreated = other.dateCreated;
    dateRun = other.dateRun;
    simpleSearch = other.simpleSearch;
    queries = other.queries;
    sources = other.sources;
    rootCategories = other.rootCategories;
    categoryStates = other.categoryStates;
    highlightString = other.highlightString;
    fileName = other.fileName;
    position = other.position;
    snippet = other.snippet;
    globalSearchTemplate = other.globalSearchTemplate;
    // Drops the pointers without freeing them, so the list must own nothing on entry: operator=
    // deletes the old records first, and the copy constructor starts with an empty list. Each
    // sub-bookmark is then copied through the copy constructor, which repeats this for the levels
    // below.
    subBookmarks.clear();
    for (const WBBookmark* sub : other.subBookmarks)
        subBookmarks.push_back(new WBBookmark(*sub));
}

// Deleting a record runs its destructor, which calls this again for the record's own list, so
// whole subtrees go. The list stays usable and empty.
void WBBookmark::DeleteBookmarks(std::vector<WBBookmark*>& list)
{
    for (WBBookmark* record : list)
        delete record;
    list.clear();
}

bool WBBookmark::CompareSearch(const WBBookmark& other) const
{
    // The query counts are compared first so that the loop below can index both lists with i.
    // Sources and root categories must agree in order as well as content.
    if (simpleSearch != other.simpleSearch || queries.size() != other.queries.size() ||
        sources != other.sources || rootCategories != other.rootCategories)
        return false;
    for (size_t i = 0; i < queries.size(); ++i) {
        const WBQuery& a = queries[i];
        const WBQuery& b = other.queries[i];
        if (a.string != b.string || a.fields != b.fields || a.searchOperator != b.searchOperator)
            return false;
    }
    return true;
}

void WBBookmark::UpdateDateRun()
{
    dateRun = WBClientNow();
}

// ---- WBBookmarkLists ----

WBBookmarkLists::~WBBookmarkLists()
{
    WBBookmark::DeleteBookmarks(mHistory);
    WBBookmark::DeleteBookmarks(mTemplates);
    WBBookmark::DeleteBookmarks(mBookmarks);
}

std::vector<WBBookmark*>& WBBookmarkLists::List(int kind)
{
    if (kind == kBookmarkBookmarks)
        return mBookmarks;
    if (kind == kBookmarkTemplates)
        return mTemplates;
    return mHistory;
}

WBBookmark* WBBookmarkLists::GetTodaysHistoryFolder()
{
    // The day runs from local midnight up to, but not including, the next one. A new folder gets
    // its creation time from the constructor, so later calls on the same day find it.
    const int64_t now = WBClientNow();
    const int64_t start = WBLocalMidnight(now, 0);
    const int64_t end = WBLocalMidnight(now, 1);
    for (WBBookmark* record : mHistory)
        if (record->kind == kBookmarkDayFolder && record->dateCreated >= start && record->dateCreated < end)
            return record;
    auto* folder = new WBBookmark();
    folder->kind = kBookmarkDayFolder;
    mHistory.insert(mHistory.begin(), folder);
    return folder;
}

void WBBookmarkLists::CleanupOldHistoryFolders()
{
    const int32_t days = mSettings.days < 1 ? kDefaultHistoryDays : mSettings.days;
    // With 90 days the cut falls on the local midnight 90 days back. A folder created exactly then
    // survives the strict comparison below.
    const int64_t cutOff = WBLocalMidnight(WBClientNow(), -days);
    // Documents under a search are dropped only when all three settings are off; one that is on
    // keeps them all.
    const bool keepFound = mSettings.keepPreviewed || mSettings.keepViewed || mSettings.keepOpened;
    for (size_t i = 0; i < mHistory.size();) {
        WBBookmark* folder = mHistory[i];
        // Records standing directly in the history, outside a day folder, stay whatever their age.
        if (folder->kind != kBookmarkDayFolder) {
            ++i;
            continue;
        }
        std::vector<WBBookmark*>& entries = folder->subBookmarks;
        for (size_t k = 0; k < entries.size();) {
            WBBookmark* entry = entries[k];
            bool remove = false;
            if (entry->kind == kBookmarkDocument) {
                remove = !mSettings.keepDocumentsViewed;
            } else if (entry->kind == kBookmarkSearch) {
                if (!keepFound)
                    WBBookmark::DeleteBookmarks(entry->subBookmarks);
                remove = !mSettings.keepSearches;
            }
            if (remove) {
                delete entry;
                entries.erase(entries.begin() + static_cast<long>(k));
            } else {
                ++k;
            }
        }
        // An emptied folder goes even if it is today's, so a folder pointer taken before this call
        // must not be used after it.
        if (folder->dateCreated < cutOff || entries.empty()) {
            delete folder;
            mHistory.erase(mHistory.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

WBBookmark* WBBookmarkLists::SearchForParentBookmark(std::vector<WBBookmark*>& list, const WBBookmark& record,
                                                     int64_t maxAge)
{
    const int64_t oldest = WBClientNow() - maxAge;
    WBBookmark* best = nullptr;
    for (WBBookmark* entry : list) {
        WBBookmark* candidate = nullptr;
        if (entry->kind == kBookmarkDayFolder)
            candidate = SearchForParentBookmark(entry->subBookmarks, record, maxAge);
        else if (entry->kind == kBookmarkSearch && entry->CompareSearch(record) && entry->dateRun >= oldest)
            candidate = entry;
        // The strict comparison lets the entry nearer the front win when two searches have the
        // same run date.
        if (candidate && (!best || candidate->dateRun > best->dateRun))
            best = candidate;
    }
    return best;
}

void WBBookmarkLists::AddDocumentBookmark(int kind, WBBookmark* record, bool replaceEqual)
{
    if (!record)
        return;
    std::vector<WBBookmark*>* target;
    if (kind == kBookmarkBookmarks)
        target = &mBookmarks;
    else if (kind == kBookmarkTemplates)
        target = &mTemplates;
    else if (kind == kBookmarkHistory)
        target = &GetTodaysHistoryFolder()->subBookmarks;
    else
        target = &mHistory;
    // A record without queries has no search to go under and is put straight into the chosen list.
    if (!record->queries.empty()) {
        WBBookmark* parent = SearchForParentBookmark(*target, *record, kParentSearchMaxAge);
        if (!parent) {
            // The missing search is made from the record itself, which gives it the same queries,
            // sources and run date, so the next document of that search finds it.
            parent = new WBBookmark(*record);
            WBBookmark::DeleteBookmarks(parent->subBookmarks);
            parent->kind = kBookmarkSearch;
            parent->name.clear();
            parent->fileName.clear();
            target->insert(target->begin(), parent);
        }
        target = &parent->subBookmarks;
    }
    if (replaceEqual) {
        for (size_t i = 0; i < target->size();) {
            WBBookmark* entry = (*target)[i];
            if (entry != record && entry->kind == record->kind && entry->CompareSearch(*record) &&
                entry->fileName == record->fileName) {
                record->subBookmarks.insert(record->subBookmarks.begin(), entry->subBookmarks.begin(),
                                            entry->subBookmarks.end());
                // The record now owns these sub-bookmarks; if the list were not emptied, deleting
                // the entry would free them too.
                entry->subBookmarks.clear();
                delete entry;
                target->erase(target->begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
    target->insert(target->begin(), record);
}

void WBBookmarkLists::FileSearch(WBBookmark* search)
{
    WBBookmark* folder = GetTodaysHistoryFolder();
    std::vector<WBBookmark*>& entries = folder->subBookmarks;
    for (size_t i = 0; i < entries.size();) {
        WBBookmark* entry = entries[i];
        const int64_t age = search->dateCreated - entry->dateCreated;
        // An equal search is merged wherever it stands in the folder, a different one only at the
        // front and if at most 3 seconds older. For a search created at 1000, a front entry from
        // 998 is merged. The entry behind it then moves to index 0 and is tested the same way;
        // from 996 it stays unless equal.
        const bool merge = entry->kind == kBookmarkSearch &&
                           (entry->CompareSearch(*search) || (i == 0 && age >= 0 && age <= kHistoryMergeSeconds));
        if (!merge) {
            ++i;
            continue;
        }
        search->subBookmarks.insert(search->subBookmarks.begin(), entry->subBookmarks.begin(),
                                    entry->subBookmarks.end());
        entry->subBookmarks.clear();
        search->expanded = entry->expanded;
        delete entry;
        entries.erase(entries.begin() + static_cast<long>(i));
    }
    entries.insert(entries.begin(), search);
    // With keepSearches off this also deletes a search that was filed just above, so the caller
    // must not rely on its pointer afterwards.
    CleanupOldHistoryFolders();
}
