#include <gtest/gtest.h>
#include <tolva/platform/time.h>

#include <chrono>

#include "support/manual_clock.h"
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

namespace {

// The system clock moved by a fixed offset: its tick count wraps when the test wants.
class OffsetClock final : public Clock {
  public:
    explicit OffsetClock(uint32_t offset) : offset_(offset) {}
    uint32_t TickCount() override { return SystemClock().TickCount() + offset_; }
    uint64_t StartTimer(uint32_t delay_ms, Event& event) override {
        return SystemClock().StartTimer(delay_ms, event);
    }
    void StopTimer(uint64_t id) override { SystemClock().StopTimer(id); }

  private:
    uint32_t offset_;
};

}  // namespace

TEST(TickCount, DifferencesStayRightAcrossTheWrap) {
    // Place the counter 200 ms before it wraps to 0.
    OffsetClock near_wrap(0u - SystemClock().TickCount() - 200u);
    UseClock(&near_wrap);
    const uint32_t before = GetTickCount();
    EXPECT_GT(before, 0xFFFFFFFFu - 1000u);
    const auto start = steady_clock::now();
    ASSERT_TRUE(tolva_test::WaitUntil([] { return GetTickCount() < 0x80000000u; }));
    const uint32_t after = GetTickCount();
    const auto real = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    UseClock(nullptr);
    const uint32_t elapsed = after - before;
    EXPECT_GE(elapsed, 190u);
    EXPECT_LE(elapsed, static_cast<uint32_t>(real.count()) + 10u);
}

TEST(Clock, AManualClockDrivesTickCountAndTimers) {
    tolva_test::ManualClockScope manual(0xFFFFFF00u);  // outlives the timers armed on it
    Event early(Event::Mode::Manual), late(Event::Mode::Manual), stopped(Event::Mode::Manual);
    OneShotTimer t_early, t_late, t_stopped;
    EXPECT_EQ(GetTickCount(), 0xFFFFFF00u);
    ASSERT_TRUE(t_late.Arm(3000, late));
    ASSERT_TRUE(t_early.Arm(1000, early));
    ASSERT_TRUE(t_stopped.Arm(500, stopped));
    t_stopped.Cancel();
    EXPECT_EQ(manual.Armed(1000), 1u);
    manual.Advance(999);
    EXPECT_FALSE(early.IsSet());
    manual.Advance(1);
    EXPECT_TRUE(early.IsSet());
    EXPECT_FALSE(late.IsSet());
    EXPECT_EQ(GetTickCount(), 0xFFFFFF00u + 1000u);  // wrapped
    manual.Advance(5000);
    EXPECT_TRUE(late.IsSet());
    EXPECT_FALSE(stopped.IsSet());
    EXPECT_EQ(manual.Armed(3000), 0u);
}

TEST(Clock, ATimerStaysWithTheClockItWasArmedOn) {
    Event on_system(Event::Mode::Manual), witness(Event::Mode::Manual);
    OneShotTimer system_timer, reference;
    ASSERT_TRUE(system_timer.Arm(50, on_system));
    {
        tolva_test::ManualClockScope manual;
        // Cancelled on the clock it was armed on, not on the manual one.
        system_timer.Cancel();
        EXPECT_EQ(manual.Armed(50), 0u);
    }
    ASSERT_TRUE(reference.Arm(200, witness));
    ASSERT_TRUE(witness.Wait(5000));
    EXPECT_FALSE(on_system.IsSet());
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
