// For tests only: what a driver object holds inside, read through its
// identifier. Not part of the library's interface (the shared library hides
// it; tests reach it through the _testing archive).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/hsms/hsms.h"

namespace Tolva::Hsms::Testing {

struct Snapshot {
    bool running = false;  // a run is going (started, not stopped)
    LinkState linkState = LinkState::NotSelected;
    SelectWait selectWait = SelectWait::None;
    int32_t openTransactions = 0;
    uint32_t linkLostNotices = 0;  // since the object was made
    size_t queuedMessages = 0;
    size_t pendingReplies = 0;
    size_t waitingOutput = 0;    // frames accepted, not yet written whole
    size_t retiredRuns = 0;      // stopped runs whose threads still ran
    bool writerRunning = false;  // the log writer
    std::string logFileName;
};

// Nothing for an identifier that names no object.
std::optional<Snapshot> Inspect(long id);

struct Access {
    static Snapshot Take(CHSMS& object);
};

}  // namespace Tolva::Hsms::Testing
