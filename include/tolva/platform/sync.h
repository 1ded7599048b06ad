// Events, waits and locks.
//
// Events and sockets are both waitables, so one WaitForAny watches timers,
// stop requests and network traffic together.
#pragma once

#include <tolva/export.h>

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>

namespace Tolva::Platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;
inline constexpr int kWaitTimeout = -1;
inline constexpr int kWaitFailed = -2;

// Something a thread can wait for. Implementations name a descriptor to poll
// and decide, once poll reports it, whether the waitable counts as signalled
// (an auto-reset event consumes its signal there).
class TOLVA_EXPORT Waitable {
  public:
    Waitable() = default;
    Waitable(const Waitable&) = delete;
    Waitable& operator=(const Waitable&) = delete;
    virtual ~Waitable();

    struct PollInterest {
        int fd = -1;  // -1: never signalled
        short events = 0;
    };
    virtual PollInterest Interest() const = 0;
    // Called after poll reported revents on Interest().fd. True when signalled.
    virtual bool Acquire(short revents) = 0;
};

// Waits until one of the waitables is signalled or timeout_ms passes
// (kInfinite waits without limit). Returns the lowest index that is signalled,
// kWaitTimeout, or kWaitFailed. Null entries are never signalled.
TOLVA_EXPORT int WaitForAny(std::span<Waitable* const> waitables, uint32_t timeout_ms);
TOLVA_EXPORT int WaitForAny(std::initializer_list<Waitable*> waitables, uint32_t timeout_ms);

// WaitForAny that first looks without sleeping, yielding the processor in
// between, for up to spin_us microseconds. A thread that expects an answer
// soon thus takes it without the cost of being woken from sleep.
TOLVA_EXPORT int WaitForAnySpinning(std::span<Waitable* const> waitables, uint32_t timeout_ms,
                                    uint32_t spin_us);

// Manual-reset events stay signalled until Reset; auto-reset events release
// one waiter and reset themselves. Backed by an eventfd.
class TOLVA_EXPORT Event final : public Waitable {
  public:
    enum class Mode { Manual, Auto };
    explicit Event(Mode mode, bool initially_set = false);
    ~Event() override;

    void Set();
    void Reset();
    // True when signalled; consumes the signal of an auto-reset event.
    bool Wait(uint32_t timeout_ms);
    // Signalled now? Does not consume.
    bool IsSet() const;

    PollInterest Interest() const override;
    bool Acquire(short revents) override;

  private:
    int fd_;
    Mode mode_;
};

// Recursive lock for its owner thread; usable with std::lock_guard.
class TOLVA_EXPORT CriticalSection {
  public:
    void Enter() { mutex_.lock(); }
    void Leave() { mutex_.unlock(); }
    bool TryEnter() { return mutex_.try_lock(); }

    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

  private:
    std::recursive_mutex mutex_;
};

}  // namespace Tolva::Platform
