/*
 * Opens a pseudo-terminal master in nonblocking mode and keeps one descriptor on its slave, set to
 * raw mode, open from the start, so the other side can open slave_path() at any time. Write and
 * Read work on the master against a deadline, waiting with poll whenever the pty would block;
 * ReadAvailable drains what is there and QuietFor checks for silence. ReleaseSlave and CloseMaster
 * each close once and leave -1, so the destructor may follow either.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tolva_test {

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point end) {
    // Rounds up to whole milliseconds so that 0.3 ms left still waits 1 ms; a past deadline gives
    // 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

PtyPair::PtyPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0)
        return;
    char name[128];
    // The slave cannot be opened before grantpt and unlockpt; on any failure the master is closed
    // and master_ stays -1.
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
        ::close(master_);
        master_ = -1;
        return;
    }
    slave_path_ = name;
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    held_slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (held_slave_ >= 0) {
        // Raw from the start: a cooked slave would echo what the test writes.
        termios t{};
        ::tcgetattr(held_slave_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(held_slave_, TCSANOW, &t);
    }
}

PtyPair::~PtyPair() {
    ReleaseSlave();
    CloseMaster();
}

bool PtyPair::Write(const std::vector<uint8_t>& bytes, std::chrono::milliseconds deadline) {
    return Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                 deadline);
}

// Retries partial writes and EINTR and waits for POLLOUT on EAGAIN; it returns false on another
// error, or when a poll with no time left reports nothing.
bool PtyPair::Write(std::string_view bytes, std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        const int timeout = MillisecondsLeft(end);
        pollfd p{master_, POLLOUT, 0};
        if (::poll(&p, 1, timeout) == 0 && timeout == 0)
            return false;
    }
    return true;
}

// Asks only for what is still missing so nothing beyond count is consumed; it returns fewer bytes
// at the deadline, at end of file or on an error other than EAGAIN.
std::vector<uint8_t> PtyPair::Read(size_t count, std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    std::vector<uint8_t> bytes;
    while (bytes.size() < count) {
        uint8_t buffer[512];
        const size_t want = std::min(sizeof buffer, count - bytes.size());
        const ssize_t n = ::read(master_, buffer, want);
        if (n > 0) {
            bytes.insert(bytes.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN)
            break;
        const int timeout = MillisecondsLeft(end);
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, timeout) == 0 && timeout == 0)
            break;
    }
    return bytes;
}

// Reads until the master would block, reaches end of file or fails, returning at once with nothing
// when no input is waiting.
std::vector<uint8_t> PtyPair::ReadAvailable() {
    std::vector<uint8_t> bytes;
    uint8_t buffer[512];
    for (;;) {
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
        else if (!(n < 0 && errno == EINTR))
            return bytes;
    }
}

// Does not consume input; a poll error also returns false.
bool PtyPair::QuietFor(std::chrono::milliseconds period) {
    pollfd p{master_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(period.count())) == 0;
}

termios PtyPair::SlaveSettings() const {
    termios t{};
    ::tcgetattr(master_, &t);
    return t;
}

void PtyPair::ReleaseSlave() {
    if (held_slave_ >= 0)
        ::close(held_slave_);
    // Reset after closing so a second call or the destructor closes nothing twice.
    held_slave_ = -1;
}

void PtyPair::CloseMaster() {
    if (master_ >= 0)
        ::close(master_);
    master_ = -1;
}

}  // namespace tolva_test
