// Clocks: the wrapping millisecond tick count, local time with milliseconds,
// sleep, and one-shot timers that set an event.
//
// The tick count and the timers come from one Clock. The process runs on the
// system clock; a test installs a clock of its own (UseClock), for instance
// one that it advances by hand, and then sees every timer and every tick-based
// limit of the drivers move with it. Waits with a time-out and Sleep stay on
// real time: they are polls, not protocol times.
#pragma once

#include <tolva/export.h>
#include <tolva/platform/sync.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Tolva::Platform {

class TOLVA_EXPORT Clock {
  public:
    Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;
    virtual ~Clock();

    // Milliseconds, truncated to 32 bits: callers compare ticks only by
    // unsigned difference, so the wrap after about 49.7 days does not matter.
    virtual uint32_t TickCount() = 0;
    // Sets the event once delay_ms (above 0) of this clock have passed.
    // Returns an identifier above 0 for StopTimer.
    virtual uint64_t StartTimer(uint32_t delay_ms, Event& event) = 0;
    // Final: once it returns, the timer sets its event no more.
    virtual void StopTimer(uint64_t id) = 0;
};

// The monotonic clock of the system and its one timer thread.
TOLVA_EXPORT Clock& SystemClock();
// The clock of the whole process from now on (null: the system clock again).
// A timer stays with the clock it was armed on until it is cancelled.
TOLVA_EXPORT void UseClock(Clock* clock);
TOLVA_EXPORT Clock& CurrentClock();

// CurrentClock().TickCount().
TOLVA_EXPORT uint32_t GetTickCount();

struct LocalTime {
    uint16_t year;
    uint16_t month;        // 1..12
    uint16_t day_of_week;  // 0 = Sunday
    uint16_t day;          // 1..31
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t millisecond;
};

// The wall clock in the local time zone.
TOLVA_EXPORT LocalTime GetLocalTime();

// Replaces the source of GetLocalTime (null restores the system clock), so that
// tests can place themselves before midnight or on a chosen date.
using LocalTimeSource = LocalTime (*)();
TOLVA_EXPORT void SetLocalTimeSource(LocalTimeSource source);

TOLVA_EXPORT void Sleep(uint32_t ms);

// A one-shot timer of the current clock whose only effect is to set an event
// when it expires. Arming with a delay of 0 is refused and the timer never
// expires. After Cancel returns the event is not set by this timer any more.
// The event must outlive the armed timer (destroying the timer cancels it).
// Arm and Cancel may be called from any thread.
class TOLVA_EXPORT OneShotTimer {
  public:
    OneShotTimer() = default;
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;
    ~OneShotTimer();

    // Cancels an armed timer first. False (and not armed) for a delay of 0.
    bool Arm(uint32_t delay_ms, Event& event);
    // Forgets the timer whether or not it has expired.
    void Cancel();
    // True from Arm until Cancel, also after it has expired.
    bool IsArmed() const { return id_.load() != 0; }

  private:
    std::mutex mutex_;        // guards clock_ and changes of id_
    Clock* clock_ = nullptr;  // the clock the timer was armed on
    std::atomic<uint64_t> id_{0};
};

}  // namespace Tolva::Platform
