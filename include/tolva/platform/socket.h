// TCP over IPv4 with network events.
//
// A socket is a waitable: it is signalled while one of the network events it
// was asked for (SelectEvents) is pending, and EnumNetworkEvents then tells
// which. Accept, read and write (room to send) are reported as long as they
// hold; connect and close are reported once, close only after every received
// byte has been read, so nothing the peer sent before closing is lost. Writes
// never raise SIGPIPE. Every
// operation may be called while another thread waits on the socket; Close from
// another thread makes the waiter's later operations fail cleanly.
#pragma once

#include <tolva/export.h>
#include <tolva/platform/io.h>
#include <tolva/platform/sync.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Tolva::Platform {

enum NetworkEvent : uint32_t {
    kNetRead = 0x01,
    kNetWrite = 0x02,  // select it only while something waits to be sent
    kNetAccept = 0x08,
    kNetConnect = 0x10,
    kNetClose = 0x20,
};

struct NetworkEvents {
    uint32_t events = 0;    // NetworkEvent bits
    int connect_error = 0;  // errno of a failed connect, 0 on success
    int close_error = 0;    // 0 for an orderly close by the peer
};

enum class ShutdownHow { Receive, Send, Both };

// The dotted IPv4 text in network byte order; 0xFFFFFFFF for text that is not
// an address (the classic inet_addr conversion, including its short forms).
TOLVA_EXPORT uint32_t ParseIPv4(const char* text);

// The dotted IPv4 address of an address text or a host name (resolved by the
// system: /etc/hosts, then DNS, as configured). False with the resolver's
// reason in `error`. May block while a name server answers.
TOLVA_EXPORT bool ResolveIPv4(const char* host, std::string& address, std::string& error);

class TOLVA_EXPORT Socket final : public Waitable {
  public:
    // A non-blocking TCP socket; null when the system refuses one.
    static std::unique_ptr<Socket> CreateTcp();
    ~Socket() override;

    bool IsOpen() const;
    bool Bind(const char* ip, uint16_t port);
    bool Listen();
    // The port actually bound (useful after binding port 0); 0 when unbound.
    uint16_t LocalPort() const;
    // Starts a connect; its outcome, also a refusal or an address that is
    // not valid (EADDRNOTAVAIL), arrives as kNetConnect. False only when the
    // socket is closed.
    bool Connect(const char* ip, uint16_t port);
    // Null when no connection is waiting.
    std::unique_ptr<Socket> Accept();

    void SelectEvents(uint32_t events);
    // Which selected events are pending now (consumes connect and close).
    // False when the socket is closed.
    bool EnumNetworkEvents(NetworkEvents* out);

    IoResult Send(const void* data, size_t length);
    IoResult Receive(void* data, size_t length);
    // Bytes that can be read at once; 0 when none or on failure.
    size_t BytesAvailable() const;
    bool Shutdown(ShutdownHow how);
    void Close();

    PollInterest Interest() const override;
    bool Acquire(short revents) override;

  private:
    explicit Socket(int fd, bool connected);

    mutable std::mutex mutex_;
    int fd_;
    uint32_t selected_ = 0;
    bool listening_ = false;
    bool connect_pending_ = false;
    int connect_error_ = 0;
    bool close_reported_ = false;
};

}  // namespace Tolva::Platform
