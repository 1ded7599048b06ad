// A clock that moves only when the test says so. Installed for the process
// (ManualClockScope), it drives the tick count and every one-shot timer, so a
// test sees T3, T5 to T8, link tests and every other tick-based limit act
// without waiting real seconds. Threads still poll in real time (25 ms), so a
// test advances the clock and then waits for the outcome with a deadline.
#pragma once

#include <tolva/platform/time.h>

#include <cstdint>
#include <map>
#include <mutex>

namespace tolva_test {

class ManualClock final : public Tolva::Platform::Clock {
  public:
    // Starts at the given tick (wrapping like the system tick count).
    explicit ManualClock(uint32_t start = 0x10000) : start_(start) {}

    uint32_t TickCount() override {
        std::lock_guard lock(mutex_);
        return static_cast<uint32_t>(start_ + elapsed_);
    }

    uint64_t StartTimer(uint32_t delay_ms, Tolva::Platform::Event& event) override {
        std::lock_guard lock(mutex_);
        const uint64_t id = next_id_++;
        timers_.emplace(id, Timer{elapsed_ + delay_ms, delay_ms, &event});
        return id;
    }

    void StopTimer(uint64_t id) override {
        std::lock_guard lock(mutex_);
        timers_.erase(id);
    }

    // Moves time on; every timer that falls due sets its event, earliest first.
    void Advance(uint64_t ms) {
        std::lock_guard lock(mutex_);
        const uint64_t target = elapsed_ + ms;
        for (;;) {
            auto due = timers_.end();
            for (auto it = timers_.begin(); it != timers_.end(); ++it) {
                if (it->second.due <= target &&
                    (due == timers_.end() || it->second.due < due->second.due))
                    due = it;
            }
            if (due == timers_.end())
                break;
            elapsed_ = due->second.due;
            due->second.event->Set();
            timers_.erase(due);
        }
        elapsed_ = target;
    }

    // Armed timers of this delay (an armed timer that has fired is gone).
    size_t Armed(uint32_t delay_ms) {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& [id, timer] : timers_)
            n += timer.delay == delay_ms ? 1 : 0;
        return n;
    }

  private:
    struct Timer {
        uint64_t due;  // in elapsed milliseconds
        uint32_t delay;
        Tolva::Platform::Event* event;
    };

    std::mutex mutex_;
    const uint32_t start_;
    uint64_t elapsed_ = 0;
    uint64_t next_id_ = 1;
    std::map<uint64_t, Timer> timers_;
};

// Makes the clock the process's clock for the scope. Objects that arm timers
// must be gone before the scope ends: declare the scope first.
class ManualClockScope {
  public:
    explicit ManualClockScope(uint32_t start = 0x10000) : clock_(start) {
        Tolva::Platform::UseClock(&clock_);
    }
    ~ManualClockScope() { Tolva::Platform::UseClock(nullptr); }
    ManualClockScope(const ManualClockScope&) = delete;
    ManualClockScope& operator=(const ManualClockScope&) = delete;

    ManualClock& clock() { return clock_; }
    void Advance(uint64_t ms) { clock_.Advance(ms); }
    size_t Armed(uint32_t delay_ms) { return clock_.Armed(delay_ms); }

  private:
    ManualClock clock_;
};

}  // namespace tolva_test
