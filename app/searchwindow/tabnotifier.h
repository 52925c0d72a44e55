#pragma once
// SearchTabNotifier carries the client library's three search-tab callbacks
// (source change, new results, match data) to the main thread. A callback,
// on any thread, queues its tab and posts one delivery; each delivery takes
// one queued entry and runs it on the main thread, and only when the tab is
// still live (a closed tab's entries are dropped). Deliveries keep the order
// of the callbacks of each kind; the kinds are independent.
//
// A results delivery serves every search that has new results, each in the
// live tab that owns it, so two tabs searching at once never take each
// other's mark.
//
// One instance for the process (Shared), never freed. Tabs add themselves
// when set up and remove themselves before they die.

#include <QObject>
#include <QRecursiveMutex>

#include <deque>
#include <vector>

#include "client/wimbrelsearch.h"

// What a search tab offers the notifier.
class SearchTabListener {
public:
    virtual ~SearchTabListener() = default;
    virtual WBSearchRef ListenerSearch() const = 0;
    virtual void SourceNotificationCallback() = 0;
    // The tab's search has new results (its mark is already taken).
    virtual void NewResultsCallback() = 0;
    virtual void MatchesDataCallback() = 0;
};

class SearchTabNotifier : public QObject {
    Q_OBJECT
public:
    static SearchTabNotifier& Shared();

    void AddListener(SearchTabListener* tab);
    void RemoveListener(SearchTabListener* tab);
    bool IsLive(const SearchTabListener* tab);

    // The library's callbacks (any thread); user data is the tab.
    static void SourceNotificationProc(WBSearchCenterRef center, void* tab);
    static void NewResultsProc(WBSearchCenterRef center, void* tab);
    static void MatchesDataProc(WBSearchCenterRef center, void* tab);

private:
    struct Entry {
        SearchTabListener* tab;
        WBSearchCenterRef center;
    };
    enum Kind { kSource, kResults, kData };

    SearchTabNotifier() = default;
    void Queue(Kind kind, WBSearchCenterRef center, void* tab);
    Q_INVOKABLE void Deliver(int kind);
    void DeliverResults(WBSearchCenterRef center);
    SearchTabListener* LiveTabOf(WBSearchRef search) const;

    QRecursiveMutex mMutex;
    std::vector<SearchTabListener*> mSearchTabControllers;
    std::deque<Entry> mQueues[3];
};
