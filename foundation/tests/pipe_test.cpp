// test-labels: tsan
#include "foundation/platform/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/thread.h"
#include "foundation/platform/threaderrors.h"
#include "foundation/tests/support/expect_thre.h"

namespace {

using namespace ThreadError;
using Clock = std::chrono::steady_clock;

// An item of the stress tests: which producer put it and its number there.
struct Item {
    int producer = -1;
    int number = -1;
};

// Checks that each producer's items arrive in the order put, none twice and
// none invented.
class OrderChecker {
public:
    explicit OrderChecker(int producers) : mLast(producers, -1) {}

    ::testing::AssertionResult Take(const Item& item, bool gapsAllowed)
    {
        if (item.producer < 0 || item.producer >= static_cast<int>(mLast.size()))
            return ::testing::AssertionFailure() << "item from no producer";
        int& last = mLast[item.producer];
        if (gapsAllowed ? item.number <= last : item.number != last + 1)
            return ::testing::AssertionFailure()
                   << "producer " << item.producer << ": " << item.number << " after " << last;
        last = item.number;
        ++mTaken;
        return ::testing::AssertionSuccess();
    }
    long Taken() const { return mTaken; }
    int Last(int producer) const { return mLast[producer]; }

private:
    std::vector<int> mLast;
    long mTaken = 0;
};

// Threads that each put items 0 to itemsEach - 1 tagged with their number;
// joined at the latest when the object goes.
class Producers {
public:
    Producers(CPipe<Item>& pipe, int producers, int itemsEach)
    {
        for (int p = 0; p < producers; ++p)
            mThreads.emplace_back([&pipe, p, itemsEach] {
                for (int i = 0; i < itemsEach; ++i)
                    pipe.Put(Item{p, i});
            });
    }
    ~Producers() { Join(); }

    void Join()
    {
        for (auto& thread : mThreads)
            if (thread.joinable())
                thread.join();
    }

private:
    std::vector<std::thread> mThreads;
};

// A thread blocked on the pipe: sleeps until the waiting thread is (very
// likely) inside its wait.
void LetItBlock()
{
    CThread::Sleep(0.02);
}

TEST(Pipe, FirstInFirstOut)
{
    CPipe<std::string> pipe(-1);
    pipe.Put("A");
    pipe.Put("B");
    pipe.Put("C");
    std::string out;
    pipe.Get(&out);
    EXPECT_EQ(out, "A");
    EXPECT_EQ(pipe.Count(), 2);
    pipe.Get(&out);
    EXPECT_EQ(out, "B");
    EXPECT_TRUE(pipe.TimedGet(&out, 0));
    EXPECT_EQ(out, "C");
    EXPECT_EQ(pipe.Count(), 0);
}

TEST(Pipe, TimedGetPollsWaitsOrRefuses)
{
    CPipe<int> pipe(-1);
    int out = 0;
    EXPECT_FALSE(pipe.TimedGet(&out, 0));
    auto start = Clock::now();
    EXPECT_FALSE(pipe.TimedGet(&out, 100000));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));

    pipe.Put(7);
    EXPECT_FALSE(pipe.TimedGet(&out, -1));
    EXPECT_EQ(pipe.Count(), 1);
    EXPECT_TRUE(pipe.TimedGet(&out, 0));
    EXPECT_EQ(out, 7);
}

TEST(Pipe, TimedGetReturnsAnItemPutMeanwhile)
{
    CPipe<int> pipe(-1);
    std::thread producer([&] {
        LetItBlock();
        pipe.Put(42);
    });
    int out = 0;
    EXPECT_TRUE(pipe.TimedGet(&out, 10'000'000));
    EXPECT_EQ(out, 42);
    producer.join();
}

TEST(Pipe, AbortWakesABlockedConsumerAndEmptiesThePipe)
{
    for (bool timed : {false, true}) {
        CPipe<int> pipe(-1);
        std::thread consumer([&] {
            int out;
            EXPECT_TRUE(ThrowsThre(
                [&] {
                    if (timed)
                        pipe.TimedGet(&out, 60'000'000);
                    else
                        pipe.Get(&out);
                },
                kWhatPipeAborted, kWhenPipeGet));
        });
        LetItBlock();
        pipe.Abort();
        consumer.join();

        EXPECT_TRUE(ThrowsThre([&] { pipe.Put(1); }, kWhatPipeAborted, kWhenPipePut));
        int out;
        EXPECT_TRUE(ThrowsThre([&] { pipe.TimedGet(&out, -1); }, kWhatPipeAborted, kWhenPipeGet));
        pipe.Unabort();
        pipe.Put(1);
        pipe.Put(2);
        pipe.Abort();
        pipe.Unabort();
        EXPECT_EQ(pipe.Count(), 0);
        EXPECT_FALSE(pipe.TimedGet(&out, 0));
        pipe.Put(3);
        pipe.Get(&out);
        EXPECT_EQ(out, 3);
    }
}

TEST(Pipe, BoundedPipeHoldsItsProducerUntilThereIsRoom)
{
    CPipe<int> pipe(1);
    pipe.Put(1);
    std::atomic<bool> secondPutDone{false};
    std::thread producer([&] {
        pipe.Put(2);
        secondPutDone = true;
    });
    while (pipe.Count() < 2)
        CThread::Sleep(0.001);
    LetItBlock();
    EXPECT_FALSE(secondPutDone);
    int out;
    pipe.Get(&out);
    EXPECT_EQ(out, 1);
    producer.join();
    EXPECT_TRUE(secondPutDone);
    EXPECT_EQ(pipe.Count(), 1);
}

TEST(Pipe, AbortWakesAProducerWaitingForRoom)
{
    CPipe<int> pipe(0);
    std::thread producer(
        [&] { EXPECT_TRUE(ThrowsThre([&] { pipe.Put(1); }, kWhatPipeAborted, kWhenPipePut)); });
    while (pipe.Count() < 1)
        CThread::Sleep(0.001);
    pipe.Abort();
    producer.join();
    EXPECT_EQ(pipe.Count(), 0);
}

// Pointer items are handed over as they are; the pipe never deletes them.
TEST(Pipe, PointerItemsAreNotDeleted)
{
    auto* kept = new std::string("kept");
    {
        CPipe<std::string*> pipe(-1);
        pipe.Put(kept);
        pipe.Abort();
        pipe.Unabort();
        pipe.Put(kept);
    }
    EXPECT_EQ(*kept, "kept");
    delete kept;
}

// An abort can hand the items it drops to its caller, in their order, for
// items that own what they point to (a reply a session had not taken yet).
TEST(Pipe, AbortHandsTheItemsItDropsToItsCaller)
{
    CPipe<std::string*> pipe(-1);
    pipe.Put(new std::string("first"));
    pipe.Put(new std::string("second"));
    std::deque<std::string*> dropped;
    pipe.Abort(dropped);
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(*dropped[0], "first");
    EXPECT_EQ(*dropped[1], "second");
    for (std::string* item : dropped)
        delete item;
    pipe.Unabort();
    std::string* out = nullptr;
    EXPECT_FALSE(pipe.TimedGet(&out, 0)) << "nothing is left in the pipe";
}

// Four producers, 200,000 items each, one consumer that waits, polls and
// waits with short time-outs: every item arrives, in each producer's order.
TEST(PipeStress, ManyProducersArriveCompleteAndInOrder)
{
    constexpr int kProducers = 4;
    constexpr int kItemsEach = 200000;
    CPipe<Item> pipe(-1);
    Producers producers(pipe, kProducers, kItemsEach);
    OrderChecker checker(kProducers);
    Item item;
    for (long taken = 0; taken < long(kProducers) * kItemsEach; ++taken) {
        switch (taken % 3) {
        case 0:
            pipe.Get(&item);
            break;
        case 1:
            while (!pipe.TimedGet(&item, 0))
                ;
            break;
        default:
            while (!pipe.TimedGet(&item, 50))
                ;
            break;
        }
        ASSERT_TRUE(checker.Take(item, false));
    }
    producers.Join();
    for (int p = 0; p < kProducers; ++p)
        EXPECT_EQ(checker.Last(p), kItemsEach - 1);
    EXPECT_EQ(pipe.Count(), 0);
}

// A bounded pipe with several producers drains completely, in order, and
// never holds more than its maximum plus one item per producer.
TEST(PipeStress, BoundedPipeWithSeveralProducersDrains)
{
    constexpr int kProducers = 4;
    constexpr int kItemsEach = 5000;
    constexpr int kMaximum = 2;
    CPipe<Item> pipe(kMaximum);
    Producers producers(pipe, kProducers, kItemsEach);
    OrderChecker checker(kProducers);
    Item item;
    for (long taken = 0; taken < long(kProducers) * kItemsEach; ++taken) {
        ASSERT_LE(pipe.Count(), kMaximum + kProducers);
        if (taken % 2 == 0)
            pipe.Get(&item);
        else
            ASSERT_TRUE(pipe.TimedGet(&item, 60'000'000));
        ASSERT_TRUE(checker.Take(item, false));
    }
    producers.Join();
    EXPECT_EQ(pipe.Count(), 0);
}

// Abort and Unabort race a waiting consumer and posting producers: nothing
// deadlocks, and the consumer only ever receives items that were put, in each
// producer's order (aborts may drop some).
TEST(PipeStress, AbortRacingConsumerAndProducersFinishes)
{
    constexpr int kProducers = 2;
    constexpr int kIterations = 20000;
    for (int maximum : {-1, 1}) {
        CPipe<Item> pipe(maximum);
        std::atomic<bool> stop{false};
        std::atomic<long> consumerAborts{0};
        OrderChecker checker(kProducers);
        std::thread consumer([&] {
            Item item;
            int turn = 0;
            while (!stop) {
                try {
                    bool got = true;
                    if (++turn % 2 == 0)
                        pipe.Get(&item);
                    else
                        got = pipe.TimedGet(&item, 100);
                    if (got) {
                        ASSERT_TRUE(checker.Take(item, true));
                    }
                } catch (const ContextualException& e) {
                    ASSERT_EQ(e.mWhat, kWhatPipeAborted);
                    ASSERT_EQ(e.mWhen, kWhenPipeGet);
                    ++consumerAborts;
                }
            }
        });
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p)
            producers.emplace_back([&, p] {
                for (int i = 0; !stop; ++i) {
                    try {
                        pipe.Put(Item{p, i});
                    } catch (const ContextualException& e) {
                        ASSERT_EQ(e.mWhat, kWhatPipeAborted);
                        ASSERT_EQ(e.mWhen, kWhenPipePut);
                    }
                    // Let the consumer find the pipe empty and wait.
                    std::this_thread::yield();
                }
            });
        for (int i = 0; i < kIterations; ++i) {
            pipe.Abort();
            pipe.Unabort();
        }
        stop = true;
        pipe.Abort(); // wakes whoever still waits
        consumer.join();
        for (auto& producer : producers)
            producer.join();
        RecordProperty(maximum < 0 ? "consumer_aborts_unbounded" : "consumer_aborts_bounded",
                       static_cast<int>(consumerAborts.load()));
    }
}

} // namespace
