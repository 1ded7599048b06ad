// For tests only: what a SECS-I driver object holds inside, read through its
// handle. Not part of the library's interface (tests reach it through the
// _testing archive).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/secs1/secs1.h"

namespace Tolva::Secs1::Testing {

struct Snapshot {
    bool running = false;
    int32_t openTransactions = 0;
    size_t queuedBlocks = 0;
    size_t pendingReplies = 0;   // T3
    size_t partialMessages = 0;  // being received
    size_t partialBytes = 0;
    size_t t4Entries = 0;
    bool writerRunning = false;
    std::string logFileName;
    std::string logDirectory;
};

// Nothing for a handle that names no object.
std::optional<Snapshot> Inspect(long handle);

struct Access {
    static Snapshot Take(CSECS1X& object);
};

}  // namespace Tolva::Secs1::Testing
