/*
 * Writes the 13-character log timestamp digit by digit into a caller's buffer or a new string.
 */
#include "core/log/timestamp.h"

namespace Tolva {

namespace {

char* TwoDigits(char* out, unsigned value) {
    // Only the last two decimal digits are kept, so each field is exactly two characters: 7
    // becomes "07".
    out[0] = static_cast<char>('0' + value / 10 % 10);
    out[1] = static_cast<char>('0' + value % 10);
    return out + 2;
}

}  // namespace

// Every record text begins with one: formatted by hand, not by printf.
size_t WriteLogTimestamp(const Platform::LocalTime& time, char* out) {
    char* p = TwoDigits(out, time.hour);
    *p++ = ':';
    p = TwoDigits(p, time.minute);
    *p++ = ':';
    p = TwoDigits(p, time.second);
    *p++ = '.';
    *p++ = static_cast<char>('0' + time.millisecond / 100 % 10);
    // The millisecond field is three digits: 42 gives '0' and then "42".
    p = TwoDigits(p, time.millisecond % 100);
    *p++ = ':';
    return static_cast<size_t>(p - out);
}

std::string LogTimestamp(const Platform::LocalTime& time) {
    char text[kLogTimestampLength];
    return std::string(text, WriteLogTimestamp(time, text));
}

std::string LogTimestamp() {
    return LogTimestamp(Platform::GetLocalTime());
}

}  // namespace Tolva
