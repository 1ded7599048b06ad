#include <tolva/platform/sync.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace Tolva::Platform {

Waitable::~Waitable() = default;

namespace {

using Clock = std::chrono::steady_clock;

int PollOnce(std::span<Waitable* const> waitables, std::vector<pollfd>& fds,
             std::vector<int>& owner, int timeout) {
    fds.clear();
    owner.clear();
    for (size_t i = 0; i < waitables.size(); ++i) {
        if (waitables[i] == nullptr) continue;
        const Waitable::PollInterest interest = waitables[i]->Interest();
        if (interest.fd < 0) continue;
        fds.push_back(pollfd{interest.fd, interest.events, 0});
        owner.push_back(static_cast<int>(i));
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno == EINTR) n = 0;
    if (n < 0) return kWaitFailed;
    // Lowest index first, as callers give their waitables in order of priority.
    for (size_t k = 0; k < fds.size() && n > 0; ++k) {
        if (fds[k].revents == 0) continue;
        if (waitables[owner[k]]->Acquire(fds[k].revents)) return owner[k];
    }
    return kWaitTimeout;
}

}  // namespace

int WaitForAny(std::span<Waitable* const> waitables, uint32_t timeout_ms) {
    std::vector<pollfd> fds;
    std::vector<int> owner;
    fds.reserve(waitables.size());
    owner.reserve(waitables.size());
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int timeout = -1;
        if (timeout_ms != kInfinite) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int result = PollOnce(waitables, fds, owner, timeout);
        if (result != kWaitTimeout) return result;
        // Another waiter may have taken an auto-reset signal: wait again.
        if (timeout == 0) return kWaitTimeout;
    }
}

int WaitForAny(std::initializer_list<Waitable*> waitables, uint32_t timeout_ms) {
    return WaitForAny(std::span<Waitable* const>(waitables.begin(), waitables.size()),
                      timeout_ms);
}

Event::Event(Mode mode, bool initially_set)
    : fd_(::eventfd(initially_set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)), mode_(mode) {
    if (fd_ < 0) throw std::runtime_error("eventfd");
}

Event::~Event() { ::close(fd_); }

void Event::Set() {
    const uint64_t one = 1;
    // Only fails when the counter would overflow, i.e. it is set already.
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void Event::Reset() {
    uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
}

bool Event::Wait(uint32_t timeout_ms) { return WaitForAny({this}, timeout_ms) == 0; }

bool Event::IsSet() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

Waitable::PollInterest Event::Interest() const { return {fd_, POLLIN}; }

bool Event::Acquire(short revents) {
    if ((revents & POLLIN) == 0) return false;
    if (mode_ == Mode::Manual) return true;
    uint64_t value;
    return ::read(fd_, &value, sizeof value) == sizeof value;
}

}  // namespace Tolva::Platform
