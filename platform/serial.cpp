/*
 * Opens serial lines by COM port number or device path, puts them in raw mode from a settings
 * string, and reads and writes them without blocking, with poll for timeouts. A COM number maps to
 * a device through a process-wide table filled by TolvaPlatform_MapComPort, falling back to
 * /dev/ttyS(n-1). OpenDevice parses the settings, opens the device, takes an exclusive lock and
 * configures termios; Read, Write, Purge and BytesWaiting then use that descriptor. End of file or
 * an error on read, or a hang-up seen by Acquire, sets hung_up_, after which Interest drops the
 * port from waits.
 */
#include <tolva/platform/serial.h>

#include "platform/serial_termios.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>

namespace Tolva::Platform {

namespace {

using Clock = std::chrono::steady_clock;

struct ComPortMap {
    std::mutex mutex;
    std::map<long, std::string> paths;  // guarded by mutex
};

ComPortMap& Mapping() {
    static ComPortMap* map = new ComPortMap;  // outlives static destructors that still open ports
    return *map;
}

struct Rate {
    uint32_t baud;
    speed_t speed;
};

// The only accepted baud rates; ParseSerialSettings and Configure both check against this table.
constexpr Rate kRates[] = {
    {50, B50},       {75, B75},         {110, B110},   {134, B134},     {150, B150},
    {200, B200},     {300, B300},       {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600}, {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200},
};

bool SpeedOf(uint32_t baud, speed_t* speed) {
    for (const Rate& rate : kRates) {
        if (rate.baud == baud) {
            *speed = rate.speed;
            return true;
        }
    }
    return false;
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A run of 1 to 9 decimal digits (no sign, no overflow).
bool ParseNumber(const std::string& text, uint32_t* out) {
    // At most nine digits keeps the value below 1,000,000,000, which fits in uint32_t.
    if (text.empty() || text.size() > 9)
        return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    *out = value;
    return true;
}

// Milliseconds left until deadline for poll: -1 without limit, never negative.
int PollTimeout(uint32_t timeout_ms, Clock::time_point deadline) {
    if (timeout_ms == kInfinite)
        return -1;
    // Rounds up, so 2.4 ms left polls for 3 ms; 0 means the deadline has passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool Configure(int fd, const SerialSettings& settings) {
    speed_t speed;
    termios t{};
    if (!SpeedOf(settings.baud, &speed) || ::tcgetattr(fd, &t) != 0)
        return false;
    ApplySerialSettings(settings, &t);
    if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0)
        return false;
    return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

// Data bits outside 5 to 8 leave CSIZE cleared. M is mark parity (odd with CMSPAR) and S is space
// parity (CMSPAR alone). Any other letter, N included, leaves parity off, and stop bits other than
// 2 give one.
void ApplySerialSettings(const SerialSettings& settings, termios* t) {
    ::cfmakeraw(t);
    // XON and XOFF are ordinary bytes inside a block; a parity error is left
    // to the block checksum.
    t->c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t->c_cflag |= CLOCAL | CREAD;
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    if (settings.data_bits >= 5 && settings.data_bits <= 8)
        t->c_cflag |= kSizes[settings.data_bits - 5];
    switch (settings.parity) {
        case 'E':
            t->c_cflag |= PARENB;
            break;
        case 'O':
            t->c_cflag |= PARENB | PARODD;
            break;
        case 'M':
            t->c_cflag |= PARENB | PARODD | CMSPAR;
            break;
        case 'S':
            t->c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    if (settings.stop_bits == 2)
        t->c_cflag |= CSTOPB;
    // With O_NONBLOCK a read of an empty line fails with EAGAIN, and 0 bytes
    // means the line hung up (VMIN 0 would return 0 for both).
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
}

// Port n defaults to /dev/ttyS(n-1), so COM1 is /dev/ttyS0, unless a mapping exists for it.
std::string ComPortPath(long com_port) {
    if (com_port < 1)
        return {};
    ComPortMap& map = Mapping();
    {
        std::lock_guard lock(map.mutex);
        const auto it = map.paths.find(com_port);
        if (it != map.paths.end())
            return it->second;
    }
    return "/dev/ttyS" + std::to_string(com_port - 1);
}

// Takes whitespace-separated key=value tokens with case-insensitive keys, such as "baud=9600
// parity=n data=8 stop=1". Each of the four keys must appear exactly once. An unknown key, a
// repeat, a bad value or a missing key fails and leaves *out unchanged.
bool ParseSerialSettings(const char* text, SerialSettings* out) {
    if (text == nullptr || out == nullptr)
        return false;
    SerialSettings parsed;
    bool seen[4] = {false, false, false, false};  // baud, parity, data, stop
    const std::string all(text);
    size_t pos = 0;
    for (;;) {
        while (pos < all.size() && (all[pos] == ' ' || all[pos] == '\t'))
            ++pos;
        if (pos == all.size())
            break;
        size_t end = pos;
        while (end < all.size() && all[end] != ' ' && all[end] != '\t')
            ++end;
        const std::string token = all.substr(pos, end - pos);
        pos = end;
        const size_t equals = token.find('=');
        if (equals == std::string::npos)
            return false;
        std::string key = token.substr(0, equals);
        for (char& c : key)
            c = Lower(c);
        const std::string value = token.substr(equals + 1);
        uint32_t number = 0;
        int slot;
        if (key == "baud") {
            speed_t unused;
            if (!ParseNumber(value, &number) || !SpeedOf(number, &unused))
                return false;
            parsed.baud = number;
            slot = 0;
        } else if (key == "parity") {
            if (value.size() != 1)
                return false;
            // Lowercases, then shifts to uppercase, so only n, e, o, m and s in either case pass
            // the check below.
            const char p = static_cast<char>(Lower(value[0]) - 'a' + 'A');
            if (p != 'N' && p != 'E' && p != 'O' && p != 'M' && p != 'S')
                return false;
            parsed.parity = p;
            slot = 1;
        } else if (key == "data") {
            if (!ParseNumber(value, &number) || number < 5 || number > 8)
                return false;
            parsed.data_bits = static_cast<int>(number);
            slot = 2;
        } else if (key == "stop") {
            if (!ParseNumber(value, &number) || (number != 1 && number != 2))
                return false;
            parsed.stop_bits = static_cast<int>(number);
            slot = 3;
        } else {
            return false;
        }
        if (seen[slot])
            return false;
        seen[slot] = true;
    }
    if (!(seen[0] && seen[1] && seen[2] && seen[3]))
        return false;
    *out = parsed;
    return true;
}

std::unique_ptr<SerialPort> SerialPort::Open(long com_port, const char* settings) {
    const std::string path = ComPortPath(com_port);
    if (path.empty())
        return nullptr;
    return OpenDevice(path, settings);
}

// Bad settings text fails before the device is opened. tcgetattr rejects a descriptor that is not
// a terminal. The nonblocking flock fails at once if another opener holds it, and TIOCEXCL then
// refuses later opens. Stale input and output are flushed before configuring. On a failed
// configuration, exclusive mode is dropped before close, and close releases the flock.
std::unique_ptr<SerialPort> SerialPort::OpenDevice(const std::string& path, const char* settings) {
    SerialSettings parsed;
    if (path.empty() || !ParseSerialSettings(settings, &parsed))
        return nullptr;
    // Non-blocking: an open must not wait for a modem's carrier.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    termios probe{};
    // TIOCEXCL does not hold against privileged openers; the lock does, among
    // everyone who takes it.
    if (::tcgetattr(fd, &probe) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ::ioctl(fd, TIOCEXCL) != 0) {
        ::close(fd);
        return nullptr;
    }
    ::tcflush(fd, TCIOFLUSH);
    if (!Configure(fd, parsed)) {
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<SerialPort>(new SerialPort(fd, path));
}

SerialPort::SerialPort(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

SerialPort::~SerialPort() {
    ::tcflush(fd_, TCOFLUSH);
    // The exclusive mode lives in the terminal, not in this descriptor: give it
    // up so that the next opener is not refused while another holder remains.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
}

// Reports 0 when FIONREAD fails as well as when nothing is queued.
size_t SerialPort::BytesWaiting() const {
    int count = 0;
    if (::ioctl(fd_, FIONREAD, &count) != 0 || count < 0)
        return 0;
    return static_cast<size_t>(count);
}

void SerialPort::Purge() {
    ::tcflush(fd_, TCIOFLUSH);
}

// Makes one nonblocking attempt, retried only on EINTR. An empty line gives WouldBlock. End of
// file gives Closed and any other error gives Failed, and both set hung_up_.
IoResult SerialPort::Read(void* data, size_t size) {
    if (size == 0)
        return {IoStatus::Ok, 0, 0};
    for (;;) {
        const ssize_t n = ::read(fd_, data, size);
        if (n > 0)
            return {IoStatus::Ok, static_cast<size_t>(n), 0};
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return {IoStatus::WouldBlock, 0, errno};
        hung_up_.store(true, std::memory_order_relaxed);
        if (n == 0)
            return {IoStatus::Closed, 0, 0};
        return {IoStatus::Failed, 0, errno};
    }
}

// Between read attempts it polls for input. When a timed poll expires, the loop reads once more,
// PollTimeout then returns 0, and a zero-length poll with no event returns the last WouldBlock.
// With timeout_ms 0 this is one read and one immediate poll.
IoResult SerialPort::Read(void* data, size_t size, uint32_t timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const IoResult result = Read(data, size);
        if (result.status != IoStatus::WouldBlock)
            return result;
        const int timeout = PollTimeout(timeout_ms, deadline);
        pollfd p{fd_, POLLIN, 0};
        const int n = ::poll(&p, 1, timeout);
        if (n < 0 && errno != EINTR)
            return {IoStatus::Failed, 0, errno};
        if (n == 0 && timeout == 0)
            return result;
    }
}

// write_mutex_ keeps concurrent writers from interleaving bytes. The deadline is taken before the
// lock, so waiting for another writer counts against timeout_ms. On timeout it returns WouldBlock
// with the bytes written so far; EIO also sets hung_up_.
IoResult SerialPort::Write(const void* data, size_t size, uint32_t timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard lock(write_mutex_);
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd_, bytes + written, size - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            const int error = errno;
            if (error == EIO)
                hung_up_.store(true, std::memory_order_relaxed);
            return {IoStatus::Failed, written, error};
        }
        const int timeout = PollTimeout(timeout_ms, deadline);
        pollfd p{fd_, POLLOUT, 0};
        const int ready = ::poll(&p, 1, timeout);
        if (ready < 0 && errno != EINTR)
            return {IoStatus::Failed, written, errno};
        if (ready == 0 && timeout == 0)
            return {IoStatus::WouldBlock, written, EAGAIN};
    }
    return {IoStatus::Ok, written, 0};
}

Waitable::PollInterest SerialPort::Interest() const {
    if (HungUp())
        return {};
    return {fd_, POLLIN};
}

// Returns false for events with neither input nor a hang-up, error or invalid-descriptor flag,
// such as POLLOUT alone.
bool SerialPort::Acquire(short revents) {
    if (revents & POLLIN)
        return true;
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
        // Woken once for the hang-up; from now on waits leave the port out.
        hung_up_.store(true, std::memory_order_relaxed);
        return true;
    }
    return false;
}

}  // namespace Tolva::Platform

// A null or empty device path removes the mapping, so ComPortPath falls back to /dev/ttyS(n-1).
// Returns 1 on success and 0 for a port below 1. The path is not checked until the port is opened.
TOLVA_EXTERN_C TOLVA_EXPORT long TOLVA_STDCALL TolvaPlatform_MapComPort(long comPort,
                                                                        const char* devicePath) {
    if (comPort < 1)
        return 0;
    try {
        auto& map = Tolva::Platform::Mapping();
        std::lock_guard lock(map.mutex);
        if (devicePath == nullptr || *devicePath == '\0')
            map.paths.erase(comPort);
        else
            map.paths[comPort] = devicePath;
        return 1;
    } catch (...) {
        return 0;  // no memory for the copy: the mapping stays as it was
    }
}
