#include <tolva/platform/time.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace Tolva::Platform {

namespace {

std::atomic<LocalTimeSource> g_local_time_source{nullptr};
std::atomic<Clock*> g_clock{nullptr};

LocalTime SystemLocalTime() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Every log line asks for the time: convert a second only once per thread.
    thread_local time_t cached_second = -1;
    thread_local tm parts{};
    if (now.tv_sec != cached_second) {
        ::localtime_r(&now.tv_sec, &parts);
        cached_second = now.tv_sec;
    }
    LocalTime t{};
    t.year = static_cast<uint16_t>(parts.tm_year + 1900);
    t.month = static_cast<uint16_t>(parts.tm_mon + 1);
    t.day_of_week = static_cast<uint16_t>(parts.tm_wday);
    t.day = static_cast<uint16_t>(parts.tm_mday);
    t.hour = static_cast<uint16_t>(parts.tm_hour);
    t.minute = static_cast<uint16_t>(parts.tm_min);
    t.second = static_cast<uint16_t>(parts.tm_sec);
    t.millisecond = static_cast<uint16_t>(now.tv_nsec / 1000000);
    return t;
}

// One thread for every timer of the system clock; it only sets events. An
// event is set under the service lock, so Cancel, which takes the same lock,
// is final.
class TimerService final : public Clock {
  public:
    static TimerService& Instance() {
        // Never destroyed: timers may still be cancelled from static destructors.
        static TimerService* service = new TimerService;
        return *service;
    }

    uint32_t TickCount() override {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now().time_since_epoch());
        return static_cast<uint32_t>(ms.count());
    }

    uint64_t StartTimer(uint32_t delay_ms, Event& event) override {
        std::lock_guard lock(mutex_);
        const uint64_t id = next_id_++;
        const auto due = Steady::now() + std::chrono::milliseconds(delay_ms);
        const bool earliest = queue_.empty() || due < queue_.begin()->first.first;
        queue_.emplace(std::pair{due, id}, &event);
        if (earliest)
            wake_.notify_one();
        return id;
    }

    void StopTimer(uint64_t id) override {
        std::lock_guard lock(mutex_);
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->first.second == id) {
                queue_.erase(it);
                return;
            }
        }
    }

  private:
    using Steady = std::chrono::steady_clock;

    TimerService() : thread_([this] { Run(); }) { thread_.detach(); }

    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                wake_.wait(lock);
                continue;
            }
            const auto due = queue_.begin()->first.first;
            if (Steady::now() < due) {
                wake_.wait_until(lock, due);
                continue;
            }
            queue_.begin()->second->Set();
            queue_.erase(queue_.begin());
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::pair<Steady::time_point, uint64_t>, Event*> queue_;
    uint64_t next_id_ = 1;
    std::thread thread_;
};

}  // namespace

Clock::~Clock() = default;

Clock& SystemClock() {
    return TimerService::Instance();
}

void UseClock(Clock* clock) {
    g_clock.store(clock, std::memory_order_release);
}

Clock& CurrentClock() {
    Clock* clock = g_clock.load(std::memory_order_acquire);
    return clock != nullptr ? *clock : SystemClock();
}

uint32_t GetTickCount() {
    return CurrentClock().TickCount();
}

LocalTime GetLocalTime() {
    const LocalTimeSource source = g_local_time_source.load(std::memory_order_acquire);
    return source != nullptr ? source() : SystemLocalTime();
}

void SetLocalTimeSource(LocalTimeSource source) {
    g_local_time_source.store(source, std::memory_order_release);
}

void Sleep(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

OneShotTimer::~OneShotTimer() {
    Cancel();
}

bool OneShotTimer::Arm(uint32_t delay_ms, Event& event) {
    std::lock_guard lock(mutex_);
    if (const uint64_t id = id_.exchange(0); id != 0)
        clock_->StopTimer(id);
    if (delay_ms == 0)
        return false;
    clock_ = &CurrentClock();
    id_.store(clock_->StartTimer(delay_ms, event));
    return true;
}

void OneShotTimer::Cancel() {
    if (id_.load() == 0)
        return;  // the common case needs no lock
    std::lock_guard lock(mutex_);
    if (const uint64_t id = id_.exchange(0); id != 0)
        clock_->StopTimer(id);
}

}  // namespace Tolva::Platform
