// The HSMS-SS link engine driven by scripts on a simulated clock: what it
// writes, which timers it arms and cancels, which records it raises, when it
// closes the connection and when the link is lost. No socket, no thread.
#include <gtest/gtest.h>
#include <tolva/records.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/hsms/link_engine.h"
#include "support/bytes.h"

using namespace Tolva::Hsms;
using Tolva::LinkState;
using Tolva::SelectWait;
using tolva_test::Bytes;
using State = LinkEngine::State;
using Kind = LinkAction::Kind;

namespace {

// Seconds, all different, so that a script tells the timers apart.
constexpr int32_t kT5 = 1, kT6 = 2, kT7 = 5, kT8 = 3;

LinkConfig Config(bool active) {
    LinkConfig c;
    c.active = active;
    c.t5 = kT5;
    c.t6 = kT6;
    c.t7 = kT7;
    c.t8 = kT8;
    return c;
}

Bytes Control(SType type, uint32_t systemBytes = 1, uint8_t byte3 = 0) {
    return BuildFrame(ControlHeader(type, systemBytes, byte3));
}
Bytes Data(uint32_t systemBytes = 9) {
    return BuildFrame(DataHeader(1, 6, 11, 1, systemBytes), Bytes{0x41, 0x02, 'o', 'k'});
}

const char* TimerName(LinkTimer t) {
    static const char* const names[] = {"T5", "T6", "T7", "T8"};
    return names[static_cast<size_t>(t)];
}

// What one step answered, as text: "T7+" armed, "T7-" cancelled,
// "send:Select.rsp" written, "got:Select.req" logged as received, "data"
// handed on, a record by its code, "log", "close" (both ways) or
// "close(send)", "lost"; "refused" when the input was not taken.
std::string Describe(const LinkOutput& out) {
    std::string text;
    for (const LinkAction& a : out.actions) {
        if (!text.empty())
            text += ' ';
        switch (a.kind) {
            case Kind::kArm:
                text += std::string(TimerName(a.timer)) + "+";
                break;
            case Kind::kCancel:
                text += std::string(TimerName(a.timer)) + "-";
                break;
            case Kind::kSend:
                text += "send:" + std::string(a.label).substr(5);
                break;
            case Kind::kDump:
                text += "got:" + std::string(a.label).substr(8);
                break;
            case Kind::kData:
                text += "data";
                break;
            case Kind::kNotice:
                text += std::to_string(a.code);
                break;
            case Kind::kLog:
                text += "log";
                break;
            case Kind::kClose:
                text += a.how == CloseHow::kSend ? "close(send)" : "close";
                break;
            case Kind::kLinkLost:
                text += "lost";
                break;
        }
    }
    return text;
}

struct Step {
    enum Kind { kInput, kBytes, kWait, kFire } kind;
    LinkInput input = LinkInput::kConnected;
    Bytes bytes;
    uint32_t ms = 0;
    LinkTimer timer = LinkTimer::kT5;
};
Step Do(LinkInput input) {
    return {Step::kInput, input, {}, 0, LinkTimer::kT5};
}
Step In(Bytes bytes) {
    return {Step::kBytes, LinkInput::kReceived, std::move(bytes), 0, LinkTimer::kT5};
}
// The clock moves on; every timer due acts (deadlines as values).
Step Wait(uint32_t ms) {
    return {Step::kWait, LinkInput::kReceived, {}, ms, LinkTimer::kT5};
}
// The driver's timer for `timer` goes off, whatever the clock says.
Step Fire(LinkTimer timer) {
    return {Step::kFire, LinkInput::kReceived, {}, 0, timer};
}
Bytes Cut(const Bytes& b, size_t from, size_t to) {
    return Bytes(b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(to));
}

struct Harness {
    explicit Harness(bool active, uint32_t start = 5000) : engine(Config(active)), now(start) {}

    std::string Run(const Step& step) {
        LinkOutput out;
        bool taken = true;
        switch (step.kind) {
            case Step::kInput:
                taken = engine.Step(step.input, now, &out);
                break;
            case Step::kBytes:
                engine.Receive(step.bytes, now, &out);
                break;
            case Step::kWait:
                now += step.ms;
                engine.Expire(now, &out);
                break;
            case Step::kFire:
                engine.Step(Expiry(step.timer), now, &out);
                break;
        }
        last = std::move(out);
        return taken ? Describe(last) : "refused";
    }

    LinkEngine engine;
    uint32_t now;
    LinkOutput last;
};

struct Script {
    const char* name;
    bool active;
    std::vector<Step> steps;
    const char* story;  // each step's answer, joined by " | "
    State end;
};

void RunScript(const Script& s) {
    SCOPED_TRACE(s.name);
    Harness h(s.active);
    std::string story;
    for (size_t i = 0; i < s.steps.size(); ++i)
        story += (i == 0 ? "" : " | ") + h.Run(s.steps[i]);
    EXPECT_EQ(story, s.story);
    EXPECT_EQ(static_cast<int>(h.engine.GetState()), static_cast<int>(s.end));
}

const Bytes kSelectReq1 = Control(kSelectReq, 1);
const Bytes kSeparate = Control(kSeparateReq, 5);
const Bytes kPartial = Cut(Data(), 0, 5);

const std::vector<Script>& PassiveScripts() {
    static const std::vector<Script> scripts = {
        {"a client selects",
         false,
         {Do(LinkInput::kAccepted), In(kSelectReq1)},
         "T7+ | got:Select.req T7- send:Select.rsp 10",
         State::kSelected},
        {"nothing is read without a client",
         false,
         {In(kSelectReq1), In(Data())},
         " | ",
         State::kNotConnected},
        {"a second client is turned away whatever the first one's state",
         false,
         {Do(LinkInput::kAccepted), Do(LinkInput::kAccepted), In(kSelectReq1),
          Do(LinkInput::kAccepted), In(kSeparate), Do(LinkInput::kAccepted)},
         "T7+ | refused | got:Select.req T7- send:Select.rsp 10 | refused | got:Separate.req T7+ | "
         "refused",
         State::kNotSelected},
        {"no Select.req within T7: the client goes, the next gets its own T7",
         false,
         {Do(LinkInput::kAccepted), Wait(kT7 * 1000 - 1), Wait(1), Do(LinkInput::kAccepted)},
         "T7+ |  | close 4 lost | T7+",
         State::kSelecting},
        {"Select.req while selected is answered again",
         false,
         {Do(LinkInput::kAccepted), In(kSelectReq1), In(Control(kSelectReq, 2))},
         "T7+ | got:Select.req T7- send:Select.rsp 10 | got:Select.req send:Select.rsp 10",
         State::kSelected},
        {"the peer's Separate.req deselects and T7 runs again",
         false,
         {Do(LinkInput::kAccepted), In(kSelectReq1), In(kSeparate), Wait(kT7 * 1000)},
         "T7+ | got:Select.req T7- send:Select.rsp 10 | got:Separate.req T7+ | close 4 lost",
         State::kNotConnected},
        {"a Select.req after the peer's Separate.req selects again",
         false,
         {Do(LinkInput::kAccepted), In(kSelectReq1), In(kSeparate), In(kSelectReq1)},
         "T7+ | got:Select.req T7- send:Select.rsp 10 | got:Separate.req T7+ | got:Select.req "
         "T7- send:Select.rsp 10",
         State::kSelected},
        {"the peer's link test is answered, before selection too",
         false,
         {Do(LinkInput::kAccepted), In(Control(kLinktestReq, 3)), In(kSelectReq1),
          In(Control(kLinktestReq, 4))},
         "T7+ | got:Linktest.req 8 send:Linktest.rsp 12 | got:Select.req T7- send:Select.rsp 10 "
         "| got:Linktest.req 8 send:Linktest.rsp 12",
         State::kSelected},
        {"a link test asked for: one at a time, ended by its answer",
         false,
         {Do(LinkInput::kAccepted), Do(LinkInput::kLinkTestDue), In(kSelectReq1),
          Do(LinkInput::kLinkTestDue), Do(LinkInput::kLinkTestDue), In(Control(kLinktestRsp, 77)),
          Do(LinkInput::kLinkTestDue)},
         "T7+ | refused | got:Select.req T7- send:Select.rsp 10 | T6+ send:Linktest.req 13 | "
         "refused | got:Linktest.rsp T6- 9 | T6+ send:Linktest.req 13",
         State::kSelected},
        {"an unanswered link test closes the client after T6",
         false,
         {Do(LinkInput::kAccepted), In(kSelectReq1), Do(LinkInput::kLinkTestDue), Wait(kT6 * 1000)},
         "T7+ | got:Select.req T7- send:Select.rsp 10 | T6+ send:Linktest.req 13 | close lost log",
         State::kNotConnected},
        {"T8 restarts with every piece of a frame (a body not begun too) and ends with it",
         false,
         {Do(LinkInput::kAccepted), In(kSelectReq1), In(Cut(Data(), 0, 3)), Wait(kT8 * 1000 - 1),
          In(Cut(Data(), 3, 14)), Wait(kT8 * 1000 - 1), In(Cut(Data(), 14, 16)),
          Wait(kT8 * 1000 - 1), In(Cut(Data(), 16, 18))},
         "T7+ | got:Select.req T7- send:Select.rsp 10 | T8+ |  | T8+ |  | T8+ |  | T8- got:Data "
         "Message data",
         State::kSelected},
        {"a frame that stalls while selected: T8, the loss, and T7 for a Select.req",
         false,
         {Do(LinkInput::kAccepted), In(kSelectReq1), In(kPartial), Wait(kT8 * 1000)},
         "T7+ | got:Select.req T7- send:Select.rsp 10 | T8+ | T7+ 5 lost",
         State::kNotSelected},
        {"a frame that stalls while not selected: only the record",
         false,
         {Do(LinkInput::kAccepted), In(kSelectReq1), In(kSeparate), In(kPartial), Wait(kT8 * 1000)},
         "T7+ | got:Select.req T7- send:Select.rsp 10 | got:Separate.req T7+ | T8+ | 5",
         State::kNotSelected},
        {"the peer closes",
         false,
         {Do(LinkInput::kAccepted), Do(LinkInput::kPeerClosed)},
         "T7+ | T7- close(send) log lost",
         State::kNotConnected},
        {"a new client is taken and selects after every way the last one went",
         false,
         {Do(LinkInput::kAccepted), In(kSelectReq1), Do(LinkInput::kPeerClosed),
          Do(LinkInput::kAccepted), In(kSelectReq1), Do(LinkInput::kLinkTestDue), Wait(kT6 * 1000),
          Do(LinkInput::kAccepted), Do(LinkInput::kWriteStalled), Do(LinkInput::kAccepted),
          In(kSelectReq1)},
         "T7+ | got:Select.req T7- send:Select.rsp 10 | close(send) log lost | T7+ | "
         "got:Select.req T7- send:Select.rsp 10 | T6+ send:Linktest.req 13 | close lost log | T7+ "
         "| log T7- close lost | T7+ | got:Select.req T7- send:Select.rsp 10",
         State::kSelected},
        {"the peer closes after this side's Separate.req: no loss",
         false,
         {Do(LinkInput::kAccepted), Do(LinkInput::kSeparate), In(kSelectReq1),
          Do(LinkInput::kSeparate), Do(LinkInput::kPeerClosed)},
         "T7+ | refused | got:Select.req T7- send:Select.rsp 10 | send:Separate.req | close(send)",
         State::kNotConnected},
        {"a read that fails: the frame goes, the link is lost, the state stays",
         false,
         {Do(LinkInput::kAccepted), In(kSelectReq1), In(kPartial), Do(LinkInput::kReadFailed),
          In(Data())},
         "T7+ | got:Select.req T7- send:Select.rsp 10 | T8+ | T8- log lost | got:Data Message "
         "data",
         State::kSelected},
        {"a read that fails after this side's Separate.req: no loss",
         false,
         {Do(LinkInput::kAccepted), In(kSelectReq1), Do(LinkInput::kSeparate),
          Do(LinkInput::kReadFailed)},
         "T7+ | got:Select.req T7- send:Select.rsp 10 | send:Separate.req | log",
         State::kSelected},
        {"a message length beyond the maximum drops the link",
         false,
         {Do(LinkInput::kAccepted),
          In(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 1, 1, 0, 0, 0, 0, 0, 1})},
         "T7+ | log T7- close lost",
         State::kNotConnected},
        {"nothing written for T8 drops the link",
         false,
         {Do(LinkInput::kAccepted), In(kSelectReq1), Do(LinkInput::kLinkTestDue),
          Do(LinkInput::kWriteStalled)},
         "T7+ | got:Select.req T7- send:Select.rsp 10 | T6+ send:Linktest.req 13 | log T6- close "
         "lost",
         State::kNotConnected},
        {"control messages it does not serve change nothing",
         false,
         {Do(LinkInput::kAccepted), In(kSelectReq1), In(Control(kDeselectReq)),
          In(Control(kDeselectRsp)), In(Control(kRejectReq)), In(Control(SType{8})),
          In(Control(SType{10})), In(Control(SType{255})), In(Control(kSelectRsp))},
         "T7+ | got:Select.req T7- send:Select.rsp 10 |  |  |  |  |  |  | got:Select.rsp",
         State::kSelected},
        {"the run ends: every armed timer is cancelled",
         false,
         {Do(LinkInput::kAccepted), In(kSelectReq1), Do(LinkInput::kLinkTestDue), In(kPartial),
          Do(LinkInput::kStopped), Do(LinkInput::kLinkTestDue)},
         "T7+ | got:Select.req T7- send:Select.rsp 10 | T6+ send:Linktest.req 13 | T8+ | T6- T8- | "
         "refused",
         State::kNotConnected},
    };
    return scripts;
}

const std::vector<Script>& ActiveScripts() {
    const Bytes selected = Control(kSelectRsp, 1, 0);
    static const std::vector<Script> scripts = {
        {"connect and select",
         true,
         {Do(LinkInput::kConnected), In(selected)},
         "send:Select.req T6+ | got:Select.rsp T6- 11",
         State::kSelected},
        {"the connect fails", true, {Do(LinkInput::kConnectFailed)}, "lost", State::kNotConnected},
        {"the active side only logs a Select.req",
         true,
         {Do(LinkInput::kConnected), In(selected), In(kSelectReq1)},
         "send:Select.req T6+ | got:Select.rsp T6- 11 | got:Select.req",
         State::kSelected},
        {"the select is refused: T5 runs, and T6 still ends the wait",
         true,
         {Do(LinkInput::kConnected), In(Control(kSelectRsp, 1, 1)), Wait(kT5 * 1000),
          Wait((kT6 - kT5) * 1000)},
         "send:Select.req T6+ | got:Select.rsp T5+ lost | 2 | lost log",
         State::kNotSelected},
        {"no Select.rsp within T6",
         true,
         {Do(LinkInput::kConnected), Wait(kT6 * 1000)},
         "send:Select.req T6+ | lost log",
         State::kSelecting},
        {"a frame that stalls while selecting: T8, the loss, and T5",
         true,
         {Do(LinkInput::kConnected), In(kPartial), Fire(LinkTimer::kT8)},
         "send:Select.req T6+ | T8+ | T5+ 5 lost",
         State::kNotSelected},
        {"a frame that stalls while selected: T8 and the loss",
         true,
         {Do(LinkInput::kConnected), In(selected), In(kPartial), Wait(kT8 * 1000)},
         "send:Select.req T6+ | got:Select.rsp T6- 11 | T8+ | 5 lost",
         State::kNotSelected},
        {"the peer's Separate.req deselects, with no T7",
         true,
         {Do(LinkInput::kConnected), In(selected), In(kSeparate)},
         "send:Select.req T6+ | got:Select.rsp T6- 11 | got:Separate.req",
         State::kNotSelected},
        {"the peer closes",
         true,
         {Do(LinkInput::kConnected), In(selected), Do(LinkInput::kPeerClosed)},
         "send:Select.req T6+ | got:Select.rsp T6- 11 | log log lost",
         State::kNotConnected},
        {"the peer closes after this side's Separate.req",
         true,
         {Do(LinkInput::kConnected), In(selected), Do(LinkInput::kSeparate),
          Do(LinkInput::kPeerClosed)},
         "send:Select.req T6+ | got:Select.rsp T6- 11 | send:Separate.req | log log",
         State::kNotConnected},
        {"a link test answered, then one unanswered",
         true,
         {Do(LinkInput::kConnected), In(selected), Do(LinkInput::kLinkTestDue),
          In(Control(kLinktestRsp, 3)), Do(LinkInput::kLinkTestDue), Wait(kT6 * 1000)},
         "send:Select.req T6+ | got:Select.rsp T6- 11 | T6+ send:Linktest.req 13 | "
         "got:Linktest.rsp "
         "T6- 9 | T6+ send:Linktest.req 13 | lost log",
         State::kSelected},
    };
    return scripts;
}

}  // namespace

TEST(HsmsLinkEngine, PassiveScripts) {
    for (const Script& s : PassiveScripts())
        RunScript(s);
}

TEST(HsmsLinkEngine, ActiveScripts) {
    for (const Script& s : ActiveScripts())
        RunScript(s);
}

TEST(HsmsLinkEngine, ControlFramesAnswerWithTheRequestsSystemBytes) {
    Harness h(false);
    h.Run(Do(LinkInput::kAccepted));
    h.Run(In(Control(kSelectReq, 0xA1B2C3D4)));
    ASSERT_EQ(Describe(h.last), "got:Select.req T7- send:Select.rsp 10");
    const LinkAction& rsp = h.last.actions[2];
    EXPECT_EQ(rsp.header, ControlHeader(kSelectRsp, 0xA1B2C3D4, 0));  // status 0
    EXPECT_FALSE(rsp.request);
    EXPECT_EQ(tolva_test::Hex(h.last.actions[0].raw), "FF FF 00 00 00 01 A1 B2 C3 D4");

    h.Run(In(Control(kLinktestReq, 0x10)));
    ASSERT_EQ(Describe(h.last), "got:Linktest.req 8 send:Linktest.rsp 12");
    EXPECT_EQ(h.last.actions[2].header, ControlHeader(kLinktestRsp, 0x10));

    // Requests take their system bytes from the connection's counter.
    h.Run(Do(LinkInput::kLinkTestDue));
    EXPECT_EQ(h.last.actions[1].header.sType, kLinktestReq);
    EXPECT_TRUE(h.last.actions[1].request);
    h.Run(Do(LinkInput::kSeparate));
    EXPECT_EQ(h.last.actions[0].header.sType, kSeparateReq);
    EXPECT_TRUE(h.last.actions[0].request);
    EXPECT_TRUE(h.engine.Separating());
    Harness a(true);
    a.Run(Do(LinkInput::kConnected));
    EXPECT_EQ(a.last.actions[0].header.sType, kSelectReq);
    EXPECT_TRUE(a.last.actions[0].request);
}

TEST(HsmsLinkEngine, DataMessagesAreHandedOnWholeInAnyGrouping) {
    const Bytes frame = Data(0x0102);
    for (size_t piece : {frame.size(), size_t{1}, size_t{7}}) {
        SCOPED_TRACE(piece);
        Harness h(false);
        h.Run(Do(LinkInput::kAccepted));
        LinkOutput out;
        for (size_t at = 0; at < frame.size(); at += piece) {
            const size_t end = std::min(frame.size(), at + piece);
            h.engine.Receive(Cut(frame, at, end), h.now, &out);
        }
        // Two frames in one read.
        Bytes two = Control(kLinktestReq, 3);
        two.insert(two.end(), frame.begin(), frame.end());
        h.engine.Receive(two, h.now, &out);
        std::vector<const LinkAction*> data;
        for (const LinkAction& a : out.actions) {
            if (a.kind == Kind::kData)
                data.push_back(&a);
        }
        ASSERT_EQ(data.size(), 2u);
        for (const LinkAction* a : data) {
            EXPECT_EQ(tolva_test::Hex(a->frame.header), "00 01 86 0B 00 00 00 00 01 02");
            EXPECT_EQ(a->frame.body, (Bytes{0x41, 0x02, 'o', 'k'}));
            EXPECT_EQ(a->frame.head.header.systemBytes, 0x0102u);
        }
    }
}

// The texts are those the log and the records have always carried.
TEST(HsmsLinkEngine, RecordsAndLogLinesCarryTheirTexts) {
    struct Case {
        bool active;
        std::vector<Step> steps;
        std::vector<std::string> texts;  // of records (code:text, + when logged) and log lines
    } cases[] = {
        {true,
         {Do(LinkInput::kConnected), In(Control(kSelectRsp, 1, 1)), Wait(kT5 * 1000)},
         {"2:T5 Timeout.+"}},
        {true, {Do(LinkInput::kConnected), Wait(kT6 * 1000)}, {"T6 Timeout."}},
        {false, {Do(LinkInput::kAccepted), Wait(kT7 * 1000)}, {"4:T7 Timeout.+"}},
        {false, {Do(LinkInput::kAccepted), In(kPartial), Wait(kT8 * 1000)}, {"5:T8 Timeout.+"}},
        {false, {Do(LinkInput::kAccepted), In(kSelectReq1)}, {"10:Client Connected."}},
        {true,
         {Do(LinkInput::kConnected), In(Control(kSelectRsp))},
         {"11:Connection Successful!."}},
        {false,
         {Do(LinkInput::kAccepted), In(Control(kLinktestReq))},
         {"8:Receive Linktest.req.", "12:Send Linktest.rsp."}},
        {false,
         {Do(LinkInput::kAccepted), In(kSelectReq1), Do(LinkInput::kLinkTestDue)},
         {"13:Send Linktest.req."}},
        {false, {Do(LinkInput::kAccepted), In(Control(kLinktestRsp))}, {"9:Receive Linktest.rsp."}},
        {true,
         {Do(LinkInput::kConnected), Do(LinkInput::kPeerClosed)},
         {"Remote Server Disconnected!", "HSMS Communication Disconnected!"}},
        {false,
         {Do(LinkInput::kAccepted), Do(LinkInput::kPeerClosed)},
         {"Remote Client Disconnected!"}},
        {false,
         {Do(LinkInput::kAccepted), Do(LinkInput::kReadFailed)},
         {"Logic error when receiving message!\nReset state machine!"}},
        {false,
         {Do(LinkInput::kAccepted), Do(LinkInput::kWriteStalled)},
         {"Nothing could be written for 3 s. Link dropped!"}},
        {false,
         {Do(LinkInput::kAccepted), In(Bytes{0x04, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 1})},
         {"Message length 67108865 exceeds the maximum of 67108864. Link dropped!"}},
    };
    for (const Case& c : cases) {
        Harness h(c.active);
        for (const Step& step : c.steps)
            h.Run(step);
        std::vector<std::string> texts;
        for (const LinkAction& a : h.last.actions) {
            if (a.kind == Kind::kNotice)
                texts.push_back(std::to_string(a.code) + ":" + a.text + (a.log ? "+" : ""));
            else if (a.kind == Kind::kLog)
                texts.push_back(a.line);
        }
        EXPECT_EQ(texts, c.texts) << Describe(h.last);
    }
}

TEST(HsmsLinkEngine, LinkStateAndSelectWaitAsTheDriverReportsThem) {
    struct Case {
        bool active;
        std::vector<Step> steps;
        LinkState link;
        SelectWait wait;
    } cases[] = {
        {false, {}, LinkState::NotSelected, SelectWait::None},
        {false, {Do(LinkInput::kAccepted)}, LinkState::Connected, SelectWait::SelectReq},
        {false, {Do(LinkInput::kAccepted), In(kSelectReq1)}, LinkState::Selected, SelectWait::None},
        {false,
         {Do(LinkInput::kAccepted), In(kSelectReq1), In(kSeparate)},
         LinkState::NotSelected,
         SelectWait::SelectReq},
        {true, {Do(LinkInput::kConnected)}, LinkState::Connected, SelectWait::SelectRsp},
        {true,
         {Do(LinkInput::kConnected), In(Control(kSelectRsp))},
         LinkState::Selected,
         SelectWait::None},
    };
    for (const Case& c : cases) {
        Harness h(c.active);
        for (const Step& step : c.steps)
            h.Run(step);
        EXPECT_EQ(h.engine.GetLinkState(), c.link);
        EXPECT_EQ(h.engine.GetSelectWait(), c.wait);
    }
}

TEST(HsmsLinkEngine, AnExpiryOfATimerNoLongerArmedDoesNothing) {
    Harness h(false);
    h.Run(Do(LinkInput::kAccepted));
    h.Run(In(kSelectReq1));
    // T7 cancelled by the selection, T6 by the answer, T8 by the whole frame.
    h.Run(Do(LinkInput::kLinkTestDue));
    h.Run(In(Control(kLinktestRsp)));
    h.Run(In(kPartial));
    h.Run(In(Cut(Data(), 5, 18)));
    for (LinkTimer t : {LinkTimer::kT5, LinkTimer::kT6, LinkTimer::kT7, LinkTimer::kT8})
        EXPECT_EQ(h.Run(Fire(t)), "") << TimerName(t);
    EXPECT_EQ(h.engine.GetState(), State::kSelected);
    // A timer fires once.
    h.Run(In(kPartial));
    EXPECT_EQ(h.Run(Fire(LinkTimer::kT8)), "T7+ 5 lost");
    EXPECT_EQ(h.Run(Fire(LinkTimer::kT8)), "");
}

TEST(HsmsLinkEngine, ATimerOfZeroSecondsNeverRuns) {
    LinkConfig config = Config(false);
    config.t6 = 0;
    config.t7 = 0;
    LinkEngine engine(config);
    LinkOutput out;
    EXPECT_TRUE(engine.Step(LinkInput::kAccepted, 0, &out));
    engine.Receive(kSelectReq1, 0, &out);
    // Without T6 a link test never stays open: the next may go at once.
    EXPECT_TRUE(engine.Step(LinkInput::kLinkTestDue, 0, &out));
    EXPECT_TRUE(engine.Step(LinkInput::kLinkTestDue, 0, &out));
    EXPECT_EQ(Describe(out),
              "got:Select.req send:Select.rsp 10 send:Linktest.req 13 send:Linktest.req 13");
    EXPECT_EQ(engine.WaitTime(0), LinkEngine::kNoDeadline);
}

TEST(HsmsLinkEngine, DeadlinesAreValuesTheDriverCanWaitOn) {
    Harness h(true, 0xFFFFFFFFu - 500);  // the tick count wraps during the script
    EXPECT_EQ(h.engine.WaitTime(h.now), LinkEngine::kNoDeadline);
    h.Run(Do(LinkInput::kConnected));
    EXPECT_EQ(h.engine.Deadline(LinkTimer::kT6), h.now + kT6 * 1000);
    EXPECT_FALSE(h.engine.Deadline(LinkTimer::kT5).has_value());
    EXPECT_EQ(h.engine.WaitTime(h.now), static_cast<uint32_t>(kT6 * 1000));
    h.Run(In(Control(kSelectRsp, 1, 1)));  // refused: T5 beside T6
    EXPECT_EQ(h.engine.WaitTime(h.now + 400), static_cast<uint32_t>(kT5 * 1000 - 400));
    EXPECT_EQ(h.engine.WaitTime(h.now + 5000), 0u);
    // Both due at once: the earlier deadline acts first.
    EXPECT_EQ(h.Run(Wait(kT6 * 1000 + 10)), "2 lost log");
    EXPECT_EQ(h.engine.WaitTime(h.now), LinkEngine::kNoDeadline);
}

// The longest timers (about 49 days) expire neither early nor never.
TEST(HsmsLinkEngine, TheLongestTimersKeepTheirTime) {
    LinkConfig config = Config(false);
    config.t7 = 0x7FFFFFFF;  // saturates at 2^32 - 1 ms
    LinkEngine engine(config);
    LinkOutput out;
    engine.Step(LinkInput::kAccepted, 100, &out);
    EXPECT_EQ(out.actions[0].ms, 0xFFFFFFFFu);
    engine.Expire(100 + 0x7FFFFFFFu, &out);
    engine.Expire(98, &out);  // 2^32 - 2 ms later
    EXPECT_EQ(Describe(out), "T7+");
    engine.Expire(100 + 0xFFFFFFFFu, &out);
    EXPECT_EQ(Describe(out), "T7+ close 4 lost");
}
