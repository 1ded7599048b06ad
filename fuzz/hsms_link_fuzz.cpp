// Drives the HSMS-SS link engine with random sequences of what the driver can
// feed it: connections made and lost, bytes and whole control frames from the
// peer, timers going off, the clock moving, link tests and separations asked
// for, writes that stall; the run ends with kStopped.
//
// Input: one configuration byte (bit 0 active, bit 1 T6 of 0 s, bit 2 T7 of
// 0 s, bit 3 a maximum message length of 64), then operations, one byte each:
//   00xxxxxx  the next x + 1 input bytes arrive from the peer in one read
//   01xxxxxx  the clock moves x * 64 ms, then the timers due act
//   10xxxxxx  a control frame of type x & 15 arrives (Select.rsp status x >> 4)
//   11xxxxxx  one input (x modulo their number)
// What must hold: a client is taken only while none is held, and the link is
// selected only on a live connection; every timer armed is cancelled, armed
// anew or goes off, once; an expiry of a timer not armed does nothing;
// control frames are written only where the rules allow them, and nothing is
// written or handed on without a connection; a refused input does nothing.
#include "core/hsms/link_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

using namespace Tolva::Hsms;
using Kind = LinkAction::Kind;
using State = LinkEngine::State;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "hsms_link_fuzz: %s\n", what);
        std::abort();
    }
}

constexpr LinkInput kInputs[] = {
    LinkInput::kConnected,  LinkInput::kConnectFailed, LinkInput::kReadFailed,
    LinkInput::kPeerClosed, LinkInput::kT5Expired,     LinkInput::kT6Expired,
    LinkInput::kT7Expired,  LinkInput::kT8Expired,     LinkInput::kLinkTestDue,
    LinkInput::kSeparate,   LinkInput::kWriteStalled,
};

struct Model {
    explicit Model(const LinkConfig& config) : active(config.active) {}

    const bool active;
    bool live = false;         // a connection to read from and write to
    bool connectDone = false;  // active: the connect is reported once
    bool armed[kLinkTimers] = {};

    // Checks one step's answer. mayFire: the timers that may go off in it;
    // before: the state before it.
    void Follow(const LinkEngine& engine, const LinkOutput& out, LinkInput input, bool taken,
                State before, const bool (&mayFire)[kLinkTimers]) {
        bool gotSelectReq = false, gotLinktestReq = false;
        bool touched[kLinkTimers] = {};
        for (const LinkAction& a : out.actions) {
            const size_t t = static_cast<size_t>(a.timer);
            switch (a.kind) {
                case Kind::kArm:
                    Check(a.ms != 0, "a timer armed to never expire");
                    armed[t] = true;
                    touched[t] = true;
                    break;
                case Kind::kCancel:
                    Check(armed[t], "a timer cancelled that was not armed");
                    armed[t] = false;
                    touched[t] = true;
                    break;
                case Kind::kDump:
                    Check(live, "a frame received without a connection");
                    gotSelectReq |= std::strcmp(a.label, "Receive Select.req") == 0;
                    gotLinktestReq |= std::strcmp(a.label, "Receive Linktest.req") == 0;
                    break;
                case Kind::kData:
                    Check(live, "a message handed on without a connection");
                    Check(a.frame.body.size() == a.frame.head.BodyLength(), "a cut message");
                    break;
                case Kind::kSend:
                    Check(live, "a frame written without a connection");
                    switch (a.header.sType) {
                        case kSelectReq:
                            Check(active && input == LinkInput::kConnected && a.request,
                                  "Select.req but on the active side's connect");
                            break;
                        case kSelectRsp:
                            Check(!active && gotSelectReq && !a.request,
                                  "Select.rsp but to a passive side's Select.req");
                            break;
                        case kLinktestRsp:
                            Check(gotLinktestReq && !a.request, "Linktest.rsp unasked");
                            break;
                        case kLinktestReq:
                            Check(input == LinkInput::kLinkTestDue && before == State::kSelected &&
                                      a.request,
                                  "Linktest.req while not selected");
                            break;
                        case kSeparateReq:
                            Check(input == LinkInput::kSeparate && before == State::kSelected &&
                                      a.request,
                                  "Separate.req while not selected");
                            break;
                        default:
                            Check(false, "a control frame the driver never writes");
                    }
                    break;
                case Kind::kClose:
                    live = false;
                    break;
                case Kind::kNotice:
                case Kind::kLog:
                case Kind::kLinkLost:
                    break;
            }
        }
        if (!taken)
            Check(out.actions.empty(), "a refused input did something");
        // A timer that is armed no more without being cancelled went off:
        // only one that was due may, and only once.
        for (size_t t = 0; t < kLinkTimers; ++t) {
            const bool still = engine.Deadline(static_cast<LinkTimer>(t)).has_value();
            if (armed[t] && !touched[t] && !still) {
                Check(mayFire[t], "a timer went off that was not due");
                armed[t] = false;
            }
            Check(still == armed[t], "the timers armed and the engine's deadlines disagree");
        }
        Check((engine.GetState() != State::kNotConnected) == live,
              "the state and the connection disagree");
        Check((engine.GetLinkState() == Tolva::LinkState::Selected) ==
                  (engine.GetState() == State::kSelected),
              "link state and state disagree");
    }
};

constexpr bool kNoneFire[kLinkTimers] = {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    LinkConfig config;
    config.active = (data[0] & 1) != 0;
    config.t5 = 1;
    config.t6 = (data[0] & 2) != 0 ? 0 : 2;
    config.t7 = (data[0] & 4) != 0 ? 0 : 3;
    config.t8 = 4;
    LinkEngine engine(config);
    if (data[0] & 8)
        engine.SetMaxMessageLength(64);
    Model model(config);
    LinkOutput out;
    uint32_t now = 0xFFFF0000u;  // the tick count wraps early in every run
    size_t pos = 1;

    while (pos < size) {
        const uint8_t op = data[pos++];
        const uint8_t x = op & 0x3F;
        out.Clear();
        const State before = engine.GetState();
        switch (op >> 6) {
            case 0: {
                // Without a connection nothing may come of them.
                const size_t n = std::min<size_t>(x + 1u, size - pos);
                engine.Receive({data + pos, n}, now, &out);
                pos += n;
                model.Follow(engine, out, LinkInput::kReceived, true, before, kNoneFire);
                break;
            }
            case 1: {
                now += static_cast<uint32_t>(x) * 64u;
                bool due[kLinkTimers];
                for (size_t t = 0; t < kLinkTimers; ++t) {
                    const auto deadline = engine.Deadline(static_cast<LinkTimer>(t));
                    due[t] = deadline && static_cast<int32_t>(now - *deadline) >= 0;
                }
                engine.Expire(now, &out);
                model.Follow(engine, out, LinkInput::kReceived, true, before, due);
                Check(engine.WaitTime(now) != 0, "a timer due after the timers acted");
                break;
            }
            case 2: {
                if (!model.live)
                    break;
                const auto type = static_cast<SType>(x & 0x0F);
                const auto sb = static_cast<uint32_t>(pos);
                const std::vector<uint8_t> frame = BuildFrame(
                    type == kDataMessage
                        ? DataHeader(1, 1, 1, 1, sb)
                        : ControlHeader(type, sb,
                                        type == kSelectRsp ? static_cast<uint8_t>(x >> 4) : 0));
                engine.Receive(frame, now, &out);
                model.Follow(engine, out, LinkInput::kReceived, true, before, kNoneFire);
                break;
            }
            case 3: {
                LinkInput input = kInputs[x % std::size(kInputs)];
                // What the driver can feed: the connect is reported once, on
                // the active side; a client may connect to the passive side
                // at any time; reads and closes come from a live connection.
                if (input == LinkInput::kConnected || input == LinkInput::kConnectFailed) {
                    if (!config.active)
                        input = LinkInput::kAccepted;
                    else if (model.connectDone)
                        break;
                }
                if ((input == LinkInput::kReadFailed || input == LinkInput::kPeerClosed) &&
                    !model.live)
                    break;
                bool mayFire[kLinkTimers] = {};
                for (size_t t = 0; t < kLinkTimers; ++t)
                    mayFire[t] = input == Expiry(static_cast<LinkTimer>(t));
                const bool taken = engine.Step(input, now, &out);
                if (input == LinkInput::kAccepted) {
                    Check(taken == !model.live, "a client taken while one is held, or refused");
                    model.live = model.live || taken;
                } else if (input == LinkInput::kConnected) {
                    model.connectDone = true;
                    model.live = true;
                } else if (input == LinkInput::kConnectFailed) {
                    model.connectDone = true;
                } else if (input == LinkInput::kPeerClosed) {
                    model.live = false;
                }
                model.Follow(engine, out, input, taken, before, mayFire);
                break;
            }
        }
    }
    out.Clear();
    const State before = engine.GetState();
    engine.Step(LinkInput::kStopped, now, &out);
    model.live = false;
    model.Follow(engine, out, LinkInput::kStopped, true, before, kNoneFire);
    for (size_t t = 0; t < kLinkTimers; ++t)
        Check(!model.armed[t], "a timer still armed after the run ended");
    return 0;
}
