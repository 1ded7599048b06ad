#include "core/hsms/link_engine.h"

#include <tolva/records.h>

#include <algorithm>
#include <string>
#include <utility>

namespace Tolva::Hsms {

uint32_t Milliseconds(int32_t seconds) {
    if (seconds <= 0)
        return 0;
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(seconds) > kMax / 1000 ? kMax
                                                        : static_cast<uint32_t>(seconds) * 1000u;
}

LinkEngine::LinkEngine(const LinkConfig& config) : config_(config) {}

LinkState LinkEngine::GetLinkState() const {
    switch (state_) {
        case State::kSelecting:
            return LinkState::Connected;
        case State::kSelected:
            return LinkState::Selected;
        case State::kNotConnected:
        case State::kNotSelected:
            break;
    }
    return LinkState::NotSelected;
}

SelectWait LinkEngine::GetSelectWait() const {
    if (config_.active)
        return state_ == State::kSelecting ? SelectWait::SelectRsp : SelectWait::None;
    // A passive link with a client that is not selected waits for Select.req,
    // however it came to be so.
    return state_ == State::kSelecting || state_ == State::kNotSelected ? SelectWait::SelectReq
                                                                        : SelectWait::None;
}

bool LinkEngine::Step(LinkInput input, uint32_t now, LinkOutput* out) {
    switch (input) {
        case LinkInput::kConnected:
            state_ = State::kSelecting;
            Send(kSelectReq, 0, true, "Send Select.req", out);
            Arm(LinkTimer::kT6, config_.t6, now, out);
            return true;

        case LinkInput::kConnectFailed:
            Lost(out);
            return true;

        case LinkInput::kAccepted:
            // One peer per link.
            if (state_ != State::kNotConnected)
                return false;
            state_ = State::kSelecting;
            Arm(LinkTimer::kT7, config_.t7, now, out);
            return true;

        case LinkInput::kReceived:
            OnReceived(now, out);
            return true;

        case LinkInput::kReadFailed:
            Cancel(LinkTimer::kT8, out);
            ReceiveError(out);
            return true;

        case LinkInput::kPeerClosed:
            state_ = State::kNotConnected;
            if (config_.active) {
                Log("Remote Server Disconnected!", out);
                Log("HSMS Communication Disconnected!", out);
                if (!separating_)
                    Lost(out);
                return true;
            }
            // The client is forgotten at once: a later one gets its own T7.
            Cancel(LinkTimer::kT7, out);
            Close(CloseHow::kSend, out);
            if (separating_)
                return true;
            Log("Remote Client Disconnected!", out);
            Lost(out);
            return true;

        case LinkInput::kT5Expired:
            OnExpired(LinkTimer::kT5, now, out);
            return true;
        case LinkInput::kT6Expired:
            OnExpired(LinkTimer::kT6, now, out);
            return true;
        case LinkInput::kT7Expired:
            OnExpired(LinkTimer::kT7, now, out);
            return true;
        case LinkInput::kT8Expired:
            OnExpired(LinkTimer::kT8, now, out);
            return true;

        case LinkInput::kLinkTestDue:
            if (state_ != State::kSelected || TimerOf(LinkTimer::kT6).armed)
                return false;
            Arm(LinkTimer::kT6, config_.t6, now, out);
            Send(kLinktestReq, 0, true, "Send Linktest.req", out);
            Notice(HSMS_EVENT_SEND_LINKTEST_REQ, "Send Linktest.req.", false, out);
            return true;

        case LinkInput::kSeparate:
            // The state stays: only the peer's close now means no loss.
            if (state_ != State::kSelected)
                return false;
            separating_ = true;
            Send(kSeparateReq, 0, true, "Send Separate.req", out);
            return true;

        case LinkInput::kWriteStalled:
            DropLink(
                "Nothing could be written for " + std::to_string(config_.t8) + " s. Link dropped!",
                out);
            return true;

        case LinkInput::kStopped:
            for (size_t i = 0; i < kLinkTimers; ++i)
                Cancel(static_cast<LinkTimer>(i), out);
            state_ = State::kNotConnected;
            separating_ = false;
            assembler_.Reset();
            return true;
    }
    return true;
}

void LinkEngine::Receive(std::span<const uint8_t> bytes, uint32_t now, LinkOutput* out) {
    while (!bytes.empty() && state_ != State::kNotConnected) {
        const size_t taken = assembler_.Feed(bytes, nullptr);
        bytes = bytes.subspan(taken);
        OnReceived(now, out);
        if (taken == 0)
            break;
    }
}

// T8 restarts whenever bytes arrive and the frame is still incomplete, also
// while a body announced by a complete head has not begun to arrive.
void LinkEngine::OnReceived(uint32_t now, LinkOutput* out) {
    if (state_ == State::kNotConnected) {
        assembler_.Reset();  // nothing comes without a connection
        return;
    }
    if (assembler_.Refused()) {
        DropLink("Message length " + std::to_string(assembler_.Head().messageLength) +
                     " exceeds the maximum of " + std::to_string(assembler_.MaxMessageLength()) +
                     ". Link dropped!",
                 out);
        return;
    }
    if (!assembler_.Ready()) {
        if (assembler_.InFrame())
            Arm(LinkTimer::kT8, config_.t8, now, out);
        return;
    }
    Cancel(LinkTimer::kT8, out);
    FrameAssembler::Frame frame = assembler_.Take();
    OnFrame(frame, now, out);
}

void LinkEngine::OnFrame(FrameAssembler::Frame& frame, uint32_t now, LinkOutput* out) {
    const Header& h = frame.head.header;
    switch (h.sType) {
        case kDataMessage: {
            Dump("Receive Data Message", frame.header, out);
            LinkAction& a = out->actions.emplace_back();
            a.kind = LinkAction::Kind::kData;
            a.frame = std::move(frame);
            return;
        }
        case kSelectReq:
            Dump("Receive Select.req", frame.header, out);
            if (config_.active)
                return;
            // Answered in any state, again when already selected.
            state_ = State::kSelected;
            Cancel(LinkTimer::kT7, out);
            Send(kSelectRsp, h.systemBytes, false, "Send Select.rsp", out);
            Notice(HSMS_EVENT_CLIENT_CONNECTED, "Client Connected.", false, out);
            return;
        case kSelectRsp:
            Dump("Receive Select.rsp", frame.header, out);
            if (!config_.active)
                return;
            if (h.byte3 == 0) {
                state_ = State::kSelected;
                Cancel(LinkTimer::kT6, out);
                Notice(HSMS_EVENT_CONNECTION_SUCCESSFUL, "Connection Successful!.", false, out);
                return;
            }
            state_ = State::kNotSelected;
            Arm(LinkTimer::kT5, config_.t5, now, out);
            Lost(out);
            return;
        case kLinktestReq:
            Dump("Receive Linktest.req", frame.header, out);
            Notice(HSMS_EVENT_RECV_LINKTEST_REQ, "Receive Linktest.req.", false, out);
            Send(kLinktestRsp, h.systemBytes, false, "Send Linktest.rsp", out);
            Notice(HSMS_EVENT_SEND_LINKTEST_RSP, "Send Linktest.rsp.", false, out);
            return;
        case kLinktestRsp:
            // Its system bytes are not compared with the request's.
            Dump("Receive Linktest.rsp", frame.header, out);
            Cancel(LinkTimer::kT6, out);
            Notice(HSMS_EVENT_RECV_LINKTEST_RSP, "Receive Linktest.rsp.", false, out);
            return;
        case kSeparateReq:
            Dump("Receive Separate.req", frame.header, out);
            state_ = State::kNotSelected;
            if (!config_.active)
                AwaitSelectReq(now, out);
            return;
        default:
            return;  // read completely and dropped
    }
}

// A timer that is not armed (cancelled, or armed anew, since it went off) does nothing.
void LinkEngine::OnExpired(LinkTimer timer, uint32_t now, LinkOutput* out) {
    Timer& t = TimerOf(timer);
    if (!t.armed)
        return;
    t.armed = false;
    switch (timer) {
        case LinkTimer::kT5:
            // The driver does not reconnect on its own.
            Notice(HSMS_EVENT_T5_TIMEOUT, "T5 Timeout.", true, out);
            return;
        case LinkTimer::kT6:
            assembler_.Reset();
            if (!config_.active) {
                state_ = State::kNotConnected;
                Cancel(LinkTimer::kT7, out);
                Close(CloseHow::kBoth, out);
            }
            Lost(out);
            Log("T6 Timeout.", out);
            return;
        case LinkTimer::kT7: {
            const bool waiting = GetSelectWait() == SelectWait::SelectReq;
            if (waiting) {
                state_ = State::kNotConnected;
                Close(CloseHow::kBoth, out);
            }
            // The record goes first: the notice may stop the run at once.
            Notice(HSMS_EVENT_T7_TIMEOUT, "T7 Timeout.", true, out);
            if (waiting)
                Lost(out);
            return;
        }
        case LinkTimer::kT8: {
            assembler_.Reset();
            const State was = state_;
            const bool lost = was == State::kSelecting || was == State::kSelected;
            if (lost) {
                state_ = State::kNotSelected;
                if (config_.active && was == State::kSelecting)
                    Arm(LinkTimer::kT5, config_.t5, now, out);
                if (!config_.active)
                    AwaitSelectReq(now, out);
            }
            Notice(HSMS_EVENT_T8_TIMEOUT, "T8 Timeout.", true, out);
            if (lost)
                Lost(out);
            return;
        }
    }
}

// A passive link that is not selected, however it became so, is closed after T7.
void LinkEngine::AwaitSelectReq(uint32_t now, LinkOutput* out) {
    Arm(LinkTimer::kT7, config_.t7, now, out);
}

void LinkEngine::ReceiveError(LinkOutput* out) {
    Log("Logic error when receiving message!\nReset state machine!", out);
    if (!separating_)
        Lost(out);
    assembler_.Reset();
}

// Ends the connection (passive: the client's; the listening socket stays).
void LinkEngine::DropLink(std::string why, LinkOutput* out) {
    Log(std::move(why), out);
    state_ = State::kNotConnected;
    Cancel(LinkTimer::kT6, out);
    Cancel(LinkTimer::kT7, out);
    Close(CloseHow::kBoth, out);
    Lost(out);
}

// What was read or waits to be written on the connection goes with it.
void LinkEngine::Close(CloseHow how, LinkOutput* out) {
    assembler_.Reset();
    Cancel(LinkTimer::kT8, out);
    LinkAction& a = out->actions.emplace_back();
    a.kind = LinkAction::Kind::kClose;
    a.how = how;
}

std::optional<uint32_t> LinkEngine::Deadline(LinkTimer timer) const {
    const Timer& t = TimerOf(timer);
    if (!t.armed)
        return std::nullopt;
    return t.armedAt + t.ms;
}

uint32_t LinkEngine::WaitTime(uint32_t now) const {
    uint32_t wait = kNoDeadline;
    for (const Timer& t : timers_) {
        if (t.armed)
            wait = std::min(wait, t.Left(now));
    }
    return wait;
}

void LinkEngine::Expire(uint32_t now, LinkOutput* out) {
    for (;;) {
        // Of the timers due, the one whose deadline came first.
        const Timer* first = nullptr;
        size_t index = 0;
        for (size_t i = 0; i < kLinkTimers; ++i) {
            const Timer& t = timers_[i];
            if (!t.armed || t.Left(now) != 0)
                continue;
            if (first == nullptr || now - t.armedAt - t.ms > now - first->armedAt - first->ms) {
                first = &t;
                index = i;
            }
        }
        if (first == nullptr)
            return;
        OnExpired(static_cast<LinkTimer>(index), now, out);
    }
}

void LinkEngine::Arm(LinkTimer timer, int32_t seconds, uint32_t now, LinkOutput* out) {
    const uint32_t ms = Milliseconds(seconds);
    if (ms == 0) {
        Cancel(timer, out);  // never expires: as good as not armed
        return;
    }
    Timer& t = TimerOf(timer);
    if (t.armed && t.armedAt == now && t.ms == ms)
        return;  // the same deadline: nothing can have gone off meanwhile
    t.armed = true;
    t.armedAt = now;
    t.ms = ms;
    LinkAction& a = out->actions.emplace_back();
    a.kind = LinkAction::Kind::kArm;
    a.timer = timer;
    a.ms = ms;
}

void LinkEngine::Cancel(LinkTimer timer, LinkOutput* out) {
    Timer& t = TimerOf(timer);
    if (!t.armed)
        return;
    t.armed = false;
    LinkAction& a = out->actions.emplace_back();
    a.kind = LinkAction::Kind::kCancel;
    a.timer = timer;
}

void LinkEngine::Send(SType type, uint32_t systemBytes, bool request, const char* label,
                      LinkOutput* out) {
    LinkAction& a = out->actions.emplace_back();
    a.kind = LinkAction::Kind::kSend;
    a.header = ControlHeader(type, systemBytes);
    a.request = request;
    a.label = label;
}

void LinkEngine::Dump(const char* label, const uint8_t* raw, LinkOutput* out) {
    LinkAction& a = out->actions.emplace_back();
    a.kind = LinkAction::Kind::kDump;
    a.label = label;
    std::copy(raw, raw + kHeaderBytes, a.raw);
}

void LinkEngine::Notice(uint16_t code, const char* text, bool log, LinkOutput* out) {
    LinkAction& a = out->actions.emplace_back();
    a.kind = LinkAction::Kind::kNotice;
    a.code = code;
    a.text = text;
    a.log = log;
}

void LinkEngine::Log(std::string text, LinkOutput* out) {
    LinkAction& a = out->actions.emplace_back();
    a.kind = LinkAction::Kind::kLog;
    a.line = std::move(text);
}

void LinkEngine::Lost(LinkOutput* out) {
    out->actions.emplace_back().kind = LinkAction::Kind::kLinkLost;
}

}  // namespace Tolva::Hsms
