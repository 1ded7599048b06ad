/*
 * Checks log file names and prefixes built from HSMS and SECS-I settings plus a local date, and
 * that CleanUpLogFiles prunes the dated files of one prefix oldest first while leaving other files
 * alone. The helpers fill only the settings fields that a name depends on.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/log/naming.h"
#include "support/wait.h"

using namespace Tolva;
using Platform::LocalTime;

namespace {

// The names below carry this date as 20240507.
const LocalTime kMay7{2024, 5, 2, 7, 12, 0, 0, 0};

HSMS_SETTINGS Hsms(int mode, const char* remote_ip, int local_port, int remote_port) {
    // Value-initialising zeroes the address fields, so copying at most size minus one bytes always
    // leaves a terminating zero.
    HSMS_SETTINGS s{};
    s.nConnectMode = mode;
    std::strncpy(s.szRemoteIP, remote_ip, sizeof s.szRemoteIP - 1);
    std::strncpy(s.szLocalIP, "10.0.0.1", sizeof s.szLocalIP - 1);
    s.nLocalPort = local_port;
    s.nRemotePort = remote_port;
    return s;
}

SECSI_SETTINGS Secs(int role, int port) {
    SECSI_SETTINGS s{};
    s.nRole = role;
    s.nCOMPort = port;
    return s;
}

}  // namespace

// In the expected names, mode 1 gives AC and the local port, and other modes give PA and the
// remote port; octets pad to three digits, ports to five and COM ports to two.
TEST(LogNaming, FileNamesAndPrefixesOfBothDrivers) {
    struct Case {
        std::string name, prefix, expected;
    } cases[] = {
        {HsmsLogFileName(Hsms(1, "192.168.1.5", 5000, 6000), kMay7),
         HsmsLogFilePrefix(Hsms(1, "192.168.1.5", 5000, 6000)),
         "AC_192_168_001_005_05000_20240507.log"},
        {HsmsLogFileName(Hsms(0, "192.168.1.5", 5000, 6000), kMay7),
         HsmsLogFilePrefix(Hsms(0, "192.168.1.5", 5000, 6000)),
         "PA_192_168_001_005_06000_20240507.log"},
        // Any mode other than 1 names itself passive; a bad address prints all ones.
        {HsmsLogFileName(Hsms(2, "no.such.host", 5000, 123), kMay7),
         HsmsLogFilePrefix(Hsms(2, "no.such.host", 5000, 123)),
         "PA_255_255_255_255_00123_20240507.log"},
        {SecsLogFileName(Secs(SECS_EQUIP_MODE, 3), kMay7), SecsLogFilePrefix(Secs(0, 3)),
         "EQ_COM03_20240507.log"},
        {SecsLogFileName(Secs(SECS_HOST_MODE, 3), kMay7), SecsLogFilePrefix(Secs(1, 3)),
         "HT_COM03_20240507.log"},
        {SecsLogFileName(Secs(7, 123), kMay7), SecsLogFilePrefix(Secs(7, 123)),
         "EQ_COM123_20240507.log"},
    };
    // The prefix check drops twelve characters: the eight date digits and ".log".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.name, c.expected);
        // The text before the eight date digits is exactly the prefix.
        EXPECT_EQ(c.name.substr(0, c.name.size() - 12), c.prefix);
    }
}

// memset leaves no terminating zero, so reading must stop at the field's end; the unreadable
// address prints as 255s, and mode 1 picks local port 1.
TEST(LogNaming, UnterminatedAddressIsReadWithinItsField) {
    HSMS_SETTINGS s = Hsms(1, "", 1, 2);
    std::memset(s.szRemoteIP, '1', sizeof s.szRemoteIP);
    EXPECT_EQ(HsmsLogFilePrefix(s), "AC_255_255_255_255_00001_");
}

// Each case pairs the number of dated PA_X_ files created with the number expected to be left.
TEST(LogCleanUp, KeepsAtMostThirtyFilesOfOneConnection) {
    struct Case {
        int existing;
        int remaining;
    } cases[] = {{28, 28}, {29, 29}, {30, 29}, {31, 30}, {32, 30}, {40, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.existing);
        tolva_test::TempDir dir;
        for (int i = 0; i < c.existing; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "%s/PA_X_202401%02d.log", dir.path().c_str(), i + 1);
            std::ofstream(name) << "x";
        }
        // A file of another prefix, and a same-prefix name without a date, must both survive.
        std::ofstream(dir.path() + "/PA_Y_20230101.log") << "other connection";
        std::ofstream(dir.path() + "/PA_X_old.log") << "other name";
        CleanUpLogFiles(dir.path(), "PA_X_");
        int left = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            // A starts-with test, so only the dated PA_X_ files are counted.
            if (name.rfind("PA_X_2024", 0) == 0)
                ++left;
        }
        EXPECT_EQ(left, c.remaining);
        // The oldest went first; the newest always stays.
        char newest[64];
        // The newest file is the one with the highest day number written.
        std::snprintf(newest, sizeof newest, "/PA_X_202401%02d.log", c.existing);
        EXPECT_TRUE(std::filesystem::exists(dir.path() + newest));
        if (c.remaining < c.existing) {
            EXPECT_FALSE(std::filesystem::exists(dir.path() + "/PA_X_20240101.log"));
        }
        EXPECT_TRUE(std::filesystem::exists(dir.path() + "/PA_Y_20230101.log"));
        EXPECT_TRUE(std::filesystem::exists(dir.path() + "/PA_X_old.log"));
    }
}
