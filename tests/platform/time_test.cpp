#include <gtest/gtest.h>
#include <tolva/platform/time.h>

#include <chrono>

#include "support/wait.h"

using namespace Tolva::Platform;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(OneShotTimer, SetsItsEventNotBeforeItsDelay) {
    Event fired(Event::Mode::Manual);
    OneShotTimer timer;
    const auto start = steady_clock::now();
    ASSERT_TRUE(timer.Arm(150, fired));
    EXPECT_TRUE(timer.IsArmed());
    ASSERT_TRUE(fired.Wait(5000));
    EXPECT_GE(steady_clock::now() - start, milliseconds(150));
    // Expiry does not disarm: only Cancel does.
    EXPECT_TRUE(timer.IsArmed());
    timer.Cancel();
    EXPECT_FALSE(timer.IsArmed());
}

TEST(OneShotTimer, ZeroDelayIsRefusedAndNeverFires) {
    Event fired(Event::Mode::Manual);
    OneShotTimer timer;
    EXPECT_FALSE(timer.Arm(0, fired));
    EXPECT_FALSE(timer.IsArmed());
    EXPECT_FALSE(fired.Wait(300));
}

TEST(OneShotTimer, CancelledOrReplacedTimersDoNotFire) {
    Event first(Event::Mode::Manual), second(Event::Mode::Manual), witness(Event::Mode::Manual);
    OneShotTimer cancelled, replaced, reference;
    ASSERT_TRUE(cancelled.Arm(50, first));
    cancelled.Cancel();
    ASSERT_TRUE(replaced.Arm(50, first));
    ASSERT_TRUE(replaced.Arm(100, second));
    {
        OneShotTimer destroyed;
        ASSERT_TRUE(destroyed.Arm(50, first));
    }
    // A later timer that does fire bounds how long the others had to misbehave.
    ASSERT_TRUE(reference.Arm(300, witness));
    ASSERT_TRUE(witness.Wait(5000));
    EXPECT_TRUE(second.IsSet());
    EXPECT_FALSE(first.IsSet());
}

TEST(TickCount, DifferencesStayRightAcrossTheWrap) {
    // Place the counter 200 ms before it wraps to 0.
    const uint32_t now = GetTickCount();
    SetTickCountBiasForTesting(0u - now - 200u);
    const uint32_t before = GetTickCount();
    EXPECT_GT(before, 0xFFFFFFFFu - 1000u);
    const auto start = steady_clock::now();
    ASSERT_TRUE(tolva_test::WaitUntil([] { return GetTickCount() < 0x80000000u; }));
    const uint32_t after = GetTickCount();
    const auto real = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    SetTickCountBiasForTesting(0);
    const uint32_t elapsed = after - before;
    EXPECT_GE(elapsed, 190u);
    EXPECT_LE(elapsed, static_cast<uint32_t>(real.count()) + 10u);
}

namespace {
LocalTime JustBeforeMidnight() {
    return LocalTime{2024, 5, 2, 7, 23, 59, 59, 999};
}
}  // namespace

TEST(LocalTimeSource, CanBeSubstitutedAndRestored) {
    SetLocalTimeSource(JustBeforeMidnight);
    const LocalTime t = GetLocalTime();
    EXPECT_EQ(t.year, 2024);
    EXPECT_EQ(t.day, 7);
    EXPECT_EQ(t.millisecond, 999);
    SetLocalTimeSource(nullptr);
    const LocalTime real = GetLocalTime();
    EXPECT_GE(real.year, 2024);
    EXPECT_GE(real.month, 1);
    EXPECT_LE(real.month, 12);
    EXPECT_LT(real.millisecond, 1000);
}
