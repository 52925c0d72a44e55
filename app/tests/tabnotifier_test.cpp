// The search-tab callback notifier: queued deliveries on the main thread,
// only to live tabs.

#include <gtest/gtest.h>

#include <QThread>

#include <thread>

#include "app/searchwindow/tabnotifier.h"
#include "app/tests/support/qtsupport.h"

namespace {

// Counts the callbacks it receives. onMainThread starts true and stays true only while each source
// callback runs on the application's thread, so one wrong delivery is remembered to the end.
struct RecordingTab : SearchTabListener {
    WBSearchRef ListenerSearch() const override { return nullptr; }
    void SourceNotificationCallback() override
    {
        ++sources;
        onMainThread = onMainThread && QThread::currentThread() == qApp->thread();
        if (callBackInside) {
            // Cleared before posting, so the nested delivery does not post again: the count goes
            // from 1 to 2 and stops.
            callBackInside = false;
            SearchTabNotifier::SourceNotificationProc(nullptr, this);
            EXPECT_EQ(sources, 1); // queued, not re-entered
        }
    }
    void NewResultsCallback() override { ++results; }
    void MatchesDataCallback() override { ++data; }

    int sources = 0;
    int results = 0;
    int data = 0;
    bool onMainThread = true;
    bool callBackInside = false;
};

void Drain()
{
    // Several rounds, because a callback delivered in one round may queue another for a later one.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

} // namespace

TEST(SearchTabNotifier, DeliversLaterOnTheMainThreadOncePerCallback)
{
    TestApplication();
    SearchTabNotifier& notifier = SearchTabNotifier::Shared();
    RecordingTab tab;
    notifier.AddListener(&tab);
    SearchTabNotifier::MatchesDataProc(nullptr, &tab);
    SearchTabNotifier::MatchesDataProc(nullptr, &tab);
    std::thread other([&] {
        for (int i = 0; i < 3; ++i)
            SearchTabNotifier::SourceNotificationProc(nullptr, &tab);
    });
    // All three posts are made before the checks, so the zero counts show that posting alone runs
    // no callback, on either thread.
    other.join();
    EXPECT_EQ(tab.data, 0);
    EXPECT_EQ(tab.sources, 0);
    Drain();
    EXPECT_EQ(tab.data, 2);
    EXPECT_EQ(tab.sources, 3);
    EXPECT_TRUE(tab.onMainThread);

    tab.callBackInside = true;
    tab.sources = 0;
    SearchTabNotifier::SourceNotificationProc(nullptr, &tab);
    Drain();
    EXPECT_EQ(tab.sources, 2);
    // The tab lives on the stack and the notifier is shared, so it must be taken out before the
    // test returns.
    notifier.RemoveListener(&tab);
}

TEST(SearchTabNotifier, DropsCallbacksOfClosedTabs)
{
    TestApplication();
    SearchTabNotifier& notifier = SearchTabNotifier::Shared();
    RecordingTab open;
    auto* closed = new RecordingTab;
    notifier.AddListener(&open);
    notifier.AddListener(closed);
    // Queued while the tab is still live; the drop therefore has to happen at delivery, after
    // RemoveListener.
    SearchTabNotifier::SourceNotificationProc(nullptr, closed);
    SearchTabNotifier::MatchesDataProc(nullptr, closed);
    SearchTabNotifier::SourceNotificationProc(nullptr, &open);
    notifier.RemoveListener(closed);
    delete closed; // a touched entry would show under the sanitizers
    EXPECT_FALSE(notifier.IsLive(closed));
    Drain();
    EXPECT_EQ(open.sources, 1);
    EXPECT_EQ(open.data, 0);
    notifier.RemoveListener(&open);
}
