#include <tolva/platform/socket.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Tolva::Platform {

namespace {

bool MakeAddress(const char* ip, uint16_t port, sockaddr_in* out) {
    const uint32_t address = ParseIPv4(ip);
    if (address == INADDR_NONE)
        return false;
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    out->sin_addr.s_addr = address;
    return true;
}

IoResult Outcome(ssize_t n) {
    if (n > 0)
        return {IoStatus::Ok, static_cast<size_t>(n), 0};
    if (n == 0)
        return {IoStatus::Closed, 0, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return {IoStatus::WouldBlock, 0, errno};
    return {IoStatus::Failed, 0, errno};
}

}  // namespace

uint32_t ParseIPv4(const char* text) {
    return text == nullptr ? INADDR_NONE : ::inet_addr(text);
}

bool ResolveIPv4(const char* host, std::string& address, std::string& error) {
    in_addr found{};
    found.s_addr = ParseIPv4(host);
    // inet_addr's "no address" is also 255.255.255.255 itself.
    if (found.s_addr == INADDR_NONE && (host == nullptr || std::strcmp(host, "255.255.255.255"))) {
        if (host == nullptr || *host == '\0') {
            error = "no host name";
            return false;
        }
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const int rc = ::getaddrinfo(host, nullptr, &hints, &list);
        if (rc != 0 || list == nullptr) {
            error = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
            return false;
        }
        sockaddr_in first{};
        std::memcpy(&first, list->ai_addr, sizeof first);
        ::freeaddrinfo(list);
        found = first.sin_addr;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &found, text, sizeof text);
    address = text;
    return true;
}

Socket::Socket(int fd, bool connected) : fd_(fd) {
    if (connected) {
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
}

std::unique_ptr<Socket> Socket::CreateTcp() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<Socket>(new Socket(fd, false));
}

Socket::~Socket() {
    Close();
}

bool Socket::IsOpen() const {
    std::lock_guard lock(mutex_);
    return fd_ >= 0;
}

bool Socket::Bind(const char* ip, uint16_t port) {
    std::lock_guard lock(mutex_);
    sockaddr_in address;
    if (fd_ < 0 || !MakeAddress(ip, port, &address))
        return false;
    const int one = 1;
    // A restarted passive side must be able to listen again at once.
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool Socket::Listen() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || ::listen(fd_, SOMAXCONN) != 0)
        return false;
    listening_ = true;
    return true;
}

uint16_t Socket::LocalPort() const {
    std::lock_guard lock(mutex_);
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

bool Socket::Connect(const char* ip, uint16_t port) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0)
        return false;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connect_pending_ = true;
    connect_error_ = 0;
    // Every failure, an address that is not one included, is reported like a
    // late refusal: through the connect event.
    sockaddr_in address;
    if (!MakeAddress(ip, port, &address)) {
        connect_error_ = EADDRNOTAVAIL;
    } else if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
               errno != EINPROGRESS) {
        connect_error_ = errno;
    }
    return true;
}

std::unique_ptr<Socket> Socket::Accept() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0)
        return nullptr;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<Socket>(new Socket(fd, true));
}

void Socket::SelectEvents(uint32_t events) {
    std::lock_guard lock(mutex_);
    selected_ = events;
}

bool Socket::EnumNetworkEvents(NetworkEvents* out) {
    std::lock_guard lock(mutex_);
    *out = NetworkEvents{};
    if (fd_ < 0)
        return false;
    if (listening_ || connect_pending_) {
        pollfd p{fd_, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 0) < 0)
            return true;
        if (listening_) {
            if ((selected_ & kNetAccept) && (p.revents & POLLIN))
                out->events |= kNetAccept;
            return true;
        }
        if (connect_error_ == 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0)
            return true;
        int error = connect_error_;
        if (error == 0) {
            socklen_t size = sizeof error;
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
        }
        connect_pending_ = false;
        if (selected_ & kNetConnect) {
            out->events |= kNetConnect;
            out->connect_error = error;
        }
        if (error != 0) {
            close_reported_ = true;  // nothing more will come from this socket
            return true;
        }
    }
    if (close_reported_)
        return true;
    if (selected_ & kNetWrite) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT))
            out->events |= kNetWrite;
    }
    // One peek tells read from close (and costs one call where poll would be
    // another): data still waiting is reported as read first, and close only
    // once it is all taken.
    char probe;
    const ssize_t n = ::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        if (selected_ & kNetRead)
            out->events |= kNetRead;
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        close_reported_ = true;
        if (selected_ & kNetClose) {
            out->events |= kNetClose;
            out->close_error = n == 0 ? 0 : errno;
        }
    }
    return true;
}

IoResult Socket::Send(const void* data, size_t length) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0)
        return {IoStatus::Failed, 0, EBADF};
    return Outcome(::send(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT));
}

IoResult Socket::Receive(void* data, size_t length) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0)
        return {IoStatus::Failed, 0, EBADF};
    if (length == 0)
        return {IoStatus::Ok, 0, 0};
    return Outcome(::recv(fd_, data, length, MSG_DONTWAIT));
}

size_t Socket::BytesAvailable() const {
    std::lock_guard lock(mutex_);
    int count = 0;
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &count) != 0 || count < 0)
        return 0;
    return static_cast<size_t>(count);
}

bool Socket::Shutdown(ShutdownHow how) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0)
        return false;
    const int mode = how == ShutdownHow::Receive ? SHUT_RD
                     : how == ShutdownHow::Send  ? SHUT_WR
                                                 : SHUT_RDWR;
    return ::shutdown(fd_, mode) == 0;
}

void Socket::Close() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0)
        return;
    ::close(fd_);
    fd_ = -1;
}

Waitable::PollInterest Socket::Interest() const {
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || close_reported_)
        return {};
    short events = 0;
    if (connect_pending_) {
        if (selected_ & kNetConnect)
            events |= POLLOUT;
    } else {
        if (selected_ & (kNetAccept | kNetRead | kNetClose))
            events |= POLLIN | POLLRDHUP;
        if (!listening_ && (selected_ & kNetWrite))
            events |= POLLOUT;
    }
    // poll reports hang-ups even for no events: leave such a socket out entirely.
    if (events == 0)
        return {};
    return {fd_, events};
}

bool Socket::Acquire(short revents) {
    // Stale wake-ups (the socket was closed meanwhile) are not signals.
    std::lock_guard lock(mutex_);
    return fd_ >= 0 && revents != 0;
}

}  // namespace Tolva::Platform
