// Clocks: the wrapping millisecond tick count, local time with milliseconds,
// sleep, and one-shot timers that set an event.
#pragma once

#include <tolva/export.h>
#include <tolva/platform/sync.h>

#include <atomic>
#include <cstdint>

namespace Tolva::Platform {

// Milliseconds of a monotonic clock, truncated to 32 bits: it wraps after
// about 49.7 days, so callers compare ticks only by unsigned difference.
TOLVA_EXPORT uint32_t GetTickCount();

// Tests move the tick count near its wrap with this bias (added to every reading).
TOLVA_EXPORT void SetTickCountBiasForTesting(uint32_t bias);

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

// A one-shot timer whose only effect is to set an event when it expires.
// Arming with a delay of 0 is refused and the timer never expires. After
// Cancel returns the event is not set by this timer any more. The event must
// outlive the armed timer (destroying the timer cancels it).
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
    std::atomic<uint64_t> id_{0};
};

}  // namespace Tolva::Platform
