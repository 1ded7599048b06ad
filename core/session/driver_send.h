// Sends for the session that also say whether the driver queued the message:
// the exported functions return system bytes even for a message they drop.
#pragma once

#include <cstdint>

namespace Tolva::Session {

uint32_t HsmsSend(long driver, long stream, long function, long wbit, const unsigned char* data,
                  unsigned long length, uint32_t systemBytes, bool& queued) noexcept;
uint32_t Secs1Send(long driver, long stream, long function, long wbit, const unsigned char* data,
                   unsigned long length, uint32_t systemBytes, bool& queued) noexcept;

}  // namespace Tolva::Session
