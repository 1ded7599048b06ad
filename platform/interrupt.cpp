/*
 * Records SIGINT and SIGTERM in a flag that Interrupted polls. CatchInterrupts installs the
 * handlers once per process and ignores SIGPIPE, so writing to a closed pipe fails with an error
 * instead of ending the process. The flag is never reset.
 */
#include <tolva/platform/interrupt.h>

#include <csignal>
#include <mutex>

namespace Tolva::Platform {

namespace {

// Written by the signal handler, read by any thread.
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void OnInterrupt(int) {
    // Only a store to a sig_atomic_t, which is safe inside a signal handler.
    g_interrupted = 1;
}

}  // namespace

void CatchInterrupts() {
    static std::once_flag once;
    std::call_once(once, [] {
        // sa_flags stays zero, so there is no SA_RESTART: blocking system calls cut short by these
        // signals return EINTR.
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
    });
}

bool Interrupted() {
    return g_interrupted != 0;
}

}  // namespace Tolva::Platform
