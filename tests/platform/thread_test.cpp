#include <gtest/gtest.h>
#include <sys/resource.h>
#include <tolva/platform/sync.h>
#include <tolva/platform/thread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace Tolva::Platform;

TEST(Thread, SuspendedStartRunsOnlyAfterResume) {
    std::atomic<bool> ran{false};
    Thread t;
    ASSERT_TRUE(t.Start([&] { ran = true; }, /*suspended=*/true));
    EXPECT_NE(t.Id(), 0u);
    EXPECT_FALSE(t.Join(100));
    EXPECT_FALSE(ran);
    t.Resume();
    EXPECT_TRUE(t.Join());
    EXPECT_TRUE(ran);
}

TEST(Thread, JoinWithTimeOutAndRestart) {
    Event release(Event::Mode::Manual);
    ThreadId inside = 0;
    Thread t;
    ASSERT_TRUE(t.Start([&] {
        inside = CurrentThreadId();
        release.Wait(kInfinite);
    }));
    EXPECT_FALSE(t.Start([] {}));  // still running
    EXPECT_FALSE(t.Join(50));
    EXPECT_TRUE(t.IsRunning());
    release.Set();
    EXPECT_TRUE(t.Join(5000));
    EXPECT_EQ(inside, t.Id());
    EXPECT_NE(inside, CurrentThreadId());
    EXPECT_FALSE(t.IsStarted());
    std::atomic<bool> again{false};
    ASSERT_TRUE(t.Start([&] { again = true; }));
    EXPECT_TRUE(t.Join());
    EXPECT_TRUE(again);
}

TEST(Thread, PriorityIsBestEffort) {
    Event release(Event::Mode::Manual);
    Thread t;
    ASSERT_TRUE(t.Start([&] { release.Wait(kInfinite); }));
    // Without privileges the raise may be refused; the thread runs on regardless.
    t.SetPriority(ThreadPriority::TimeCritical);
    t.SetPriority(ThreadPriority::Highest);
    EXPECT_TRUE(t.SetPriority(ThreadPriority::Normal));
    release.Set();
    EXPECT_TRUE(t.Join(5000));
    EXPECT_FALSE(t.SetPriority(ThreadPriority::Normal));
}

TEST(Thread, BelowNormalLowersTheThreadsShareOnly) {
    const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    Event lowered(Event::Mode::Manual);
    std::atomic<int> seen{-100};
    Thread t;
    ASSERT_TRUE(t.Start([&] {
        lowered.Wait(kInfinite);
        seen = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    }));
    EXPECT_TRUE(t.SetPriority(ThreadPriority::BelowNormal));
    lowered.Set();
    EXPECT_TRUE(t.Join(5000));
    EXPECT_EQ(seen.load(), std::min(own + 5, 19));
    // The thread that asked keeps its own.
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), own);
}

TEST(Thread, TwoThreadsJoiningOneThreadBothReturn) {
    for (int round = 0; round < 200; ++round) {
        Event go(Event::Mode::Manual);
        Thread worker;
        ASSERT_TRUE(worker.Start([&] { go.Wait(5000); }));
        std::atomic<int> joined{0};
        auto join = [&] {
            if (worker.Join())
                ++joined;
        };
        std::thread a(join), b(join);
        go.Set();
        a.join();
        b.join();
        EXPECT_EQ(joined.load(), 2);
        EXPECT_FALSE(worker.IsStarted());
    }
}
