#include <tolva/platform/sync.h>

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace Tolva::Platform {

Waitable::~Waitable() = default;

namespace {

using Clock = std::chrono::steady_clock;

// Most waits watch a handful of waitables: keep them off the heap.
constexpr size_t kInlineWaitables = 16;

int PollOnce(std::span<Waitable* const> waitables, pollfd* fds, int* owner, int timeout) {
    nfds_t count = 0;
    for (size_t i = 0; i < waitables.size(); ++i) {
        if (waitables[i] == nullptr)
            continue;
        const Waitable::PollInterest interest = waitables[i]->Interest();
        if (interest.fd < 0)
            continue;
        fds[count] = pollfd{interest.fd, interest.events, 0};
        owner[count] = static_cast<int>(i);
        ++count;
    }
    int n = ::poll(fds, count, timeout);
    if (n < 0 && errno == EINTR)
        n = 0;
    if (n < 0)
        return kWaitFailed;
    // Lowest index first, as callers give their waitables in order of priority.
    for (nfds_t k = 0; k < count && n > 0; ++k) {
        if (fds[k].revents == 0)
            continue;
        if (waitables[owner[k]]->Acquire(fds[k].revents))
            return owner[k];
    }
    return kWaitTimeout;
}

}  // namespace

int WaitForAny(std::span<Waitable* const> waitables, uint32_t timeout_ms) {
    std::array<pollfd, kInlineWaitables> inline_fds;
    std::array<int, kInlineWaitables> inline_owner;
    std::vector<pollfd> heap_fds;
    std::vector<int> heap_owner;
    pollfd* fds = inline_fds.data();
    int* owner = inline_owner.data();
    if (waitables.size() > kInlineWaitables) {
        heap_fds.resize(waitables.size());
        heap_owner.resize(waitables.size());
        fds = heap_fds.data();
        owner = heap_owner.data();
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int timeout = -1;
        if (timeout_ms != kInfinite) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int result = PollOnce(waitables, fds, owner, timeout);
        if (result != kWaitTimeout)
            return result;
        // Another waiter may have taken an auto-reset signal: wait again.
        if (timeout == 0)
            return kWaitTimeout;
    }
}

int WaitForAnySpinning(std::span<Waitable* const> waitables, uint32_t timeout_ms,
                       uint32_t spin_us) {
    const auto spin_end = Clock::now() + std::chrono::microseconds(spin_us);
    while (Clock::now() < spin_end) {
        const int result = WaitForAny(waitables, 0);
        if (result != kWaitTimeout)
            return result;
        sched_yield();
    }
    return WaitForAny(waitables, timeout_ms);
}

int WaitForAny(std::initializer_list<Waitable*> waitables, uint32_t timeout_ms) {
    return WaitForAny(std::span<Waitable* const>(waitables.begin(), waitables.size()), timeout_ms);
}

Event::Event(Mode mode, bool initially_set)
    : fd_(::eventfd(initially_set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)), mode_(mode) {
    if (fd_ < 0)
        throw std::runtime_error("eventfd");
}

Event::~Event() {
    ::close(fd_);
}

void Event::Set() {
    const uint64_t one = 1;
    // Only fails when the counter would overflow, i.e. it is set already.
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void Event::Reset() {
    uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
}

bool Event::Wait(uint32_t timeout_ms) {
    return WaitForAny({this}, timeout_ms) == 0;
}

bool Event::IsSet() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

Waitable::PollInterest Event::Interest() const {
    return {fd_, POLLIN};
}

bool Event::Acquire(short revents) {
    if ((revents & POLLIN) == 0)
        return false;
    if (mode_ == Mode::Manual)
        return true;
    uint64_t value;
    return ::read(fd_, &value, sizeof value) == sizeof value;
}

}  // namespace Tolva::Platform
