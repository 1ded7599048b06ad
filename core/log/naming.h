// Names and clean-up of the daily log files of both drivers.
#pragma once

#include <tolva/platform/time.h>
#include <tolva/records.h>

#include <string>

namespace Tolva {

// File name and prefix of an HSMS-SS connection: "AC_" in connect mode 1, "PA_"
// otherwise; the remote address and the port of the other mode's setting.
std::string HsmsLogFileName(const HSMS_SETTINGS& settings, const Platform::LocalTime& today);
std::string HsmsLogFilePrefix(const HSMS_SETTINGS& settings);

// File name and prefix of a SECS-I connection: "HT_" for the host role, "EQ_" otherwise.
std::string SecsLogFileName(const SECSI_SETTINGS& settings, const Platform::LocalTime& today);
std::string SecsLogFilePrefix(const SECSI_SETTINGS& settings);

// Keeps at most 30 files "<prefix>????????.log" in the directory: with 30 or
// more, the oldest are deleted until 29 (from 30) or 30 (from more) remain.
void CleanUpLogFiles(const std::string& directory, const std::string& prefix);

}  // namespace Tolva
