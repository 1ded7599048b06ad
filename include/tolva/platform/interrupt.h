// Interrupt requests (Ctrl-C, a termination request) for programs that end
// cleanly on them instead of being killed in the middle of a link.
#pragma once

#include <tolva/export.h>

namespace Tolva::Platform {

// From the first call on, SIGINT and SIGTERM only raise a flag, and a write
// to a closed pipe fails with an error instead of ending the process. Any
// thread may call it, any number of times.
TOLVA_EXPORT void CatchInterrupts();

// True once SIGINT or SIGTERM arrived after CatchInterrupts.
TOLVA_EXPORT bool Interrupted();

}  // namespace Tolva::Platform
