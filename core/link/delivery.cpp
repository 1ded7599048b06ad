#include "core/link/delivery.h"

#include <tolva/platform/message.h>

#include <algorithm>

namespace Tolva::Link {

void Delivery::InstallHandler(HSMS_HANDLER handler) {
    handler_.store(handler);
    handler_installed_.store(1);
}

void Delivery::InstallRecordHandler(RecordHandler handler) {
    record_handler_.store(handler);
    handler_installed_.store(1);
}

void Delivery::SetWindow(TolvaWnd window, uint32_t eventMsg, uint32_t disconnectMsg) {
    window_.store(window);
    event_msg_.store(eventMsg);
    disconnect_msg_.store(disconnectMsg);
}

bool Delivery::HasHandler() const {
    return handler2_.load() != nullptr || handler_installed_.load() != 0;
}

void Delivery::DeliverWithoutHandler2(RECEIVE_DATA& record) const {
    const uint32_t message = event_msg_.load();
    if (handler_installed_.load() == 0) {
        Platform::SendMessage(window_.load(), message, reinterpret_cast<uintptr_t>(&record), 0);
    } else if (HSMS_HANDLER h = handler_.load()) {
        h(static_cast<long>(message), &record);
    } else if (RecordHandler h1 = record_handler_.load()) {
        h1(&record);
    }
}

void Delivery::Hand(RECEIVE_DATA* record) const {
    if (record == nullptr)
        return;
    const uint32_t message = event_msg_.load();
    if (HSMS_HANDLER2 h2 = handler2_.load()) {
        h2(tolva_id_.load(), record, message);
    } else if (RecordHandler h1 = record_handler_.load()) {
        h1(record);
    } else if (HSMS_HANDLER h = handler_.load()) {
        h(static_cast<long>(message), record);
    } else if (handler_installed_.load() != 0 ||
               !Platform::PostMessage(window_.load(), message, reinterpret_cast<uintptr_t>(record),
                                      0)) {
        FreeRecord(record);  // nobody will give it back
    }
}

void Delivery::DeliverLinkLost() const {
    const uint32_t message = disconnect_msg_.load();
    if (HSMS_HANDLER2 h2 = handler2_.load()) {
        h2(tolva_id_.load(), nullptr, message);
    } else if (HSMS_HANDLER h = handler_.load()) {
        h(static_cast<long>(message), nullptr);
    } else if (RecordHandler h1 = record_handler_.load()) {
        h1(nullptr);
    }
}

void Delivery::PostLinkLost() const {
    Platform::PostMessage(window_.load(), disconnect_msg_.load(), 0, 0);
}

void LostLinkNotifier::Start(Action action) {
    std::lock_guard lock(mutex_);
    if (thread_.IsStarted())
        return;
    action_ = std::move(action);
    end_.Reset();
    thread_.Start([this] { Run(); });
}

void LostLinkNotifier::Raise(uint64_t run) {
    {
        std::lock_guard lock(mutex_);
        if (std::find(notices_.begin(), notices_.end(), run) != notices_.end())
            return;
        notices_.push_back(run);
    }
    wake_.Set();
}

void LostLinkNotifier::Shutdown() {
    end_.Set();
    // The action may be delivering to a window of this thread.
    Platform::JoinServingMessages(thread_);
    std::lock_guard lock(mutex_);
    notices_.clear();
}

bool LostLinkNotifier::OnNotifierThread() const {
    return thread_.IsRunning() && thread_.Id() == Platform::CurrentThreadId();
}

void LostLinkNotifier::Run() {
    for (;;) {
        if (Platform::WaitForAny({&end_, &wake_}, Platform::kInfinite) != 1)
            return;
        uint64_t run;
        Action action;
        {
            std::lock_guard lock(mutex_);
            if (notices_.empty()) {
                wake_.Reset();
                continue;
            }
            run = notices_.front();
            notices_.pop_front();
            action = action_;
        }
        action(run);
    }
}

}  // namespace Tolva::Link
