/*
 * Relays bytes between the masters of two pseudo-terminal pairs on one thread, pacing each
 * direction by character time and applying a per-character fate rule. Take reads whatever a
 * sending master holds, gives each byte a due time and appends it to its lane's queue; Flush
 * writes the due front of that queue to the other master; Run alternates the two around a ppoll
 * whose timeout is the earliest due time. Counters and the release log sit behind mutex_ so
 * GetStats and Releases can copy them from other threads, while queue, head, next_index and
 * last_due are touched only by the relay thread. A write to the eventfd ends Run, and the
 * destructor does that before joining.
 */
#include "support/line_simulator.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tolva_test {

namespace {

// Scrambles a 64-bit value so that neighbouring inputs give unrelated outputs; SeededFaults
// applies it twice, first to seed and direction, then with the index mixed in.
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

LineSimulator::Rule LineSimulator::SeededFaults(uint64_t seed, double drop, double corrupt,
                                                double delay, uint32_t delay_us) {
    return [=](Direction direction, uint64_t index, uint8_t) {
        // AToB leaves the seed as it is and BToA flips bit 63, so the two directions draw from
        // different streams for the same seed and index; nothing here depends on when the byte
        // arrived.
        const uint64_t h = Mix(Mix(seed ^ (static_cast<uint64_t>(direction) << 63)) ^ index);
        // The top 53 bits of h scaled by 2^-53 give u in [0, 1), each value exactly representable
        // as a double.
        const double u = static_cast<double>(h >> 11) * 0x1.0p-53;
        Fate fate;
        // The probabilities take consecutive slices of [0, 1): with drop 0.1, corrupt 0.05 and
        // delay 0.2, u below 0.1 drops, below 0.15 corrupts, below 0.35 delays, and anything else
        // passes.
        if (u < drop) {
            fate.kind = Fate::Kind::Drop;
        } else if (u < drop + corrupt) {
            fate.kind = Fate::Kind::Corrupt;
            // The low byte of h is the mask; a zero mask would leave the byte unchanged yet
            // counted as corrupted, so it becomes 0x01 instead.
            fate.mask = static_cast<uint8_t>(h & 0xFF) != 0 ? static_cast<uint8_t>(h & 0xFF) : 0x01;
        } else if (u < drop + corrupt + delay) {
            fate.kind = Fate::Kind::Delay;
            fate.delay_us = delay_us;
        }
        return fate;
    };
}

// char_time_ is ten bit times: 10e9 ns divided by the baud, so 9600 baud gives 1041666 ns, about
// 1.04 ms; baud 0 leaves it zero and bytes are due as soon as read.
LineSimulator::LineSimulator(Options options) : options_(std::move(options)) {
    if (options_.baud != 0)
        char_time_ = std::chrono::nanoseconds(10'000'000'000ll / options_.baud);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // On any failure running_ stays false, ok() reports it and no thread starts, so the destructor
    // only closes wake_.
    if (!a_.ok() || !b_.ok() || wake_ < 0)
        return;
    running_ = true;
    thread_ = std::thread([this] { Run(); });
    if (options_.realtime) {
        sched_param param{};
        param.sched_priority = sched_get_priority_max(SCHED_FIFO);
        // The result is ignored: without the privilege the relay simply keeps normal scheduling.
        pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &param);
    }
}

LineSimulator::~LineSimulator() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        // Makes the eventfd readable, which Run sees as fds[0] and returns; the join comes before
        // wake_ is closed so the thread never polls a closed descriptor. Bytes still queued are
        // discarded.
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (wake_ >= 0)
        ::close(wake_);
}

LineSimulator::Stats LineSimulator::GetStats(Direction direction) const {
    std::lock_guard lock(mutex_);
    return lanes_[static_cast<int>(direction)].stats;
}

std::vector<LineSimulator::Release> LineSimulator::Releases(Direction direction) const {
    std::lock_guard lock(mutex_);
    return lanes_[static_cast<int>(direction)].releases;
}

// One read of up to 4096 bytes; the master is nonblocking, so an empty pty (EAGAIN) or an error
// just returns. Every byte of the read shares the same now, and each is due at max(now, last_due)
// plus any delay plus one character time, so a burst is spread out: three bytes read at t at 9600
// baud are due at about t+1.04, t+2.08 and t+3.13 ms.
void LineSimulator::Take(int from, Direction direction, Lane& lane) {
    uint8_t buffer[4096];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0)
        return;
    const auto now = Clock::now();
    Stats counted;
    for (ssize_t i = 0; i < n; ++i) {
        uint8_t byte = buffer[i];
        const Fate fate = options_.rule ? options_.rule(direction, lane.next_index, byte) : Fate{};
        // The index counts dropped bytes too, so the rule sees each byte's position in the sent
        // stream.
        ++lane.next_index;
        ++counted.read;
        auto due = std::max(now, lane.last_due);
        switch (fate.kind) {
            case Fate::Kind::Drop:
                ++counted.dropped;
                // A dropped byte skips the queue and leaves last_due alone, so it takes no line
                // time.
                continue;
            case Fate::Kind::Corrupt:
                byte ^= fate.mask;
                ++counted.corrupted;
                break;
            case Fate::Kind::Delay:
                due += std::chrono::microseconds(fate.delay_us);
                ++counted.delayed;
                break;
            case Fate::Kind::Pass:
                break;
        }
        // A character is there once its last bit is: one character time on the wire.
        due += char_time_;
        lane.last_due = due;
        lane.queue.push_back({due, byte});
    }
    // Counts are gathered locally and added under one lock per read; passed is counted later, in
    // Flush.
    std::lock_guard lock(mutex_);
    lane.stats.read += counted.read;
    lane.stats.dropped += counted.dropped;
    lane.stats.corrupted += counted.corrupted;
    lane.stats.delayed += counted.delayed;
}

// Due times never decrease along the queue, so the due bytes are the run from head up to the first
// one not yet due. At most 4096 go out per call, and a short write or EAGAIN returns true so Run
// waits for POLLOUT; nothing due, everything written, a zero write or another error returns false.
bool LineSimulator::Flush(int to, Lane& lane) {
    const auto now = Clock::now();
    size_t end = lane.head;
    while (end < lane.queue.size() && lane.queue[end].due <= now)
        ++end;
    if (end == lane.head)
        return false;
    uint8_t buffer[4096];
    const size_t count = std::min(end - lane.head, sizeof buffer);
    for (size_t i = 0; i < count; ++i)
        buffer[i] = lane.queue[lane.head + i].byte;
    const ssize_t n = ::write(to, buffer, count);
    if (n <= 0)
        return n < 0 && errno == EAGAIN;
    // All bytes of one write share this written time in the release log.
    const auto written = Clock::now();
    {
        std::lock_guard lock(mutex_);
        lane.stats.passed += static_cast<uint64_t>(n);
        if (options_.record) {
            for (ssize_t i = 0; i < n; ++i) {
                const Pending& p = lane.queue[lane.head + static_cast<size_t>(i)];
                lane.releases.push_back({p.due, written, p.byte});
            }
        }
    }
    // head advances instead of erasing each time; the vector is cleared once drained and compacted
    // only when more than 4096 and more than half of it have been consumed, keeping erases rare.
    lane.head += static_cast<size_t>(n);
    if (lane.head == lane.queue.size()) {
        lane.queue.clear();
        lane.head = 0;
    } else if (lane.head > 4096 && lane.head * 2 > lane.queue.size()) {
        lane.queue.erase(lane.queue.begin(), lane.queue.begin() + static_cast<long>(lane.head));
        lane.head = 0;
    }
    return static_cast<size_t>(n) < count;
}

void LineSimulator::Run() {
    Lane& ab = lanes_[static_cast<int>(Direction::AToB)];
    Lane& ba = lanes_[static_cast<int>(Direction::BToA)];
    // Reading a_ feeds the AToB lane, flushed to b_, and reading b_ feeds BToA, flushed to a_.
    // POLLOUT is asked only for a side whose lane is full, since a writable pty would otherwise
    // wake ppoll at once every time; a full lane's due time is left out of the timeout for the
    // same reason.
    for (;;) {
        // Flush until nothing more is due or the receiving end is full.
        const bool ab_full = Flush(b_.master(), ab);
        const bool ba_full = Flush(a_.master(), ba);

        pollfd fds[3] = {{wake_, POLLIN, 0},
                         {a_.master(), static_cast<short>(POLLIN | (ba_full ? POLLOUT : 0)), 0},
                         {b_.master(), static_cast<short>(POLLIN | (ab_full ? POLLOUT : 0)), 0}};
        Clock::time_point next = Clock::time_point::max();
        if (!ab_full && ab.head < ab.queue.size())
            next = std::min(next, ab.queue[ab.head].due);
        if (!ba_full && ba.head < ba.queue.size())
            next = std::min(next, ba.queue[ba.head].due);
        timespec timeout{};
        timespec* wait = nullptr;
        // The timeout is the time left to the earliest due byte, clamped at zero; with nothing
        // pending ppoll gets no timeout and waits for input or the eventfd.
        if (next != Clock::time_point::max()) {
            const auto left = std::max(Clock::duration::zero(), next - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            wait = &timeout;
        }
        const int n = ::ppoll(fds, 3, wait, nullptr);
        // EINTR and timeouts go round to Flush again; any other ppoll error ends the relay.
        if (n < 0 && errno != EINTR)
            return;
        if (n <= 0)
            continue;
        // Any event on the eventfd ends the relay, even when input arrived in the same poll.
        if (fds[0].revents != 0)
            return;
        if (fds[1].revents & POLLIN)
            Take(a_.master(), Direction::AToB, ab);
        if (fds[2].revents & POLLIN)
            Take(b_.master(), Direction::BToA, ba);
    }
}

}  // namespace tolva_test
