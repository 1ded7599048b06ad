// The core library's application object: the hidden window "TOLVAWINDOW",
// made on the thread that loads the library, through which session events
// reach their callbacks on that thread.
#pragma once

#include <tolva/platform/message.h>
#include <tolva/platform/thread.h>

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

    TolvaWnd Window() const { return window_; }
    Platform::ThreadId WindowThread() const { return window_thread_; }

    // Posts a lost-link packet to the window. The packet stays here until the
    // window procedure claims it or the library unloads; when the window's
    // thread has ended it is freed at once and false returned.
    bool Post(std::unique_ptr<SessionEventPacket> packet);
    // The posted packet at this address, now the caller's; null for any other.
    std::unique_ptr<SessionEventPacket> Claim(uintptr_t address);
    size_t PostedPackets();

  private:
    CTolvaApp();
    ~CTolvaApp();
    void InitInstance();
    void ExitInstance();

    TolvaWnd window_ = nullptr;             // set by the constructor, then read-only
    Platform::ThreadId window_thread_ = 0;  // likewise

    std::mutex mutex_;
    std::unordered_map<uintptr_t, std::unique_ptr<SessionEventPacket>> posted_;  // under mutex_
};

}  // namespace Tolva
