#include <gtest/gtest.h>
#include <tolva/platform/serial.h>
#include <tolva/platform/sync.h>

#include "platform/serial_termios.h"
#include "support/pty.h"
#include "support/wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

using namespace Tolva::Platform;
using tolva_test::PtyPair;

namespace {

constexpr long kCom = 7;
constexpr char kDefault[] = "baud=9600 parity=N data=8 stop=1";

// COM 7 names a fresh pseudo-terminal for the length of a test.
class SerialPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        ASSERT_EQ(TolvaPlatform_MapComPort(kCom, pty.slave_path().c_str()), 1);
    }
    void TearDown() override { TolvaPlatform_MapComPort(kCom, nullptr); }

    std::unique_ptr<SerialPort> OpenPort(const char* settings = kDefault) {
        return SerialPort::Open(kCom, settings);
    }

    PtyPair pty;
};

std::vector<uint8_t> ReadFromPort(SerialPort& port, size_t count) {
    std::vector<uint8_t> bytes;
    tolva_test::WaitUntil([&] {
        uint8_t buffer[256];
        const IoResult r = port.Read(buffer, sizeof buffer);
        if (r.status == IoStatus::Ok)
            bytes.insert(bytes.end(), buffer, buffer + r.bytes);
        return bytes.size() >= count;
    });
    return bytes;
}

}  // namespace

TEST(ComPortMapping, DefaultsMappingAndReset) {
    EXPECT_EQ(ComPortPath(1), "/dev/ttyS0");
    EXPECT_EQ(ComPortPath(3), "/dev/ttyS2");
    EXPECT_EQ(ComPortPath(123), "/dev/ttyS122");
    EXPECT_EQ(ComPortPath(0), "");
    EXPECT_EQ(ComPortPath(-4), "");

    EXPECT_EQ(TolvaPlatform_MapComPort(3, "/dev/ttyUSB0"), 1);
    EXPECT_EQ(ComPortPath(3), "/dev/ttyUSB0");
    EXPECT_EQ(ComPortPath(4), "/dev/ttyS3");  // others keep their default
    EXPECT_EQ(TolvaPlatform_MapComPort(3, "/dev/ttyACM1"), 1);
    EXPECT_EQ(ComPortPath(3), "/dev/ttyACM1");
    EXPECT_EQ(TolvaPlatform_MapComPort(3, nullptr), 1);
    EXPECT_EQ(ComPortPath(3), "/dev/ttyS2");
    EXPECT_EQ(TolvaPlatform_MapComPort(3, "/dev/ttyUSB0"), 1);
    EXPECT_EQ(TolvaPlatform_MapComPort(3, ""), 1);
    EXPECT_EQ(ComPortPath(3), "/dev/ttyS2");

    EXPECT_EQ(TolvaPlatform_MapComPort(0, "/dev/ttyUSB0"), 0);
    EXPECT_EQ(TolvaPlatform_MapComPort(-1, "/dev/ttyUSB0"), 0);
    EXPECT_EQ(ComPortPath(0), "");
}

TEST(SerialSettingsText, ParsesWhatThePortCanTake) {
    struct Case {
        const char* text;
        uint32_t baud;
        char parity;
        int data;
        int stop;
    };
    const Case cases[] = {
        {"baud=9600 parity=N data=8 stop=1", 9600, 'N', 8, 1},
        {"baud=115200 parity=E data=7 stop=2", 115200, 'E', 7, 2},
        {"baud=50 parity=o data=5 stop=1", 50, 'O', 5, 1},
        {"baud=19200 parity=M data=6 stop=1", 19200, 'M', 6, 1},
        {"baud=300 parity=s data=8 stop=2", 300, 'S', 8, 2},
        {"  stop=2  data=7 parity=E   BAUD=4800 ", 4800, 'E', 7, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SerialSettings s;
        ASSERT_TRUE(ParseSerialSettings(c.text, &s));
        EXPECT_EQ(s.baud, c.baud);
        EXPECT_EQ(s.parity, c.parity);
        EXPECT_EQ(s.data_bits, c.data);
        EXPECT_EQ(s.stop_bits, c.stop);
    }
}

TEST(SerialSettingsText, RefusesWhatItCannotTake) {
    const char* texts[] = {
        "",
        "baud=9600",                           // the others missing
        "baud=14400 parity=N data=8 stop=1",   // not a standard rate here
        "baud=230400 parity=N data=8 stop=1",  // above 115200
        "baud=0 parity=N data=8 stop=1",       // would hang the line up
        "baud=-9600 parity=N data=8 stop=1",
        "baud=99999999999 parity=N data=8 stop=1",  // no overflow into a valid rate
        "baud=9600 parity=X data=8 stop=1",
        "baud=9600 parity=NE data=8 stop=1",
        "baud=9600 parity=N data=9 stop=1",
        "baud=9600 parity=N data=4 stop=1",
        "baud=9600 parity=N data=8 stop=3",
        "baud=9600 parity=N data=8 stop=1.5",
        "baud=9600 parity=N data=8 stop=1 baud=9600",  // twice
        "baud=9600 parity=N data=8 stop=1 dtr=on",     // unknown key
        "baud=9600 parity=N data=8 stop",
        "baud=9600,parity=N,data=8,stop=1",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        SerialSettings s;
        s.baud = 1234;
        EXPECT_FALSE(ParseSerialSettings(text, &s));
        EXPECT_EQ(s.baud, 1234u);
    }
    SerialSettings s;
    EXPECT_FALSE(ParseSerialSettings(nullptr, &s));
}

struct TermiosCase {
    const char* text;
    speed_t speed;
    tcflag_t size;
    tcflag_t parity;  // PARENB | PARODD | CMSPAR bits
    bool two_stop;
};
const TermiosCase kTermiosCases[] = {
    {"baud=9600 parity=N data=8 stop=1", B9600, CS8, 0, false},
    {"baud=9600 parity=E data=7 stop=2", B9600, CS7, PARENB, true},
    {"baud=115200 parity=O data=8 stop=1", B115200, CS8, PARENB | PARODD, false},
    {"baud=1200 parity=M data=7 stop=1", B1200, CS7, PARENB | PARODD | CMSPAR, false},
    {"baud=38400 parity=S data=5 stop=2", B38400, CS5, PARENB | CMSPAR, true},
};

void ExpectRaw(const termios& t) {
    // Every byte passes as it is, nothing echoes, no flow control, and an
    // empty line reads as "nothing yet" rather than as end of file.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP | INPCK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST(SerialTermios, SettingsBecomeTerminalFlags) {
    for (const TermiosCase& c : kTermiosCases) {
        SCOPED_TRACE(c.text);
        SerialSettings settings;
        ASSERT_TRUE(ParseSerialSettings(c.text, &settings));
        termios t{};
        t.c_cflag = CS6 | PARENB | CSTOPB | CRTSCTS;  // left from an earlier user
        t.c_lflag = ICANON | ECHO;
        t.c_iflag = IXON | ICRNL;
        ApplySerialSettings(settings, &t);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
        ExpectRaw(t);
    }
}

TEST_F(SerialPortTest, SettingsReachTheLine) {
    for (const TermiosCase& c : kTermiosCases) {
        SCOPED_TRACE(c.text);
        auto port = OpenPort(c.text);
        ASSERT_NE(port, nullptr);
        const termios t = pty.SlaveSettings();
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        // A pseudo-terminal forces 8 data bits and clears the parity enable;
        // what it keeps must be ours.
        EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), c.parity & (PARODD | CMSPAR));
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
        ExpectRaw(t);
    }
}

TEST_F(SerialPortTest, TextThatDoesNotParseFailsLikeAMissingPort) {
    const termios before = pty.SlaveSettings();
    EXPECT_EQ(OpenPort("baud=14400 parity=N data=8 stop=1"), nullptr);
    EXPECT_EQ(OpenPort("baud=9600 parity=N"), nullptr);
    EXPECT_EQ(OpenPort(nullptr), nullptr);
    // The device was not even opened: its settings are as they were.
    const termios after = pty.SlaveSettings();
    EXPECT_EQ(cfgetospeed(&before), cfgetospeed(&after));
    EXPECT_NE(OpenPort(), nullptr);
}

TEST(SerialPort, MissingOrNonTerminalDevicesDoNotOpen) {
    tolva_test::TempDir dir;
    const std::string file = dir.path() + "/not-a-tty";
    std::ofstream(file) << "x";
    EXPECT_EQ(SerialPort::OpenDevice(dir.path() + "/missing", kDefault), nullptr);
    EXPECT_EQ(SerialPort::OpenDevice(file, kDefault), nullptr);
    EXPECT_EQ(SerialPort::OpenDevice("", kDefault), nullptr);
    EXPECT_EQ(SerialPort::Open(0, kDefault), nullptr);
    ASSERT_EQ(TolvaPlatform_MapComPort(9, (dir.path() + "/missing").c_str()), 1);
    EXPECT_EQ(SerialPort::Open(9, kDefault), nullptr);
    TolvaPlatform_MapComPort(9, nullptr);
}

TEST_F(SerialPortTest, SecondOpenerIsRefusedUntilTheFirstCloses) {
    auto first = OpenPort();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Path(), pty.slave_path());
    EXPECT_EQ(OpenPort(), nullptr);
    EXPECT_EQ(SerialPort::OpenDevice(pty.slave_path(), kDefault), nullptr);
    // A second COM number mapped to the same device is the same line.
    ASSERT_EQ(TolvaPlatform_MapComPort(kCom + 1, pty.slave_path().c_str()), 1);
    EXPECT_EQ(SerialPort::Open(kCom + 1, kDefault), nullptr);
    TolvaPlatform_MapComPort(kCom + 1, nullptr);
    // An opener outside the library is refused by the terminal itself unless
    // privileged; the library's own exclusivity holds either way.
    if (::geteuid() != 0) {
        const int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_LT(fd, 0);
        if (fd >= 0)
            ::close(fd);
    }
    first.reset();
    auto again = OpenPort();
    EXPECT_NE(again, nullptr);
}

TEST_F(SerialPortTest, TwoThreadsOpeningAtOnceGetOnePort) {
    for (int round = 0; round < 20; ++round) {
        std::unique_ptr<SerialPort> ports[2];
        std::atomic<int> ready{0};
        auto open = [&](int i) {
            ++ready;
            while (ready.load() < 2) {
            }
            ports[i] = OpenPort();
        };
        std::thread a(open, 0), b(open, 1);
        a.join();
        b.join();
        EXPECT_EQ((ports[0] != nullptr) + (ports[1] != nullptr), 1) << "round " << round;
    }
}

TEST_F(SerialPortTest, BytesTravelBothWaysUnchanged) {
    auto port = OpenPort();
    ASSERT_NE(port, nullptr);
    // Every byte value, including those a cooked line would act on.
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<uint8_t>(i);

    ASSERT_TRUE(pty.Write(all));
    EXPECT_TRUE(tolva_test::WaitUntil([&] { return port->BytesWaiting() == all.size(); }));
    EXPECT_EQ(ReadFromPort(*port, all.size()), all);
    EXPECT_EQ(port->BytesWaiting(), 0u);
    uint8_t byte;
    EXPECT_EQ(port->Read(&byte, 1).status, IoStatus::WouldBlock);

    const IoResult written = port->Write(all.data(), all.size(), 1000);
    EXPECT_EQ(written.status, IoStatus::Ok);
    EXPECT_EQ(written.bytes, all.size());
    EXPECT_EQ(pty.Read(all.size()), all);
    EXPECT_TRUE(pty.QuietFor(std::chrono::milliseconds(20)));  // and no echo
}

TEST_F(SerialPortTest, PurgeDiscardsWhatWasNotRead) {
    auto port = OpenPort();
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(pty.Write("stale"));
    ASSERT_TRUE(tolva_test::WaitUntil([&] { return port->BytesWaiting() == 5; }));
    port->Purge();
    EXPECT_EQ(port->BytesWaiting(), 0u);
    ASSERT_TRUE(pty.Write("\x05"));
    EXPECT_EQ(ReadFromPort(*port, 1), std::vector<uint8_t>{0x05});
}

TEST_F(SerialPortTest, OpeningDiscardsWhatWaitedBefore) {
    ASSERT_TRUE(pty.Write("left over"));
    auto port = OpenPort();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->BytesWaiting(), 0u);
}

TEST_F(SerialPortTest, WaitWakesOnDataBesideAnEventAndADeadline) {
    auto port = OpenPort();
    ASSERT_NE(port, nullptr);
    Event stop(Event::Mode::Manual);
    // Nothing yet: the deadline ends the wait.
    EXPECT_EQ(WaitForAny({&stop, port.get()}, 30), kWaitTimeout);

    std::atomic<int> woke{-3};
    std::thread waiter([&] { woke = WaitForAny({&stop, port.get()}, 10000); });
    ASSERT_TRUE(pty.Write("\x05"));
    waiter.join();
    EXPECT_EQ(woke.load(), 1);
    // Level-triggered: signalled while the byte waits, quiet once read.
    EXPECT_EQ(WaitForAny({&stop, port.get()}, 0), 1);
    EXPECT_EQ(ReadFromPort(*port, 1).size(), 1u);
    EXPECT_EQ(WaitForAny({&stop, port.get()}, 0), kWaitTimeout);

    std::thread stopper([&] { stop.Set(); });
    EXPECT_EQ(WaitForAny({&stop, port.get()}, 10000), 0);
    stopper.join();
}

TEST_F(SerialPortTest, ReadWithTimeoutWaitsForTheFirstByteOnly) {
    auto port = OpenPort();
    ASSERT_NE(port, nullptr);
    uint8_t buffer[8];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port->Read(buffer, sizeof buffer, 50).status, IoStatus::WouldBlock);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

    std::thread writer([&] { pty.Write("\x04"); });
    const IoResult r = port->Read(buffer, 1, 10000);
    writer.join();
    EXPECT_EQ(r.status, IoStatus::Ok);
    EXPECT_EQ(r.bytes, 1u);
    EXPECT_EQ(buffer[0], 0x04);
}

TEST_F(SerialPortTest, WriteGivesUpWhenTheLineTakesNothing) {
    auto port = OpenPort();
    ASSERT_NE(port, nullptr);
    // Nobody reads the other end: the buffers fill and the write times out.
    const std::vector<uint8_t> lots(4 << 20, 0x55);
    const IoResult r = port->Write(lots.data(), lots.size(), 100);
    EXPECT_EQ(r.status, IoStatus::WouldBlock);
    EXPECT_LT(r.bytes, lots.size());
    // The port stays usable: after a purge a small write goes through.
    port->Purge();
    pty.ReadAvailable();
    const uint8_t enq = 0x05;
    EXPECT_EQ(port->Write(&enq, 1, 1000).status, IoStatus::Ok);
}

TEST_F(SerialPortTest, HangUpWakesOnceThenLeavesTheWaitAlone) {
    auto port = OpenPort();
    ASSERT_NE(port, nullptr);
    Event stop(Event::Mode::Manual);
    pty.ReleaseSlave();
    pty.CloseMaster();
    EXPECT_EQ(WaitForAny({&stop, port.get()}, 5000), 1);
    uint8_t byte;
    const IoStatus status = port->Read(&byte, 1).status;
    EXPECT_TRUE(status == IoStatus::Failed || status == IoStatus::Closed);
    EXPECT_TRUE(port->HungUp());
    // No spinning on a dead line: the port is no longer seen by waits.
    EXPECT_EQ(WaitForAny({&stop, port.get()}, 30), kWaitTimeout);
    EXPECT_EQ(port->Write(&byte, 1, 100).status, IoStatus::Failed);
}
