// The log timestamp that begins every record text and time-stamped log line.
#pragma once

#include <tolva/platform/time.h>

#include <string>

namespace Tolva {

// "%02d:%02d:%02d.%03d:" of the local time, e.g. "09:05:03.042:".
std::string LogTimestamp();
std::string LogTimestamp(const Platform::LocalTime& time);

}  // namespace Tolva
