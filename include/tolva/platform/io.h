// Outcome of one read or write on a socket or a serial port.
#pragma once

#include <cstddef>

namespace Tolva::Platform {

enum class IoStatus { Ok, WouldBlock, Closed, Failed };

struct IoResult {
    IoStatus status;
    size_t bytes;  // bytes moved when Ok
    int error;     // errno when Failed
};

}  // namespace Tolva::Platform
