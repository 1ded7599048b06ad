// The log timestamp that begins every record text and time-stamped log line.
#pragma once

#include <tolva/platform/time.h>

#include <cstddef>
#include <string>

namespace Tolva {

inline constexpr size_t kLogTimestampLength = 13;

// "%02d:%02d:%02d.%03d:" of the local time, e.g. "09:05:03.042:".
std::string LogTimestamp();
std::string LogTimestamp(const Platform::LocalTime& time);
// Writes the kLogTimestampLength characters (no terminator); returns that length.
size_t WriteLogTimestamp(const Platform::LocalTime& time, char* out);

}  // namespace Tolva
