#include "core/session/tolva_app.h"

#include <tolva/hsms_ss.h>

namespace Tolva {

namespace {

// Ends the instance when the library unloads.
struct Termination {
    ~Termination() { CTolvaApp::Instance().ExitInstance(); }
};

}  // namespace

CTolvaApp& CTolvaApp::Instance() {
    // The object itself stays: driver threads that end during unload (the
    // driver registry stops what is left) may still deliver through it.
    static CTolvaApp* app = new CTolvaApp;
    static Termination termination;
    return *app;
}

CTolvaApp::CTolvaApp() {
    // The driver registry must be made first so that it is destroyed after
    // the window: sessions still live at unload lose their drivers through it.
    uint32_t ignored = 0;
    HSMS_SS_GetSystemBytes(0, &ignored);
    InitInstance();
}

void CTolvaApp::InitInstance() {
    window_.store(Platform::CreateMessageWindow(&CTolva::WndProc));
    window_thread_ = Platform::CurrentThreadId();
}

void CTolvaApp::ExitInstance() {
    Platform::DestroyMessageWindow(window_.exchange(nullptr));
    std::unordered_map<uintptr_t, std::unique_ptr<SessionEventPacket>> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(posted_);
    }
    // Events nobody will process: their sessions may go now.
}

bool CTolvaApp::Post(std::unique_ptr<SessionEventPacket> packet) {
    const auto address = reinterpret_cast<uintptr_t>(packet.get());
    {
        std::lock_guard lock(mutex_);
        posted_.emplace(address, std::move(packet));
    }
    if (Platform::PostMessage(window_.load(), WM_TOLVA_EVENT, address, 0))
        return true;
    Claim(address);
    return false;
}

std::unique_ptr<SessionEventPacket> CTolvaApp::Claim(uintptr_t address) {
    std::lock_guard lock(mutex_);
    const auto it = posted_.find(address);
    if (it == posted_.end())
        return nullptr;
    std::unique_ptr<SessionEventPacket> packet = std::move(it->second);
    posted_.erase(it);
    return packet;
}

size_t CTolvaApp::PostedPackets() {
    std::lock_guard lock(mutex_);
    return posted_.size();
}

}  // namespace Tolva
