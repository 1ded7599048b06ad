// Separation, restart, the registry, flow control and fairness of the driver.
#include <gtest/gtest.h>
#include <tolva/platform/file.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/hsms/factory.h"
#include "core/secs2/item_node.h"
#include "hsms_fixture.h"

using namespace tolva_test;

namespace {

// Null records never match a code.
bool IsCode(const Record& r, uint16_t code) {
    return !r.null && r.code == code;
}

// Starts the driver before the peer connects, sends Select.req with system bytes 1, and reads the
// Select.rsp. It then waits for the connected event, so callers begin from a selected link.
void SelectWithPeer(Driver& driver, std::unique_ptr<RawPeer>& peer, uint16_t port) {
    ASSERT_EQ(HSMS_SS_StartObject(driver.id), 1);
    peer = RawPeer::Connect(port);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->Write(ControlFrame(Tolva::Hsms::kSelectReq, 1)));
    ASSERT_TRUE(peer->ReadFrame());
    ASSERT_TRUE(driver.recorder.WaitCode(HSMS_EVENT_CLIENT_CONNECTED));
}

}  // namespace

// After the peer's Separate.req the link falls back to NotSelected while the socket stays open.
// Sending then returns 0, and no link-lost notice is counted.
TEST(HsmsLifecycle, SeparateFromThePeerDeselectsWithoutLosingTheLink) {
    const uint16_t port = FreePort();
    Driver driver(0, port);
    std::unique_ptr<RawPeer> peer;
    SelectWithPeer(driver, peer, port);
    ASSERT_TRUE(peer->Write(ControlFrame(Tolva::Hsms::kSeparateReq, 5)));
    ASSERT_TRUE(
        WaitUntil([&] { return Inspect(driver.id).linkState == Tolva::LinkState::NotSelected; }));
    EXPECT_EQ(HSMS_SS_SendRawMessage(driver.id, 1, 1, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(Inspect(driver.id).linkLostNotices, 0u);
}

// The closer thread reads the first frame the driver writes once Stop begins and records its
// session type. It then closes at once, so the close overlaps Stop's wait. Stop must still return
// 1 with no link-lost notice and no null record.
TEST(HsmsLifecycle, OwnSeparateIsSentOnStopAndThePeersCloseIsNotALoss) {
    const uint16_t port = FreePort();
    Driver driver(0, port);
    std::unique_ptr<RawPeer> peer;
    SelectWithPeer(driver, peer, port);
    // The peer closes as soon as it reads the Separate.req, while Stop still waits.
    Tolva::Platform::Thread closer;
    std::atomic<uint8_t> seen{0};
    closer.Start([&] {
        if (auto frame = peer->ReadFrame())
            seen = frame->first.header.sType;
        peer->Close();
    });
    EXPECT_EQ(HSMS_SS_StopObject(driver.id), 1);
    closer.Join();
    EXPECT_EQ(seen, Tolva::Hsms::kSeparateReq);
    EXPECT_EQ(Inspect(driver.id).linkLostNotices, 0u);
    EXPECT_EQ(driver.recorder.Count([](const Record& r) { return r.null; }), 0u);
}

// A queue count of 0 only shows the message was taken off the queue. With no send event recorded,
// the write of the 32 MiB body is still blocked because the peer never reads. Stop runs on its own
// thread and must finish within 5000 ms.
TEST(HsmsLifecycle, APeerThatStopsReadingCannotHoldTheStopUp) {
    const uint16_t port = FreePort();
    Driver driver(0, port);
    std::unique_ptr<RawPeer> peer;
    SelectWithPeer(driver, peer, port);
    // Far more than the socket buffers take: the receive thread sits in the write.
    std::vector<uint8_t> body(32 << 20, 0x5A);
    ASSERT_EQ(HSMS_SS_SendRawMessage(driver.id, 6, 11, 0, body.data(), body.size(), 0), 1);
    ASSERT_TRUE(WaitUntil([&] { return Inspect(driver.id).queuedMessages == 0; }));
    EXPECT_EQ(driver.recorder.CountCode(HSMS_EVENT_SEND_MSG), 0u);  // still writing
    Tolva::Platform::Thread stopper;
    std::atomic<long> stopped{-1};
    stopper.Start([&] { stopped = HSMS_SS_StopObject(driver.id); });
    const bool in_time = stopper.Join(5000);
    peer->Close();  // lets a stop that did hang go on, so the test ends either way
    stopper.Join();
    EXPECT_TRUE(in_time);
    EXPECT_EQ(stopped, 1);
}

// Two rounds check that a stopped pair can start again. Each wait starts from the recorder size at
// the round's start, so events from the earlier round do not satisfy it. The active side sends
// S1F13 W and the passive side must receive it.
TEST(HsmsLifecycle, StopAndStartAgain) {
    const uint16_t port = FreePort();
    Driver passive(0, port), active(1, port);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const size_t from_p = passive.recorder.Size(), from_a = active.recorder.Size();
        ASSERT_EQ(HSMS_SS_StartObject(passive.id), 1);
        ASSERT_EQ(HSMS_SS_StartObject(active.id), 1);
        EXPECT_EQ(HSMS_SS_StartObject(active.id), 0);  // already running
        ASSERT_TRUE(active.recorder.WaitFor(
            [](const Record& r) { return IsCode(r, HSMS_EVENT_CONNECTION_SUCCESSFUL); }, 10000,
            from_a));
        ASSERT_TRUE(passive.recorder.WaitFor(
            [](const Record& r) { return IsCode(r, HSMS_EVENT_CLIENT_CONNECTED); }, 10000, from_p));
        EXPECT_EQ(HSMS_SS_SendRawMessage(active.id, 1, 13, 1, nullptr, 0, 0), 1);
        ASSERT_TRUE(passive.recorder.WaitFor(
            [](const Record& r) { return IsCode(r, HSMS_EVENT_RECV_MSG) && r.function == 13; },
            10000, from_p));
        EXPECT_EQ(HSMS_SS_StopObject(active.id), 1);
        EXPECT_EQ(HSMS_SS_StopObject(passive.id), 1);
        // The passive side may have seen the separation and the close as a loss,
        // which stops it once more from its notification thread: harmless.
    }
}

// Identifiers are handed out consecutively. Deleting one twice returns 0 the second time, and a
// freed identifier is given out again before any new one. The final create returning 1 holds only
// when no other object is alive in the process.
TEST(HsmsRegistry, IdentifiersAreReusedSmallestFirst) {
    const long a = HSMS_SS_CreateObject(), b = HSMS_SS_CreateObject(), c = HSMS_SS_CreateObject();
    ASSERT_GT(a, 0);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, a + 2);
    EXPECT_EQ(HSMS_SS_DeleteObject(b), 1);
    EXPECT_EQ(HSMS_SS_DeleteObject(b), 0);
    EXPECT_EQ(HSMS_SS_CreateObject(), b);
    const long d = HSMS_SS_CreateObject();
    EXPECT_EQ(d, c + 1);
    for (long id : {a, b, c, d})
        EXPECT_EQ(HSMS_SS_DeleteObject(id), 1);
    // Every identifier free again: the smallest comes back first.
    EXPECT_EQ(HSMS_SS_CreateObject(), 1);
    EXPECT_EQ(HSMS_SS_DeleteObject(1), 1);
}

// Identifier 0 and an identifier never created behave alike: calls return 0, except SetDeviceID,
// which returns the given 17, and FreeReceivedData, which returns 1. GetSystemBytes leaves its
// output unwritten. Identifier 0 has no state to inspect.
TEST(HsmsRegistry, IdentifierZeroAndUnknownOnesMeetTheInvalidObject) {
    const long unknown = 999;
    for (long id : {0L, unknown}) {
        SCOPED_TRACE(id);
        HSMS_SETTINGS s = Settings(0, FreePort());
        HSMS_SS_InitialObject(id, &s);
        EXPECT_EQ(HSMS_SS_StartObject(id), 0);
        EXPECT_EQ(HSMS_SS_StopObject(id), 0);
        EXPECT_EQ(HSMS_SS_DeleteObject(id), 0);
        EXPECT_EQ(HSMS_SS_SetDeviceID(id, 17), 17);
        EXPECT_EQ(HSMS_SS_InstallHandler(id, nullptr), 0);
        EXPECT_EQ(HSMS_SS_InstallHandler2(id, nullptr), 0);
        EXPECT_EQ(HSMS_SS_SetLinkTestPeriod(id, 5), 0);
        EXPECT_EQ(HSMS_SS_SendLinkTestRequest(id), 0);
        EXPECT_EQ(HSMS_SS_SendRawMessage(id, 1, 1, 1, nullptr, 0, 0), 0);
        EXPECT_EQ(HSMS_SS_SendRawMessage2(id, 1, 1, 1, nullptr, 0, 0), 0u);
        EXPECT_EQ(HSMS_SS_SendDataMessage(id, 1, 1, 1, nullptr, 0), 0);
        uint32_t untouched = 0xABCD;
        HSMS_SS_GetSystemBytes(id, &untouched);
        EXPECT_EQ(untouched, 0xABCDu);
        EXPECT_EQ(HSMS_SS_FreeReceivedData(id, nullptr), 1);
    }
    EXPECT_FALSE(Tolva::Hsms::Testing::Inspect(0).has_value());
}

// Stopping an object that was never started still returns 1. A second factory throws an exception
// object by pointer, which the catch must delete. The first factory still creates objects
// afterwards.
TEST(HsmsRegistry, ObjectNeverStartedStopsWithOneAndASecondFactoryIsRefused) {
    Driver driver(0, FreePort());
    EXPECT_EQ(HSMS_SS_StopObject(driver.id), 1);
    bool refused = false;
    try {
        Tolva::CHSMSXFactory second;
    } catch (Tolva::CHSMSXFactoryException* e) {
        refused = true;
        delete e;
    }
    EXPECT_TRUE(refused);
    const long another = HSMS_SS_CreateObject();  // the first factory is untouched
    EXPECT_GT(another, 0);
    EXPECT_EQ(HSMS_SS_DeleteObject(another), 1);
}

// From a counter of 0xFFFFFFFF, the first primary takes that value and ignores its argument 5. The
// reply S1F2 carries its argument 1234 unchanged. The next primary takes 0 after the wrap, leaving
// 1 as the next value. Byte 2 is the stream with 0x80 for W: 0x81, 0x01 and then 127 | 0x80 =
// 0xFF.
TEST(HsmsSend, SystemBytesOfPrimariesAndRepliesAndCounterWrap) {
    const uint16_t port = FreePort();
    Driver driver(0, port);
    std::unique_ptr<RawPeer> peer;
    SelectWithPeer(driver, peer, port);
    HSMS_SS_SetSystemBytes(driver.id, 0xFFFFFFFFu);
    EXPECT_EQ(HSMS_SS_SendRawMessage2(driver.id, 1, 1, 1, nullptr, 0, 5), 0xFFFFFFFFu);
    EXPECT_EQ(HSMS_SS_SendRawMessage2(driver.id, 1, 2, 0, nullptr, 0, 1234), 1234u);
    EXPECT_EQ(HSMS_SS_SendRawMessage(driver.id, 127, 3, 1, nullptr, 0, 5), 1);
    uint32_t next = 0;
    HSMS_SS_GetSystemBytes(driver.id, &next);
    EXPECT_EQ(next, 1u);
    struct Expected {
        uint8_t byte2, byte3;
        uint32_t systemBytes;
    } expected[] = {{0x81, 1, 0xFFFFFFFFu}, {0x01, 2, 1234}, {0xFF, 3, 0}};
    for (const Expected& e : expected) {
        auto frame = peer->ReadFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->first.header.byte2, e.byte2);
        EXPECT_EQ(frame->first.header.byte3, e.byte3);
        EXPECT_EQ(frame->first.header.systemBytes, e.systemBytes);
    }
}

// A 100000-byte binary item and two U4 values inside a list must come out as one body. ParseItem
// must consume the whole body. The second send, a reply with no item, gives a header-only frame of
// length 10 carrying the system bytes 77 it was given.
TEST(HsmsSend, ItemTreesOfAnySizeAreEncodedWhole) {
    const uint16_t port = FreePort();
    Driver driver(0, port);
    std::unique_ptr<RawPeer> peer;
    SelectWithPeer(driver, peer, port);
    std::vector<uint8_t> bytes(100000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i);
    uint32_t words[2] = {7, 0x01020304};
    ITEM_NODE members[2] = {
        {BINARY_TYPE, static_cast<uint32_t>(bytes.size()), bytes.data(), nullptr},
        {UINT_4_TYPE, 2, words, nullptr}};
    ITEM_NODE root{LIST_TYPE, 2, nullptr, members};
    EXPECT_EQ(HSMS_SS_SendDataMessage(driver.id, 6, 11, 1, &root, 0), 1);
    EXPECT_EQ(HSMS_SS_SendDataMessage(driver.id, 1, 2, 0, nullptr, 77), 1);
    auto frame = peer->ReadFrame();
    ASSERT_TRUE(frame);
    ITEM_NODE parsed{};
    const std::vector<uint8_t>& body = frame->second;
    ASSERT_EQ(SECSII::ParseItem(&parsed, body.data(), body.data() + body.size()),
              body.data() + body.size());
    ASSERT_EQ(parsed.count, 2u);
    EXPECT_EQ(parsed.members[0].count, bytes.size());
    EXPECT_EQ(std::memcmp(parsed.members[0].data, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(std::memcmp(parsed.members[1].data, words, sizeof words), 0);
    SECSII::ReleaseItem(&parsed);
    auto empty = peer->ReadFrame();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->first.messageLength, 10u);
    EXPECT_EQ(empty->first.header.systemBytes, 77u);
}

// W is set on odd functions outside stream 9, so S2F1 is the only primary that opens a
// transaction. S9F7 and S6F12 go out as non-W.
TEST(HsmsFlowControl, StreamNineAndRepliesPassWhileATransactionIsOpen) {
    struct Case {
        const char* what;
        std::vector<std::pair<long, long>> queued;  // stream, function (W on primaries)
        std::vector<std::pair<long, long>> wire;    // order the peer reads them
    } cases[] = {
        {"stream 9 first", {{2, 1}, {9, 7}}, {{9, 7}, {2, 1}}},
        {"reply first", {{2, 1}, {6, 12}}, {{6, 12}, {2, 1}}},
    };
    // Each case gets its own port and driver, so no transaction carries over between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint16_t port = FreePort();
        Driver driver(0, port);
        HSMS_SS_EnableFlowControlFunc(driver.id, 1);
        std::unique_ptr<RawPeer> peer;
        SelectWithPeer(driver, peer, port);
        // Receiving S1F1 W opens a transaction; while its record is handled the
        // receive thread sends nothing, so both messages wait in the queue.
        driver.recorder.React([&](const Record& r) {
            if (r.code != HSMS_EVENT_RECV_MSG)
                return;
            EXPECT_EQ(Inspect(driver.id).openTransactions, 1);
            for (auto [s, f] : c.queued) {
                HSMS_SS_SendRawMessage(driver.id, s, f, (f & 1) && s != 9 ? 1 : 0, nullptr, 0, 1);
            }
        });
        ASSERT_TRUE(peer->Write(DataFrame(1, 1, 1, 100)));
        // The peer must read the stream-9 message or the reply before S2F1 W, even though S2F1 was
        // queued first.
        for (auto [s, f] : c.wire) {
            auto frame = peer->ReadFrame();
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->first.header.Stream(), s);
            EXPECT_EQ(frame->first.header.Function(), f);
        }
        // The primary with W that went last opened the transaction again.
        EXPECT_TRUE(WaitUntil([&] { return Inspect(driver.id).openTransactions == 1; }));
    }
}

// S1F1 W opens a transaction, and S1F3 W queued behind it stays unsent. The driver still answers
// the peer's Linktest.req. S1F3 leaves only after the peer's S1F2 arrives with S1F1's system
// bytes.
TEST(HsmsFlowControl, PrimaryWaitsForTheReplyThatClosesTheTransaction) {
    const uint16_t port = FreePort();
    Driver driver(0, port);
    HSMS_SS_EnableFlowControlFunc(driver.id, 1);
    std::unique_ptr<RawPeer> peer;
    SelectWithPeer(driver, peer, port);
    const uint32_t first = HSMS_SS_SendRawMessage2(driver.id, 1, 1, 1, nullptr, 0, 0);
    auto s1f1 = peer->ReadFrame();
    ASSERT_TRUE(s1f1);
    ASSERT_TRUE(WaitUntil([&] { return Inspect(driver.id).openTransactions == 1; }));
    HSMS_SS_SendRawMessage2(driver.id, 1, 3, 1, nullptr, 0, 0);
    // Held back while S1F1's transaction is open: the peer's next frame is
    // the answer to its own link test, not S1F3.
    ASSERT_TRUE(peer->Write(ControlFrame(Tolva::Hsms::kLinktestReq, 9)));
    auto next = peer->ReadFrame();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first.header.sType, Tolva::Hsms::kLinktestRsp);
    ASSERT_TRUE(peer->Write(DataFrame(1, 2, 0, first)));
    auto s1f3 = peer->ReadFrame();
    ASSERT_TRUE(s1f3);
    EXPECT_EQ(s1f3->first.header.Function(), 3);
}

// Each received primary is answered at once with function + 1 and the same system bytes.
TEST(HsmsFairness, RepliesFlowWhileThePeerStreamsPrimaries) {
    const uint16_t port = FreePort();
    Driver driver(0, port, Timers{}, true);
    driver.recorder.React([&](const Record& r) {
        if (r.code == HSMS_EVENT_RECV_MSG) {
            HSMS_SS_SendRawMessage2(driver.id, r.stream, r.function + 1, 0, nullptr, 0,
                                    r.systemBytes);
        }
    });
    std::unique_ptr<RawPeer> peer;
    SelectWithPeer(driver, peer, port);
    // A primary every millisecond keeps the receive thread from ever idling.
    constexpr uint32_t kPrimaries = 600;
    uint32_t replies_while_streaming = 0;
    for (uint32_t i = 0; i < kPrimaries; ++i) {
        ASSERT_TRUE(peer->Write(DataFrame(1, 1, 1, i)));
        // A reply here has no body, so at least 14 available bytes means at least one whole reply
        // frame is waiting.
        while (peer->socket().BytesAvailable() >= Tolva::Hsms::kFrameHeadBytes) {
            ASSERT_TRUE(peer->ReadFrame());
            ++replies_while_streaming;
        }
        Tolva::Platform::Sleep(1);
    }
    // Over half of the 600 replies must reach the peer before it stops sending, so replies are not
    // held until the primaries end.
    EXPECT_GT(replies_while_streaming, kPrimaries / 2);
    uint32_t total = replies_while_streaming;
    while (total < kPrimaries && peer->ReadFrame())
        ++total;
    EXPECT_EQ(total, kPrimaries);
}

// The drivers live in an inner scope so the log file is finished before it is read. Any file left
// by an earlier run is removed first so only this run's lines are searched.
TEST(HsmsLog, ALinkWritesItsCommunicationLog) {
    const uint16_t port = FreePort();
    const std::string dir = Tolva::Platform::ExecutableDirectory() + "/HSMS_Log";
    std::string name;
    {
        Driver passive(0, port), active(1, port, Timers{}, true, /*log=*/true);
        name = Inspect(active.id).logFileName;
        std::filesystem::remove(dir + "/" + name);
        ASSERT_EQ(HSMS_SS_StartObject(passive.id), 1);
        ASSERT_EQ(HSMS_SS_StartObject(active.id), 1);
        ASSERT_TRUE(active.recorder.WaitCode(HSMS_EVENT_CONNECTION_SUCCESSFUL));
        // A5 01 2A is a U1 item of one byte holding 42, which the log must show as SML text under
        // S1F1 W.
        uint8_t body[3] = {0xA5, 0x01, 0x2A};
        HSMS_SS_SendRawMessage2(active.id, 1, 1, 1, body, 3, 0);
        ASSERT_TRUE(passive.recorder.WaitCode(HSMS_EVENT_RECV_MSG));
        EXPECT_EQ(HSMS_SS_StopObject(active.id), 1);
    }
    std::ifstream in(dir + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    std::filesystem::remove(dir + "/" + name);
    for (const char* line : {" Tolva (HSMS Mode) Ver.2.3.5A Start...\n", " Send Select.req.\n",
                             " Receive Select.rsp.\n", " Send Data Message.\n", " Send S1F1(",
                             "S1F1 W\n<U1[1] 42>\n.\n", " Send Separate.req.\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // The log must begin with a line of 74 slashes: a reverse search from position 0 matches only
    // a prefix.
    EXPECT_EQ(log.rfind(std::string(74, '/') + "\n", 0), 0u);
}
