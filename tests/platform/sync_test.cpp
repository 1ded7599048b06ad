#include <gtest/gtest.h>
#include <tolva/platform/sync.h>
#include <tolva/platform/thread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "support/wait.h"

using namespace Tolva::Platform;

namespace {

struct SevenEvents {
    explicit SevenEvents(Event::Mode mode) {
        for (auto& e : events)
            e = std::make_unique<Event>(mode);
        for (size_t i = 0; i < events.size(); ++i)
            pointers[i] = events[i].get();
    }
    std::array<std::unique_ptr<Event>, 7> events;
    std::array<Waitable*, 7> pointers{};
};

}  // namespace

TEST(WaitForAny, WakesForTheEventThatWasSetAndSaysWhich) {
    for (int which = 0; which < 7; ++which) {
        SCOPED_TRACE(which);
        SevenEvents manual(Event::Mode::Manual);
        Thread setter;
        setter.Start([&] { manual.events[which]->Set(); });
        EXPECT_EQ(WaitForAny(manual.pointers, 5000), which);
        // A manual-reset event stays signalled until reset.
        EXPECT_EQ(WaitForAny(manual.pointers, 0), which);
        manual.events[which]->Reset();
        EXPECT_EQ(WaitForAny(manual.pointers, 0), kWaitTimeout);
        setter.Join();

        SevenEvents automatic(Event::Mode::Auto);
        automatic.events[which]->Set();
        EXPECT_EQ(WaitForAny(automatic.pointers, 0), which);
        EXPECT_EQ(WaitForAny(automatic.pointers, 0), kWaitTimeout);
    }
}

TEST(WaitForAny, LowestSignalledIndexWinsAndNullEntriesAreSkipped) {
    Event a(Event::Mode::Manual), b(Event::Mode::Manual, true), c(Event::Mode::Manual, true);
    EXPECT_EQ(WaitForAny({&a, nullptr, &c, &b}, 0), 2);
    a.Set();
    EXPECT_EQ(WaitForAny({&a, nullptr, &c, &b}, 0), 0);
}

TEST(WaitForAny, TimesOutNotBeforeItsTimeout) {
    Event never(Event::Mode::Manual);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForAny({&never}, 120), kWaitTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
}

TEST(Event, AutoResetReleasesOneWaiterPerSet) {
    Event gate(Event::Mode::Auto);
    std::atomic<int> released{0}, finished{0};
    std::vector<std::unique_ptr<Thread>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(std::make_unique<Thread>());
        waiters.back()->Start([&] {
            if (gate.Wait(1000))
                ++released;
            ++finished;
        });
    }
    gate.Set();
    ASSERT_TRUE(tolva_test::WaitUntil([&] { return finished == 3; }));
    EXPECT_EQ(released, 1);
    EXPECT_FALSE(gate.IsSet());
}

TEST(Event, ManualResetReleasesEveryWaiter) {
    Event gate(Event::Mode::Manual);
    std::atomic<int> released{0};
    std::vector<std::unique_ptr<Thread>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(std::make_unique<Thread>());
        waiters.back()->Start([&] {
            if (gate.Wait(kInfinite))
                ++released;
        });
    }
    gate.Set();
    for (auto& w : waiters)
        EXPECT_TRUE(w->Join(5000));
    EXPECT_EQ(released, 3);
    EXPECT_TRUE(gate.IsSet());
}

TEST(CriticalSection, IsRecursiveForItsOwnerAndExcludesOthers) {
    CriticalSection lock;
    lock.Enter();
    lock.Enter();
    std::atomic<int> other{-1};
    Thread t;
    t.Start([&] { other = lock.TryEnter() ? 1 : 0; });
    t.Join();
    EXPECT_EQ(other, 0);
    lock.Leave();
    lock.Leave();
    t.Start([&] {
        other = lock.TryEnter() ? 1 : 0;
        if (other)
            lock.Leave();
    });
    t.Join();
    EXPECT_EQ(other, 1);
}

TEST(WaitForAnySpinning, TakesASignalWhileLookingOrAfterFallingAsleep) {
    Event early(Event::Mode::Auto, true), late(Event::Mode::Auto);
    Waitable* both[2] = {&late, &early};
    EXPECT_EQ(WaitForAnySpinning(both, 1000, 50), 1);
    EXPECT_FALSE(early.IsSet());  // consumed once, by the look
    Thread setter;
    setter.Start([&] { late.Set(); });
    EXPECT_EQ(WaitForAnySpinning(both, 5000, 10), 0);
    setter.Join();
    EXPECT_EQ(WaitForAnySpinning(both, 30, 10), kWaitTimeout);
}
