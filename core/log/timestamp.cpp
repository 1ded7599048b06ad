#include "core/log/timestamp.h"

#include <cstdio>

namespace Tolva {

std::string LogTimestamp(const Platform::LocalTime& time) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d:", time.hour, time.minute, time.second,
                  time.millisecond);
    return text;
}

std::string LogTimestamp() {
    return LogTimestamp(Platform::GetLocalTime());
}

}  // namespace Tolva
