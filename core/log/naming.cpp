#include "core/log/naming.h"

#include <tolva/platform/file.h>
#include <tolva/platform/socket.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace Tolva {

namespace {

constexpr size_t kKeptFiles = 30;

// The port of the other mode's setting names the file: local in active mode, remote in passive.
int HsmsNamePort(const HSMS_SETTINGS& s) {
    return (s.nConnectMode == HSMS_ACTIVE_MODE ? s.nLocalPort : s.nRemotePort);
}

std::string HsmsAddressText(const HSMS_SETTINGS& s) {
    // The array is one longer than the field and zero-filled, so the copy stays terminated even
    // when the field is full.
    char ip[sizeof s.szRemoteIP + 1] = {};
    std::copy_n(s.szRemoteIP, sizeof s.szRemoteIP, ip);  // never trust the terminator
    const uint32_t address = Platform::ParseIPv4(ip);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    char text[32];
    // Each byte gets three digits, so the text has a fixed width: 10, 0, 0, 5 gives
    // "010_000_000_005".
    std::snprintf(text, sizeof text, "%03u_%03u_%03u_%03u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

const char* HsmsRole(const HSMS_SETTINGS& s) {
    return s.nConnectMode == HSMS_ACTIVE_MODE ? "AC" : "PA";
}

const char* SecsRole(const SECSI_SETTINGS& s) {
    return s.nRole == SECS_HOST_MODE ? "HT" : "EQ";
}

std::string Format(const char* format, auto... args) {
    char text[128];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

}  // namespace

std::string HsmsLogFileName(const HSMS_SETTINGS& s, const Platform::LocalTime& t) {
    return Format("%s_%s_%05d_%04d%02d%02d.log", HsmsRole(s), HsmsAddressText(s).c_str(),
                  HsmsNamePort(s), t.year, t.month, t.day);
}

std::string HsmsLogFilePrefix(const HSMS_SETTINGS& s) {
    return Format("%s_%s_%05d_", HsmsRole(s), HsmsAddressText(s).c_str(), HsmsNamePort(s));
}

std::string SecsLogFileName(const SECSI_SETTINGS& s, const Platform::LocalTime& t) {
    return Format("%s_COM%02d_%04d%02d%02d.log", SecsRole(s), s.nCOMPort, t.year, t.month, t.day);
}

std::string SecsLogFilePrefix(const SECSI_SETTINGS& s) {
    return Format("%s_COM%02d_", SecsRole(s), s.nCOMPort);
}

void CleanUpLogFiles(const std::string& directory, const std::string& prefix) {
    std::vector<std::string> names = Platform::ListFiles(directory, prefix + "????????.log");
    if (names.size() < kKeptFiles)
        return;
    // With the year, month and day as the eight digits, sorting by name puts the oldest day first.
    std::sort(names.begin(), names.end());
    size_t remaining = names.size();
    auto oldest = names.begin();
    // At least one file goes each time: 33 files lose the three oldest.
    do {
        // A file that cannot be deleted counts as gone; the next clean-up tries again.
        Platform::DeleteFile(directory + "/" + *oldest++);
        --remaining;
    } while (remaining > kKeptFiles);
}

}  // namespace Tolva
