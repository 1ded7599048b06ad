#include "core/session/tolva_app.h"

#include <tolva/hsms_ss.h>

namespace Tolva {

CTolvaApp& CTolvaApp::Instance() {
    static CTolvaApp app;
    return app;
}

CTolvaApp::CTolvaApp() {
    // The driver registry must be made first so that it is destroyed last:
    // sessions still live at unload lose their drivers through it.
    uint32_t ignored = 0;
    HSMS_SS_GetSystemBytes(0, &ignored);
    InitInstance();
}

CTolvaApp::~CTolvaApp() {
    ExitInstance();
}

void CTolvaApp::InitInstance() {
    window_ = Platform::CreateMessageWindow(&CTolva::WndProc);
    window_thread_ = Platform::CurrentThreadId();
}

void CTolvaApp::ExitInstance() {
    Platform::DestroyMessageWindow(window_);
    std::unordered_map<uintptr_t, std::unique_ptr<SessionEventPacket>> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(posted_);
    }
    // Events nobody processed any more: their sessions may go now.
}

bool CTolvaApp::Post(std::unique_ptr<SessionEventPacket> packet) {
    const auto address = reinterpret_cast<uintptr_t>(packet.get());
    {
        std::lock_guard lock(mutex_);
        posted_.emplace(address, std::move(packet));
    }
    if (Platform::PostMessage(window_, WM_TOLVA_EVENT, address, 0))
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
