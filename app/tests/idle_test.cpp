// The idle step: the debounce of need-idle signals, one-shot command-result
// listeners, and deliveries while a modal alert is up.

#include <gtest/gtest.h>

#include <QTimer>

#include <deque>
#include <set>
#include <thread>

#include "app/shell/commandlisteners.h"
#include "app/shell/modalscope.h"
#include "app/shell/sourcenotifier.h"
#include "app/shell/systemutils.h"
#include "app/tests/support/qtsupport.h"

namespace {

// Results the library would give, queued by the test.
struct FakeResults {
    int idleSteps = 0;
    std::deque<std::tuple<void*, int32_t, bool>> collection;
    std::deque<std::pair<void*, int32_t>> server;
    // Commands that can no longer be answered.
    std::set<std::pair<void*, int32_t>> lost;

    // The functions keep a pointer to this object, so it must outlive the dispatcher made from
    // them; the tests declare it first for that reason.
    CommandResultSource Source()
    {
        // The five functions go by position: the idle step, the next collection result, the next
        // server result, and for either kind whether a command can still be answered. The two
        // result functions hand out one entry per call and return false once their queue is empty,
        // which ends the dispatcher's reading. Both of the last two look in the same lost set, so
        // a test needs different handle and tag pairs to tell a collection command from a server
        // one.
        return CommandResultSource{
            [this] { ++idleSteps; },
            [this](WBCollectionRef* handle, int32_t* tag, bool* success) {
                if (collection.empty())
                    return false;
                std::tie(*handle, *tag, *success) = collection.front();
                collection.pop_front();
                return true;
            },
            [this](WBServerRef* handle, int32_t* tag) {
                if (server.empty())
                    return false;
                std::tie(*handle, *tag) = server.front();
                server.pop_front();
                return true;
            },
            [this](WBCollectionRef handle, int32_t tag) { return !lost.contains({handle, tag}); },
            [this](WBServerRef handle, int32_t tag) { return !lost.contains({handle, tag}); }};
    }
};

// Writes down each call as text, so a test can compare kind, handle, tag and outcome in one go.
// The entry is added before onCall runs; calls made by an idle step nested in onCall therefore
// stand behind it, in the order they happened. onCall may stay empty, hence the check, as calling
// an empty std::function throws.
class Listener : public QObject, public CommandResultListener {
public:
    std::vector<std::string> calls;
    std::function<void(int32_t)> onCall;
    void ListenCollection(WBCollectionRef handle, int32_t tag, bool success) override
    {
        calls.push_back("collection " + std::to_string(reinterpret_cast<intptr_t>(handle)) + " " +
                        std::to_string(tag) + (success ? " ok" : " failed"));
        if (onCall)
            onCall(tag);
    }
    void ListenServer(WBServerRef handle, int32_t tag) override
    {
        calls.push_back("server " + std::to_string(reinterpret_cast<intptr_t>(handle)) + " " + std::to_string(tag));
        if (onCall)
            onCall(tag);
    }
    void CollectionCommandLost(WBCollectionRef handle, int32_t tag) override
    {
        calls.push_back("collection " + std::to_string(reinterpret_cast<intptr_t>(handle)) + " " +
                        std::to_string(tag) + " lost");
        if (onCall)
            onCall(tag);
    }
    void ServerCommandLost(WBServerRef handle, int32_t tag) override
    {
        calls.push_back("server " + std::to_string(reinterpret_cast<intptr_t>(handle)) + " " + std::to_string(tag) +
                        " lost");
        if (onCall)
            onCall(tag);
    }
};

// Handles here are plain numbers in pointer form. The tests compare and print them but do not
// follow them.
void* Handle(intptr_t value)
{
    return reinterpret_cast<void*>(value);
}

}  // namespace

TEST(IdleDispatch, FiftyNeedIdleSignalsMakeOneStep)
{
    TestApplication();
    FakeResults results;
    IdleDispatcher dispatcher(results.Source());
    // The signals come from another thread. It is joined before any events are pumped, so the 50
    // signals are in when the step gets its chance to run.
    std::thread library([&] {
        for (int i = 0; i < 50; ++i)
            dispatcher.PostIdle();
    });
    library.join();
    ASSERT_TRUE(PumpUntil([&] { return results.idleSteps > 0; }, 10000));
    // The condition is never true, so this pumps events for the whole time given. A second step
    // still waiting would run now and break the count.
    PumpUntil([] { return false; }, 200);
    EXPECT_EQ(results.idleSteps, 1);
}

TEST(IdleDispatch, StepsRunWhileSignalsKeepComing)
{
    TestApplication();
    FakeResults results;
    IdleDispatcher dispatcher(results.Source());
    // A signal every millisecond, ten times as often as the step's delay.
    QTimer ticks;
    ticks.setInterval(1);
    QObject::connect(&ticks, &QTimer::timeout, [&] { dispatcher.PostIdle(); });
    ticks.start();
    // If each signal restarted the delay, it would not run out while the timer ticks and no step
    // would come. Three steps show that they also repeat, rather than just the first getting
    // through.
    EXPECT_TRUE(PumpUntil([&] { return results.idleSteps >= 3; }, 10000)) << results.idleSteps;
}

TEST(IdleDispatch, EachResultGoesOnceToTheFirstMatchingListener)
{
    TestApplication();
    FakeResults results;
    IdleDispatcher dispatcher(results.Source());
    Listener first, second;
    dispatcher.SetCollectionListener(&first, Handle(1), 7);
    dispatcher.SetCollectionListener(&second, Handle(1), 7);
    dispatcher.SetServerListener(&second, Handle(2), 7);
    // The first result fits both registrations for handle 1 and tag 7 and goes to the earlier one.
    // The second has a known handle but an unknown tag, the third a known tag but an unknown
    // handle; neither reaches anyone, and neither holds up the queue.
    results.collection = {{Handle(1), 7, true}, {Handle(1), 8, true}, {Handle(3), 7, false}};
    results.server = {{Handle(2), 7}};
    // Called directly, the step runs at once, without the delay that PostIdle brings.
    dispatcher.DelayedIdle();
    EXPECT_EQ(first.calls, std::vector<std::string>{"collection 1 7 ok"});
    EXPECT_EQ(second.calls, std::vector<std::string>{"server 2 7"});
    // Serving a result uses up one registration, so the second listener's entry with the same
    // handle and tag is still there.
    EXPECT_EQ(dispatcher.CollectionListenerCount(), 1u);
    EXPECT_EQ(dispatcher.ServerListenerCount(), 0u);
    // The second registration for the same tag gets the next such result.
    results.collection = {{Handle(1), 7, false}};
    dispatcher.DelayedIdle();
    EXPECT_EQ(second.calls.back(), "collection 1 7 failed");
    EXPECT_EQ(results.idleSteps, 2);
}

TEST(IdleDispatch, ListenersRegisterFromTheirCallAndAreNeverServedTwice)
{
    TestApplication();
    FakeResults results;
    IdleDispatcher dispatcher(results.Source());
    Listener listener;
    // The call sends a follow-up request and runs a nested idle step that
    // finds another result with the same handle and tag.
    listener.onCall = [&](int32_t tag) {
        // The entry for tag 1 must be gone before its listener is called. Otherwise the nested
        // step would match the new result with it, call the listener again, and so on without end.
        // The check on the tag keeps the later call for tag 2 from asking once more.
        if (tag == 1) {
            dispatcher.SetCollectionListener(&listener, Handle(5), 2);
            results.collection.push_back({Handle(5), 1, true});
            dispatcher.DelayedIdle();
        }
    };
    dispatcher.SetCollectionListener(&listener, Handle(5), 1);
    results.collection = {{Handle(5), 1, true}};
    dispatcher.DelayedIdle();
    EXPECT_EQ(listener.calls, std::vector<std::string>{"collection 5 1 ok"});
    // What is left is the registration for tag 2 made inside the call; the step that was running
    // at the time must not lose it.
    ASSERT_EQ(dispatcher.CollectionListenerCount(), 1u);
    results.collection = {{Handle(5), 2, true}};
    dispatcher.DelayedIdle();
    EXPECT_EQ(listener.calls.back(), "collection 5 2 ok");
    EXPECT_EQ(dispatcher.CollectionListenerCount(), 0u);

    // Removal takes every entry of that listener and keeps the others.
    Listener other;
    dispatcher.SetServerListener(&listener, Handle(1), 1);
    dispatcher.SetServerListener(&other, Handle(1), 2);
    dispatcher.SetServerListener(&listener, Handle(1), 3);
    dispatcher.RemoveServerListener(&listener);
    EXPECT_EQ(dispatcher.ServerListenerCount(), 1u);
}

// A command lost with its connection is told once to its listener, by the
// step that finds it so, after the results; the listener asks again from
// that call (a nested step included). The others keep waiting.
TEST(IdleDispatch, ACommandThatCanNoLongerBeAnsweredIsToldLostOnce)
{
    TestApplication();
    FakeResults results;
    IdleDispatcher dispatcher(results.Source());
    Listener listener, other;
    dispatcher.SetCollectionListener(&listener, Handle(1), 7);
    dispatcher.SetServerListener(&listener, Handle(2), 8);
    dispatcher.SetCollectionListener(&other, Handle(1), 9);
    dispatcher.DelayedIdle();
    EXPECT_TRUE(listener.calls.empty()) << "all may still be answered";

    listener.onCall = [&](int32_t tag) {
        if (tag == 7) {
            // Handle 3 with tag 10 is not in the lost set, so this new request stays registered.
            // The nested step runs while the outer one is still reporting lost commands, so the
            // server command must be told by one of them and not by both.
            dispatcher.SetCollectionListener(&listener, Handle(3), 10);
            dispatcher.DelayedIdle();
        }
    };
    // The pair with tag 11 has no listener and must cause no call.
    results.lost = {{Handle(1), 7}, {Handle(2), 8}, {Handle(1), 11}};
    results.collection = {{Handle(1), 9, true}};
    dispatcher.DelayedIdle();
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"collection 1 7 lost", "server 2 8 lost"}));
    EXPECT_EQ(other.calls, std::vector<std::string>{"collection 1 9 ok"}) << "answered, not lost";
    EXPECT_EQ(dispatcher.CollectionListenerCount(), 1u) << "the request asked again waits";
    EXPECT_EQ(dispatcher.ServerListenerCount(), 0u);
    // The lost set still holds the same pairs, but their registrations are gone, so nothing is
    // reported again.
    dispatcher.DelayedIdle();
    EXPECT_EQ(listener.calls.size(), 2u) << "told once";
}

TEST(IdleDispatch, AFreedListenerIsNeverCalled)
{
    TestApplication();
    FakeResults results;
    IdleDispatcher dispatcher(results.Source());
    auto* gone = new Listener;
    Listener kept;
    // The listener about to be deleted is registered first and would be the first match. The
    // result has to pass over it to the next one with the same handle and tag, and the dead entry
    // must not stay in the count.
    dispatcher.SetServerListener(gone, Handle(1), 4);
    dispatcher.SetServerListener(&kept, Handle(1), 4);
    delete gone;  // without removing itself
    results.server = {{Handle(1), 4}};
    dispatcher.DelayedIdle();
    EXPECT_EQ(kept.calls, std::vector<std::string>{"server 1 4"});
    EXPECT_EQ(dispatcher.ServerListenerCount(), 0u);
}

TEST(IdleDispatch, ResultsReachListenersDuringAModalAlertSourceNotificationsWaitForItsEnd)
{
    TestApplication();
    FakeResults results;
    IdleDispatcher dispatcher(results.Source());
    Listener listener;
    dispatcher.SetCollectionListener(&listener, Handle(9), 1);
    int notifications = 0;
    SourceNotifier notifier([&] { ++notifications; });
    // Starts at a value that the check below rejects, so the test fails if the code inside the
    // alert did not run.
    int notificationsDuringAlert = -1;
    size_t callsDuringAlert = 0;

    // The answer has to be set up before the alert opens, because the alert call does not return
    // until the alert is closed. The function runs inside the alert's own event loop, and its
    // pumping there is what lets the result through.
    ModalAnswerer answers({[&](QWidget* alert) {
        // The library signals a result and a source change while the alert
        // is up; only the result gets through.
        results.collection = {{Handle(9), 1, true}};
        dispatcher.PostIdle();
        SourceNotifier::Callback(nullptr, &notifier);
        PumpUntil([&] { return !listener.calls.empty(); }, 10000);
        // Gives a notification that wrongly gets through the time to show itself before the counts
        // are taken.
        PumpUntil([] { return false; }, 100);
        // The counts are copied while the alert is still up; read after it closes, they could
        // include later deliveries.
        callsDuringAlert = listener.calls.size();
        notificationsDuringAlert = notifications;
        Press("OK")(alert);
    }});
    RunAlertPanelWithStyleAndDefaultButton(kAlertWarning, "Busy", "", "OK", "", "", 1);
    EXPECT_EQ(callsDuringAlert, 1u);
    EXPECT_EQ(notificationsDuringAlert, 0);
    // The notification was held back, not dropped: it is still waiting when the alert returns and
    // arrives once events are pumped again.
    EXPECT_TRUE(notifier.Pending());
    ASSERT_TRUE(PumpUntil([&] { return notifications == 1; }, 10000));
    PumpUntil([] { return false; }, 100);
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(ModalTracker::Instance().Depth(), 0);
}
