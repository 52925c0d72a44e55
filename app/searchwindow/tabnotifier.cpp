/*
 * Hands search callbacks, which may arrive on any thread, to the search tabs on the thread this
 * object lives in. The three callbacks end in Queue, which stores the tab and its center and posts
 * a call to Deliver. Deliver takes one entry, checks its tab against the registered list and calls
 * it. One mutex guards both the list and the queues.
 */
#include "app/searchwindow/tabnotifier.h"

#include <QMetaObject>

#include <algorithm>
#include <mutex>

// The object belongs to the thread that makes the first call, and queued deliveries run there, so
// the main thread has to be that first caller.
SearchTabNotifier& SearchTabNotifier::Shared()
{
    static SearchTabNotifier* sNotifier = new SearchTabNotifier;
    return *sNotifier;
}

void SearchTabNotifier::AddListener(SearchTabListener* tab)
{
    std::lock_guard lock(mMutex);
    mSearchTabControllers.push_back(tab);
}

void SearchTabNotifier::RemoveListener(SearchTabListener* tab)
{
    std::lock_guard lock(mMutex);
    auto found = std::find(mSearchTabControllers.begin(), mSearchTabControllers.end(), tab);
    if (found != mSearchTabControllers.end())
        mSearchTabControllers.erase(found);
}

bool SearchTabNotifier::IsLive(const SearchTabListener* tab)
{
    std::lock_guard lock(mMutex);
    return std::find(mSearchTabControllers.begin(), mSearchTabControllers.end(), tab) !=
           mSearchTabControllers.end();
}

void SearchTabNotifier::SourceNotificationProc(WBSearchCenterRef center, void* tab)
{
    Shared().Queue(kSource, center, tab);
}

void SearchTabNotifier::NewResultsProc(WBSearchCenterRef center, void* tab)
{
    Shared().Queue(kResults, center, tab);
}

void SearchTabNotifier::MatchesDataProc(WBSearchCenterRef center, void* tab)
{
    Shared().Queue(kData, center, tab);
}

void SearchTabNotifier::Queue(Kind kind, WBSearchCenterRef center, void* tab)
{
    std::lock_guard lock(mMutex);
    // Each entry is paired with one posted call, which is why Deliver takes a single entry and
    // does not empty the queue.
    mQueues[kind].push_back({static_cast<SearchTabListener*>(tab), center});
    QMetaObject::invokeMethod(this, "Deliver", Qt::QueuedConnection, Q_ARG(int, kind));
}

// The mutex stays held during the tab's callback. It is recursive, so the callback can add or
// remove tabs on this thread, while Queue on another thread waits.
void SearchTabNotifier::Deliver(int kind)
{
    std::lock_guard lock(mMutex);
    std::deque<Entry>& queue = mQueues[kind];
    if (queue.empty())
        return;
    Entry entry = queue.front();
    queue.pop_front();
    if (std::find(mSearchTabControllers.begin(), mSearchTabControllers.end(), entry.tab) ==
        mSearchTabControllers.end())
        return;
    switch (kind) {
    case kSource:
        entry.tab->SourceNotificationCallback();
        break;
    case kResults:
        DeliverResults(entry.center);
        break;
    case kData:
        entry.tab->MatchesDataCallback();
        break;
    }
}

void SearchTabNotifier::DeliverResults(WBSearchCenterRef center)
{
    if (!center)
        return;
    while (WBSearchRef search = WBGetSearchWithResults(center)) {
        // Looked up again each time: a delivery may close a tab.
        if (SearchTabListener* owner = LiveTabOf(search))
            owner->NewResultsCallback();
    }
}

// Takes no lock itself: Deliver already holds it on the way here.
SearchTabListener* SearchTabNotifier::LiveTabOf(WBSearchRef search) const
{
    for (SearchTabListener* tab : mSearchTabControllers)
        if (tab->ListenerSearch() == search)
            return tab;
    return nullptr;
}
