// The HSMS-SS connection rules as a pure engine: no socket, no thread, no
// lock, no clock of its own. The driver feeds it what happened on the link
// (a connection made or a client accepted, bytes read, a read that failed,
// the peer's close, a timer gone off, a link test due, a separation asked
// for), each with the tick now; it answers with what to do, in order: control
// frames to write, timers to arm or cancel, frames to log, records to deliver,
// lines to log, the connection to close, the link lost.
//
// The engine holds the state of the link, the deadlines of T5 to T8 (values
// the driver may wait on) and the frame being read. The driver's receive
// thread:
//
//     on a read event:   read into ReadSpace(), Commit(n); then Step(kReceived)
//     on a timer's wake: Step(kT8Expired) (or Expire(now) on deadlines alone)
//     then:              write out.actions in order; out.Clear()
//
// Single-threaded: whoever feeds it guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/hsms/assembler.h"
#include "core/hsms/frame.h"

namespace Tolva {

// The link state as the driver reports it.
enum class LinkState : int32_t { NotSelected = 0, Connected = 1, Selected = 2 };

// What the link waits for before it is selected.
enum class SelectWait : int32_t {
    None = 0,
    SelectReq = 1,  // passive: a Select.req, under T7
    SelectRsp = 2,  // active: the answer to its Select.req, under T6
};

}  // namespace Tolva

namespace Tolva::Hsms {

// Whole seconds as milliseconds, saturating; 0 (never expires) for 0 or less.
uint32_t Milliseconds(int32_t seconds);

struct LinkConfig {
    bool active = false;  // connects (and selects); else listens for one client
    // Seconds; 0 or less never expires.
    int32_t t5 = 10, t6 = 5, t7 = 10, t8 = 5;
};

enum class LinkTimer : uint8_t { kT5, kT6, kT7, kT8 };
inline constexpr size_t kLinkTimers = 4;

enum class LinkInput : uint8_t {
    kConnected,      // active: the connection is made
    kConnectFailed,  // active: it could not be made
    kAccepted,       // passive: a client connected (refused: turn it away at once)
    kReceived,       // bytes were committed to the frame being read
    kReadFailed,     // a read failed or found the connection closed
    kPeerClosed,     // the peer closed the connection
    kT5Expired,      // the timer armed for T5 went off (likewise T6 to T8)
    kT6Expired,
    kT7Expired,
    kT8Expired,
    kLinkTestDue,   // a Linktest.req is due or asked for (refused unless selected, none open)
    kSeparate,      // this side separates (refused unless selected)
    kWriteStalled,  // the peer took nothing written for T8
    kStopped,       // the run ends
};

// The input that tells the engine a timer went off.
constexpr LinkInput Expiry(LinkTimer timer) {
    return static_cast<LinkInput>(static_cast<uint8_t>(LinkInput::kT5Expired) +
                                  static_cast<uint8_t>(timer));
}

// How a connection is closed: after a peer's close only sending is shut down.
enum class CloseHow : uint8_t { kSend, kBoth };

struct LinkAction {
    enum class Kind : uint8_t {
        kArm,       // timer, ms
        kCancel,    // timer
        kSend,      // write the control frame of header; a request draws its system bytes
                    // from the connection's counter; then log it under label
        kDump,      // log the received frame's raw header under label
        kData,      // a received data message: frame
        kNotice,    // deliver the record code with text; also log it when log
        kLog,       // log text (each line of it with the same timestamp)
        kClose,     // close the connection: how (what waits to be written goes too)
        kLinkLost,  // notify the loss of the link
    };

    Kind kind = Kind::kLog;
    LinkTimer timer = LinkTimer::kT5;
    uint32_t ms = 0;
    Header header;
    bool request = false;
    const char* label = "";
    uint8_t raw[kHeaderBytes] = {};
    FrameAssembler::Frame frame;
    uint16_t code = 0;
    const char* text = "";
    bool log = false;
    std::string line;
    CloseHow how = CloseHow::kBoth;
};

// Filled by the engine; the caller clears it once it has acted on it (the
// vector keeps its capacity, so a running link does not allocate for it).
struct LinkOutput {
    std::vector<LinkAction> actions;
    void Clear() { actions.clear(); }
};

class LinkEngine {
  public:
    enum class State : uint8_t {
        kNotConnected,  // nothing to read from (passive: no client)
        kSelecting,     // connected, select pending: passive under T7, active under T6
        kSelected,
        kNotSelected,  // connected, deselected or refused (passive: a Select.req may come, T7)
    };

    explicit LinkEngine(const LinkConfig& config);

    State GetState() const { return state_; }
    LinkState GetLinkState() const;
    SelectWait GetSelectWait() const;
    // This side sent Separate.req: the peer's close is no loss.
    bool Separating() const { return separating_; }

    // Acts on one input. False when it was refused (kAccepted, kLinkTestDue,
    // kSeparate; see LinkInput), true otherwise.
    bool Step(LinkInput input, uint32_t now, LinkOutput* out);

    // Reading: bytes go to ReadSpace() (at most limit, never past the end of
    // the frame's head or body; empty while a whole frame waits) and are
    // committed; Step(kReceived) then acts on what they completed. The head
    // is read first: once it is complete, BodyMissing() tells what is left.
    // ReadSpace may throw std::bad_alloc for a large body (a read failure).
    std::span<uint8_t> ReadSpace(size_t limit = std::numeric_limits<size_t>::max()) {
        return assembler_.Space(limit);
    }
    void Commit(size_t n) { assembler_.Commit(n); }
    bool HeadComplete() const { return assembler_.HeadComplete(); }
    size_t BodyMissing() const { return assembler_.BodyMissing(); }
    // Applies from the next frame head on.
    void SetMaxMessageLength(uint32_t length) { assembler_.SetMaxMessageLength(length); }
    // Bytes read elsewhere, in any grouping: committed and acted on frame by frame.
    void Receive(std::span<const uint8_t> bytes, uint32_t now, LinkOutput* out);

    // The tick at which a timer expires; none when it is not armed.
    std::optional<uint32_t> Deadline(LinkTimer timer) const;
    // Milliseconds from now to the nearest deadline: 0 when it has come,
    // kNoDeadline when no timer is armed.
    static constexpr uint32_t kNoDeadline = 0xFFFFFFFFu;
    uint32_t WaitTime(uint32_t now) const;
    // Acts on every timer whose deadline has come by now, earliest first.
    void Expire(uint32_t now, LinkOutput* out);

  private:
    // Kept as the tick it was armed at and its length: time is told by
    // unsigned difference, so the longest timers (about 49 days) and the
    // tick's wrap need no care.
    struct Timer {
        bool armed = false;
        uint32_t armedAt = 0;
        uint32_t ms = 0;
        uint32_t Left(uint32_t now) const { return now - armedAt >= ms ? 0 : ms - (now - armedAt); }
    };

    void OnReceived(uint32_t now, LinkOutput* out);
    void OnFrame(FrameAssembler::Frame& frame, uint32_t now, LinkOutput* out);
    void OnExpired(LinkTimer timer, uint32_t now, LinkOutput* out);
    bool OnLinkTestDue(uint32_t now, LinkOutput* out);
    void AwaitSelectReq(uint32_t now, LinkOutput* out);
    void ReceiveError(LinkOutput* out);
    void DropLink(std::string why, LinkOutput* out);
    void Close(CloseHow how, LinkOutput* out);

    void Arm(LinkTimer timer, int32_t seconds, uint32_t now, LinkOutput* out);
    void Cancel(LinkTimer timer, LinkOutput* out);
    void Send(SType type, uint32_t systemBytes, bool request, const char* label, LinkOutput* out);
    void Dump(const char* label, const uint8_t* raw, LinkOutput* out);
    void Notice(uint16_t code, const char* text, bool log, LinkOutput* out);
    void Log(std::string text, LinkOutput* out);
    void Lost(LinkOutput* out);
    Timer& TimerOf(LinkTimer timer) { return timers_[static_cast<size_t>(timer)]; }
    const Timer& TimerOf(LinkTimer timer) const { return timers_[static_cast<size_t>(timer)]; }

    const LinkConfig config_;
    State state_ = State::kNotConnected;
    bool separating_ = false;
    Timer timers_[kLinkTimers];
    FrameAssembler assembler_;
};

}  // namespace Tolva::Hsms
