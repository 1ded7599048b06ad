// The core library's application object: the hidden window "TOLVAWINDOW",
// made on the thread that loads the library, through which session events
// reach their callbacks on that thread.
#pragma once

#include <tolva/platform/message.h>
#include <tolva/platform/thread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/session/tolva_session.h"

namespace Tolva {

class CTolvaApp {
  public:
    static constexpr const char* kWindowClass = "TOLVAWINDOW";

    // Made by the library's load-time constructor, on the loading thread.
    static CTolvaApp& Instance();

    CTolvaApp(const CTolvaApp&) = delete;
    CTolvaApp& operator=(const CTolvaApp&) = delete;

    // Null once the library is unloading.
    TolvaWnd Window() const { return window_.load(); }
    Platform::ThreadId WindowThread() const { return window_thread_; }

    // Posts a lost-link packet to the window. The packet stays here until the
    // window procedure claims it or the library unloads; when the window's
    // thread has ended it is freed at once and false returned.
    bool Post(std::unique_ptr<SessionEventPacket> packet);
    // The posted packet at this address, now the caller's; null for any other.
    std::unique_ptr<SessionEventPacket> Claim(uintptr_t address);
    size_t PostedPackets();

    // Instance termination, when the library unloads: the window goes, and
    // posted events still waiting are freed.
    void ExitInstance();

  private:
    CTolvaApp();
    ~CTolvaApp() = delete;
    void InitInstance();

    std::atomic<TolvaWnd> window_{nullptr};  // any thread
    Platform::ThreadId window_thread_ = 0;   // set by the constructor, then read-only

    std::mutex mutex_;
    std::unordered_map<uintptr_t, std::unique_ptr<SessionEventPacket>> posted_;  // under mutex_
};

}  // namespace Tolva
