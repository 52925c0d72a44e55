// test-labels: tsan
// RequestRunner runs the work handed to it on its own thread, at the
// priority that thread was started with, while the caller waits: what the
// work throws reaches the caller, and work that hands more work to the same
// runner has it run at once.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "indexer/requestrunner.h"

namespace {

int ThreadNice()
{
    return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

TEST(RequestRunnerTest, RunsTheWorkAtItsOwnPriorityAndHandsBackWhatItThrows)
{
    int before = 0;
    int during = 0;
    int nested = 0;
    std::thread::id caller, worker, inner;
    // A thread of its own: the nice value it gives up stays given up.
    std::thread test([&] {
        before = ThreadNice();
        RequestRunner runner;
        ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), before + 5), 0);
        caller = std::this_thread::get_id();
        runner.Run([&] {
            worker = std::this_thread::get_id();
            during = ThreadNice();
            runner.Run([&] {
                inner = std::this_thread::get_id();
                ++nested;
            });
        });
        EXPECT_THROW(runner.Run([] { throw std::runtime_error("failed"); }), std::runtime_error);
        int after = 0;
        runner.Run([&] { ++after; });
        EXPECT_EQ(after, 1);
    });
    test.join();
    EXPECT_EQ(during, before);
    EXPECT_NE(worker, caller);
    EXPECT_EQ(inner, worker);
    EXPECT_EQ(nested, 1);
}

}  // namespace
