// The equipment's clock as the host reads and sets it: YYMMDDhhmmss (12
// characters) or YYYYMMDDhhmmsscc (16, with hundredths).
#pragma once

#include <tolva/platform/time.h>

#include <cstdint>
#include <optional>
#include <string>

namespace Tolva::Gem {

// The local time moved by offsetMs, as text.
std::string ClockText(const Platform::LocalTime& now, int64_t offsetMs, bool sixteen);
// How far the host's time lies ahead of now, in ms; nullopt for text that is
// no valid time of either length.
std::optional<int64_t> ClockOffset(const Platform::LocalTime& now, const std::string& text);

}  // namespace Tolva::Gem
