#pragma once
// Search: one search of a search center behind the C API's search handle:
// its criteria, the index sources it asks with the tag of its request to
// each, its result store with categories and filters, the document-data and
// content requests still open, and the client's two callbacks.
//
// A search is finished when no reply is awaited. Its error is the first
// non-zero error a source reported. A source lost while the search waits on
// it finishes the search for that source with error 999, and its rows left
// "requested" may be asked for again.
//
// Threads: the client thread only; both callbacks are called from WBIdle.

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/resultstore.h"
#include "client/wimbrelmanager.h"

class SearchCenter;
class SearchSource;
class WBBookmark;

using WBSearchCallback = void (*)(void* searchCenter, void* userData);

class Search {
public:
    struct DocContentQuery {
        SearchSource* source = nullptr;
        int position = 0;
        int tag = 0;  // the request's on its connection
        // The number the client knows the request by: the connections of
        // two sources count their tags alike.
        int number = 0;
        int32_t documentID = 0;
        // A rebuilt index numbers its documents anew: the document data of
        // the number, asked just before its text, must still give the path
        // the result was listed with. checkTag is that request's tag until
        // its answer has come (0 when the result had no path to check).
        int checkTag = 0;
        std::string listedPath;
        bool sameDocument = false;
        bool received = false;
        std::string content, title, displayName, people, keywords, otherMetadata, tags;
    };
    struct DataRequest {
        SearchSource* source = nullptr;
        std::vector<int32_t> documentIDs;
        int firstPosition = -1;  // rows of the first and last documents when asked
        int lastPosition = -1;
    };

    Search(SearchCenter* center, int sortBy, bool reverse);
    ~Search();
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    SearchCenter* GetSearchCenter() const { return mCenter; }
    WBItemStore& Store() { return *mStore; }

    void Reset();
    bool AddSource(SearchSource* source);
    // Records a source as already asked with tag, so that replies fed
    // without a connection reach the search (fuzzing); from then on its
    // requests are made whatever its connection.
    void AddAskedSource(SearchSource* source, int tag);
    void SetSimpleSearchString(const std::string& text, unsigned fields);
    void AddComplexSearchString(unsigned fields, int searchOperator, int proximity, const std::string& text);
    void Perform(int limit, WBSearchCallback results, void* resultsData, WBSearchCallback data, void* dataData);
    void Refine(int sortBy, bool reverse, WBSearchCallback callback, void* userData);
    void CountMatches(int* shown, int* notShown, bool* finished, int* error);
    bool RequestMatchesInfos(int first, int last);
    bool IsMatchesInfoAvailable(int* first, int* last);
    bool GetMatchInfos(int position, bool checkVolume, int32_t* rank, const char** path, const char** title,
                       const char** displayName, const char** author, int32_t* date, int64_t* size,
                       int32_t* itemType, SearchSource** source, bool* visible, const char** language,
                       const char** tags, int32_t* label);
    int RequestMatchContent(int position);
    bool GetMatchContent(int32_t* tag, const char** content, const char** title, const char** displayName,
                         const char** people, const char** keywords, const char** otherMetadata, const char** tags);
    // Whether the content request of that number is still to be given.
    bool MatchContentAwaited(int number) const;
    // Whether the content request of that number ended without text because
    // its number names another document (or none) since the index was
    // rebuilt.
    bool MatchContentOutOfDate(int number) const;
    // kWBErrorIndexRebuilding when the index refused the content request of
    // that number while being rebuilt; 0 otherwise.
    int MatchContentError(int number) const;
    bool AddFilteringCategory(WBItemCategory* category);
    bool RemoveFilteringCategory(WBItemCategory* category);
    void GetBookmark(WBBookmark& bookmark, bool withCategories);
    void SetFilterBookmark(const WBBookmark& bookmark);

    // --- Replies (routed by the search center) ---
    // The tag this search sent to source, 0 when it sent none.
    int TagFor(const SearchSource* source) const;
    // The position of the source whose answer of that tag is awaited, -1
    // when none.
    int SourcePosition(WBWimbrelManager* manager, int tag) const;
    void ReceiveMatch(int sourcePosition, const WBQueryDelegate::RankedDoc& doc,
                      const WBQueryDelegate::DocData* data);
    void DidReceiveMatches(int sourcePosition, int lowRelevanceCount, int error);
    // The open data request of that tag sent through manager, or null.
    DataRequest* FindDataRequest(WBWimbrelManager* manager, int tag);
    // The content request whose document data of that tag is awaited, or null.
    DocContentQuery* FindContentCheck(WBWimbrelManager* manager, int tag);
    // The data of a document of the request with that tag, given to the
    // document wherever its rows are now.
    void ReceiveDocData(WBWimbrelManager* manager, int tag, int documentID, const WBQueryDelegate::DocData& data);
    // first: the row of the request's first document, -1 when not shown.
    // Documents of the request answered without data may be asked for again.
    // error: the reply's (kWBError...); a rebuild under way tells a content
    // request whose document it was to check from one out of date.
    void DidReceiveDocData(WBWimbrelManager* manager, int tag, int first, int count, int error);
    bool ReceiveDocContent(WBWimbrelManager* manager, int tag, const std::string& content, const std::string& title,
                           const std::string& displayName, const std::string& people, const std::string& keywords,
                           const std::string& otherMetadata, const std::string& tags);
    // The source went away: its awaited reply ends with 999, its open data
    // requests are dropped and their rows may be asked for again.
    void SourceLost(SearchSource* source);

    bool TakeChanged()
    {
        const bool changed = mChanged;
        mChanged = false;
        return changed;
    }
    bool IsFinished() const { return mAwaited == 0; }
    int Error() const { return mError; }
    // Expires when the search is released: a client's callback may release
    // it (or another search) while replies are still being delivered.
    std::weak_ptr<void> Life() const { return mLife; }

private:
    struct SourceEntry {
        SearchSource* source;
        int tag;
        bool awaited;
    };

    void NewStore();
    // A new empty store in the layout and order of the last; the error,
    // the changed flag and the data requests of the last results go.
    void ClearResults();
    void CallData();
    // Whether a request to the source may be made: one that can be
    // answered (see CanBeAsked in search.cpp), or any while replies are fed
    // without a connection.
    bool MayAsk(const SearchSource* source) const;
    // A row without data whose source's connection ended since it was
    // listed: the index it connects to now may have been rebuilt, its number
    // naming another document, with no listed path to check that against.
    // Neither its data nor its text is asked.
    bool UncheckedSinceLost(const WBItemStore::Item& item) const;

    SearchCenter* mCenter;
    int mLimit = 0;
    // Performed since it was made or reset: a new run starts a new store.
    bool mPerformed = false;
    bool mRepliesFedDirectly = false;
    std::vector<SourceEntry> mSources;
    int mAwaited = 0;
    bool mSimple = true;
    std::vector<WBQuery> mQueries;
    WBSearchCallback mResultsCallback = nullptr;
    void* mResultsData = nullptr;
    WBSearchCallback mDataCallback = nullptr;
    void* mDataData = nullptr;
    bool mChanged = false;
    int mError = 0;
    std::unique_ptr<WBItemStore> mStore;
    int mLowRelevance = 0;
    // Tags are counted by each connection: a request is known by both.
    std::map<std::pair<WBWimbrelManager*, int>, DataRequest> mDataRequests;
    std::deque<std::pair<int, int>> mArrivedRanges;
    std::deque<DocContentQuery> mContentRequests;
    std::set<int> mOutOfDateContent;
    std::map<int, int> mRefusedContent;  // request number to the index's error
    std::set<const SearchSource*> mLostSinceListed;
    // The number of the last content request, counted over every run.
    int mLastContentNumber = 0;
    std::string mPath, mTitle, mDisplayName, mAuthor, mLanguage, mTags, mContent, mPeople, mKeywords,
        mOtherMetadata, mContentTags;
    std::unique_ptr<WBBookmark> mFilterBookmark;
    std::shared_ptr<int> mLife = std::make_shared<int>(0);
};

// WBSortCriterion to the store's order: 1 date, 2 size, 3 file name,
// 4 folder name, anything else rank.
int ConvertSortCriterion(int criterion);
// The English text of a search error code.
const char* SearchErrorText(int error);
