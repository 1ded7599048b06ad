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

std::atomic<uint32_t> g_tick_bias{0};
std::atomic<LocalTimeSource> g_local_time_source{nullptr};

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

// One thread for every timer of the process; it only sets events. An event is
// set under the service lock, so Cancel, which takes the same lock, is final.
class TimerService {
  public:
    static TimerService& Instance() {
        // Never destroyed: timers may still be cancelled from static destructors.
        static TimerService* service = new TimerService;
        return *service;
    }

    uint64_t Arm(uint32_t delay_ms, Event& event) {
        std::lock_guard lock(mutex_);
        const uint64_t id = next_id_++;
        const auto due = Clock::now() + std::chrono::milliseconds(delay_ms);
        const bool earliest = queue_.empty() || due < queue_.begin()->first.first;
        queue_.emplace(std::pair{due, id}, &event);
        if (earliest)
            wake_.notify_one();
        return id;
    }

    void Cancel(uint64_t id) {
        std::lock_guard lock(mutex_);
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->first.second == id) {
                queue_.erase(it);
                return;
            }
        }
    }

  private:
    using Clock = std::chrono::steady_clock;

    TimerService() : thread_([this] { Run(); }) { thread_.detach(); }

    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                wake_.wait(lock);
                continue;
            }
            const auto due = queue_.begin()->first.first;
            if (Clock::now() < due) {
                wake_.wait_until(lock, due);
                continue;
            }
            queue_.begin()->second->Set();
            queue_.erase(queue_.begin());
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::pair<Clock::time_point, uint64_t>, Event*> queue_;
    uint64_t next_id_ = 1;
    std::thread thread_;
};

}  // namespace

uint32_t GetTickCount() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<uint32_t>(ms.count()) + g_tick_bias.load(std::memory_order_relaxed);
}

void SetTickCountBiasForTesting(uint32_t bias) {
    g_tick_bias.store(bias);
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
    Cancel();
    if (delay_ms == 0)
        return false;
    id_.store(TimerService::Instance().Arm(delay_ms, event));
    return true;
}

void OneShotTimer::Cancel() {
    const uint64_t id = id_.exchange(0);
    if (id != 0)
        TimerService::Instance().Cancel(id);
}

}  // namespace Tolva::Platform
