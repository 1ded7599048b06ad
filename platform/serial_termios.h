// The terminal settings a serial port is given, apart from the speed.
#pragma once

#include <tolva/platform/serial.h>

#include <termios.h>

namespace Tolva::Platform {

// Raw mode with the data bits, parity and stop bits of the settings: no
// XON/XOFF (0x11 and 0x13 are block bytes), no RTS/CTS, no input parity check
// (the block checksum catches a damaged byte). A pseudo-terminal forces 8 data
// bits without parity, so tests check those two on the flags computed here.
void ApplySerialSettings(const SerialSettings& settings, termios* t);

}  // namespace Tolva::Platform
