#include "gem/clock_text.h"

#include <chrono>
#include <cstdio>

namespace Tolva::Gem {

namespace {

using namespace std::chrono;
using Ms = time_point<system_clock, milliseconds>;

// The local time's fields taken as if they were UTC: only differences matter.
Ms AsPoint(const Platform::LocalTime& t) {
    const sys_days date = year{t.year} / month{t.month} / day{t.day};
    return Ms(date) + hours{t.hour} + minutes{t.minute} + seconds{t.second} +
           milliseconds{t.millisecond};
}

bool Digits(const std::string& text, size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::string ClockText(const Platform::LocalTime& now, int64_t offsetMs, bool sixteen) {
    const Ms t = AsPoint(now) + milliseconds{offsetMs};
    const sys_days date = floor<days>(t);
    const year_month_day ymd{date};
    const hh_mm_ss<milliseconds> hms{t - date};
    char out[24];
    const int y = static_cast<int>(ymd.year());
    const unsigned mo = static_cast<unsigned>(ymd.month()), d = static_cast<unsigned>(ymd.day());
    const int h = static_cast<int>(hms.hours().count()),
              mi = static_cast<int>(hms.minutes().count()),
              s = static_cast<int>(hms.seconds().count());
    if (sixteen)
        std::snprintf(out, sizeof out, "%04d%02u%02u%02d%02d%02d%02d", y, mo, d, h, mi, s,
                      static_cast<int>(hms.subseconds().count() / 10));
    else
        std::snprintf(out, sizeof out, "%02d%02u%02u%02d%02d%02d", y % 100, mo, d, h, mi, s);
    return out;
}

std::optional<int64_t> ClockOffset(const Platform::LocalTime& now, const std::string& text) {
    if (text.size() != 12 && text.size() != 16)
        return std::nullopt;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, cs = 0;
    size_t at = 0;
    if (text.size() == 12) {
        if (!Digits(text, 0, 2, y))
            return std::nullopt;
        // Two-digit years: 70-99 are the 1900s, the rest this century.
        y += y >= 70 ? 1900 : 2000;
        at = 2;
    } else {
        if (!Digits(text, 0, 4, y))
            return std::nullopt;
        at = 4;
    }
    if (!Digits(text, at, 2, mo) || !Digits(text, at + 2, 2, d) || !Digits(text, at + 4, 2, h) ||
        !Digits(text, at + 6, 2, mi) || !Digits(text, at + 8, 2, s))
        return std::nullopt;
    if (text.size() == 16 && !Digits(text, 14, 2, cs))
        return std::nullopt;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                             day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    const Ms host = Ms(sys_days(ymd)) + hours{h} + minutes{mi} + seconds{s} + milliseconds{cs * 10};
    return (host - AsPoint(now)).count();
}

}  // namespace Tolva::Gem
