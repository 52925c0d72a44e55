#pragma once
// WBBookmark: one record of the history, the templates or the bookmarks: a
// history day folder, a saved search (queries, sources, category layout) or
// a document found by a search. A record owns its sub-bookmarks; copies are
// deep.
//
// The history holds day folders, newest first; a day folder holds the
// searches and documents of that day; a search holds the documents found by
// it that the user previewed, viewed or opened.
//
// Threads: the client thread only.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/wimbrelmanager.h"

enum WBBookmarkKind { kBookmarkDayFolder = 0, kBookmarkSearch = 1, kBookmarkDocument = 2 };
enum WBBookmarkListKind { kBookmarkHistory = 0, kBookmarkTemplates = 1, kBookmarkBookmarks = 2 };

inline constexpr int64_t kSecondsPerDay = 86400;
// A document bookmark files under a search run at most this long ago.
inline constexpr int64_t kParentSearchMaxAge = kSecondsPerDay;
// A search filed within this many seconds of the one before replaces it.
inline constexpr int64_t kHistoryMergeSeconds = 3;

struct SourceDescription {
    int32_t sourceID = 0;
    int32_t kind = 0;  // 1 starter, 2 index
    std::string name;
    bool operator==(const SourceDescription& other) const
    {
        return sourceID == other.sourceID && kind == other.kind && name == other.name;
    }
};

class WBBookmark {
public:
    WBBookmark();
    WBBookmark(const WBBookmark& other);
    WBBookmark& operator=(const WBBookmark& other);
    ~WBBookmark();

    static void DeleteBookmarks(std::vector<WBBookmark*>& list);
    // Same search: simple flag, queries (string, fields, operator; not the
    // proximity), sources and root-category order.
    bool CompareSearch(const WBBookmark& other) const;
    void UpdateDateRun();

    int32_t kind = kBookmarkSearch;
    std::string name;
    bool expanded = false;
    int64_t dateCreated;
    int64_t dateRun;
    bool simpleSearch = true;
    std::vector<WBQuery> queries;
    std::vector<SourceDescription> sources;
    std::vector<std::string> rootCategories;
    std::map<std::string, uint8_t> categoryStates;
    std::string highlightString;
    std::string fileName;
    int32_t position = 0;
    std::string snippet;
    std::vector<WBBookmark*> subBookmarks;
    bool globalSearchTemplate = false;

private:
    void CopyFrom(const WBBookmark& other);
};

// What the history keeps and for how long: days below 1 (from a file or a
// caller) are taken as the default, never as "keep no day".
inline constexpr int32_t kDefaultHistoryDays = 90;
struct WBHistorySettings {
    int32_t days = kDefaultHistoryDays;
    bool keepSearches = true;
    bool keepPreviewed = true;
    bool keepViewed = true;
    bool keepOpened = true;
    bool keepDocumentsViewed = true;
};

// The three bookmark lists of a search center.
class WBBookmarkLists {
public:
    WBBookmarkLists() = default;
    ~WBBookmarkLists();
    WBBookmarkLists(const WBBookmarkLists&) = delete;
    WBBookmarkLists& operator=(const WBBookmarkLists&) = delete;

    std::vector<WBBookmark*>& History() { return mHistory; }
    std::vector<WBBookmark*>& Templates() { return mTemplates; }
    std::vector<WBBookmark*>& Bookmarks() { return mBookmarks; }
    // 2 the bookmarks, 1 the templates, anything else the history.
    std::vector<WBBookmark*>& List(int kind);
    WBHistorySettings& Settings() { return mSettings; }

    WBBookmark* GetTodaysHistoryFolder();
    void CleanupOldHistoryFolders();
    // The most recently run search of list (day folders searched too) equal
    // to record and run at most maxAge seconds ago; null when none.
    WBBookmark* SearchForParentBookmark(std::vector<WBBookmark*>& list, const WBBookmark& record, int64_t maxAge);
    // Files record (taking it) in the list of kind, under its search.
    void AddDocumentBookmark(int kind, WBBookmark* record, bool replaceEqual);
    // Files a search that was just run at the front of today's folder,
    // merging the entries it repeats.
    void FileSearch(WBBookmark* search);

private:
    std::vector<WBBookmark*> mHistory;
    std::vector<WBBookmark*> mTemplates;
    std::vector<WBBookmark*> mBookmarks;
    WBHistorySettings mSettings;
};
