// The terminal settings a serial port is given, apart from the speed.
#pragma once

#include <tolva/platform/serial.h>

#include <termios.h>

namespace Tolva::Platform {

// Raw mode with the data bits, parity and stop bits of the settings.
void ApplySerialSettings(const SerialSettings& settings, termios* t);

}  // namespace Tolva::Platform
