// Threads: suspended or running start, best-effort priority, join with a time-out.
#pragma once

#include <tolva/export.h>
#include <tolva/platform/sync.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace Tolva::Platform {

using ThreadId = uint64_t;

TOLVA_EXPORT ThreadId CurrentThreadId();

enum class ThreadPriority { BelowNormal, Normal, AboveNormal, Highest, TimeCritical };

class TOLVA_EXPORT Thread {
  public:
    Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Waits without limit for a thread that still runs; from the thread's own
    // body it detaches the thread instead.
    ~Thread();

    // Creates the thread; a suspended one runs its body only after Resume.
    // False when a thread was already started and not joined, or creation failed.
    bool Start(std::function<void()> body, bool suspended = false);
    void Resume();

    // Best effort: raising the priority needs privileges that a process often
    // lacks; then the thread keeps its priority and the result is false.
    bool SetPriority(ThreadPriority priority);

    // Waits at most timeout_ms (kInfinite: without limit) for the body to
    // return. True when it has; the thread is then joined and may be started
    // again. Any number of threads may join at once; all of them succeed.
    bool Join(uint32_t timeout_ms = kInfinite);

    bool IsStarted() const;
    bool IsRunning() const;
    ThreadId Id() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace Tolva::Platform
