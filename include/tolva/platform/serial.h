/* Serial ports: COM n resolved to a device, opened exclusively, configured raw.
 *
 * C callers see only TolvaPlatform_MapComPort; the port itself is C++. */
#ifndef TOLVA_PLATFORM_SERIAL_H
#define TOLVA_PLATFORM_SERIAL_H

#include <tolva/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Names the device that COM comPort opens from now on, for example
 *     TolvaPlatform_MapComPort(1, "/dev/ttyUSB0");
 *     TolvaPlatform_MapComPort(2, "/dev/serial/by-id/usb-FTDI_...-if00-port0");
 * Without a mapping COM n is /dev/ttyS<n-1> (COM1 is /dev/ttyS0); a null or
 * empty devicePath restores that. The path is copied. Ports already open keep
 * their device; the mapping applies to every later open in the process.
 * Returns 1, or 0 for a comPort below 1 (nothing changes then).
 * May be called from any thread at any time. */
TOLVA_EXPORT long TOLVA_STDCALL TolvaPlatform_MapComPort(long comPort, const char* devicePath);

#ifdef __cplusplus
}

#include <tolva/platform/io.h>
#include <tolva/platform/sync.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Tolva::Platform {

// The device COM n opens now: its mapping, else /dev/ttyS<n-1>. Empty for n < 1.
TOLVA_EXPORT std::string ComPortPath(long com_port);

// Line settings as the text "baud=%d parity=%c data=%d stop=%d" gives them.
struct SerialSettings {
    uint32_t baud = 9600;  // 50 .. 115200, standard rates only
    char parity = 'N';     // 'N', 'E', 'O', 'M' (mark) or 'S' (space), upper case
    int data_bits = 8;     // 5 .. 8
    int stop_bits = 1;     // 1 or 2
};

// Reads the four settings, each "key=value" exactly once, in any order and
// separated by blanks; keys and the parity letter in either case. False for a
// null or malformed text, an unknown key, or a value the port cannot take (a
// rate that is not a standard one up to 115200 included); out is then unchanged.
TOLVA_EXPORT bool ParseSerialSettings(const char* text, SerialSettings* out);

// One open serial line in raw mode: no echo, no line editing, no character
// translation, no software or hardware flow control, reads return what is
// waiting. The port is a Waitable that is signalled while received bytes wait
// to be read, so one WaitForAny watches the line, events and a deadline.
//
// Threads: any number of threads may read, write, purge and query at the same
// time; each Write is written whole before another Write starts (one write
// lock), so a block never interleaves with a single character. Reads are not
// ordered among themselves: bytes go to whichever reader takes them. Destroy
// the port only once no other thread uses or waits on it.
class TOLVA_EXPORT SerialPort final : public Waitable {
  public:
    // Opens COM n (through ComPortPath) or a device path: read and write, no
    // controlling terminal, exclusively (TIOCEXCL for every other opener, and
    // an exclusive lock that also holds against privileged openers of this and
    // other processes that lock too); discards pending input and output, then
    // applies the settings text. Null when the text does not parse, the device
    // is missing, busy, not accessible or not a terminal, or refuses the settings.
    static std::unique_ptr<SerialPort> Open(long com_port, const char* settings);
    static std::unique_ptr<SerialPort> OpenDevice(const std::string& path, const char* settings);

    // Discards what has not been sent yet (so closing never waits for a slow
    // line), gives up exclusivity and closes.
    ~SerialPort() override;

    const std::string& Path() const { return path_; }

    // Bytes received and not yet read; 0 when none or on failure.
    size_t BytesWaiting() const;

    // Discards received bytes not yet read and written bytes not yet sent.
    void Purge();

    // Takes up to size waiting bytes without waiting: Ok with the count,
    // WouldBlock when none wait, Closed or Failed once the line has hung up.
    IoResult Read(void* data, size_t size);
    // As Read, after waiting at most timeout_ms for the first byte (WouldBlock
    // when none came). kInfinite waits without limit.
    IoResult Read(void* data, size_t size, uint32_t timeout_ms);

    // Writes all bytes, waiting for room in the output buffer for at most
    // timeout_ms in all (kInfinite: without limit). Ok when all were written;
    // WouldBlock when time ran out, Failed on an error (the line hung up):
    // bytes then says how many were written before.
    IoResult Write(const void* data, size_t size, uint32_t timeout_ms);

    // The line has hung up (device removed, other end of a pseudo-terminal
    // closed): reads fail, and waits no longer see the port, so a waiting
    // thread does not spin on it.
    bool HungUp() const { return hung_up_.load(std::memory_order_relaxed); }

    PollInterest Interest() const override;
    bool Acquire(short revents) override;

  private:
    SerialPort(int fd, std::string path);

    const int fd_;            // fixed from open to destruction
    const std::string path_;  // fixed
    std::mutex write_mutex_;  // one Write at a time
    std::atomic<bool> hung_up_{false};
};

}  // namespace Tolva::Platform

#endif /* __cplusplus */

#endif
