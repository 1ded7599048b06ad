// SF objects over real HSMS-SS sessions on 127.0.0.1: an equipment object
// (passive) and a host object (active), both loading the example file.
#include <gtest/gtest.h>
#include <tolva/platform/thread.h>
#include <tolva/platform/variant.h>
#include <tolva/sf.h>
#include <tolva/tolva.h>
#include <tolva/tolvax.h>
#include <tolva/tolvax/tolvax.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/session/session_fixture.h"
#include "formats_support.h"
#include "support/wait.h"

using namespace formats_test;
using tolva_test::Event;
using tolva_test::EventLog;
using tolva_test::FreePort;
using tolva_test::PumpUntil;
using tolva_test::SessionOptions;
using tolva_test::SessionSettings;

namespace {

// One SF object whose events go to its log; destroyed at the end.
class SfObject {
  public:
    SfObject(const TolvaSettings& settings, const std::string& file, bool windowMessages) {
        TolvaSettings s = settings;
        rc = SF_CreateObject(&handle, &s, file.c_str());
        EXPECT_EQ(rc, SF_OK);
        log.Attach(handle);
        if (!windowMessages)
            Tolva_DisableWndMsg(handle);
    }
    ~SfObject() { Destroy(); }
    SfObject(const SfObject&) = delete;
    SfObject& operator=(const SfObject&) = delete;

    long Destroy() {
        const long r = handle != 0 ? SF_DestoryObject(handle) : SF_NO_OBJECT;
        handle = 0;
        return r;
    }

    long rc = -1;
    long handle = 0;
    EventLog log;
};

TolvaSettings Equipment(uint16_t port, int32_t flowControl = 0) {
    SessionOptions o;
    o.connectMode = HSMS_PASSIVE_MODE;
    o.flowControl = flowControl;
    return SessionSettings(port, o);
}

TolvaSettings Host(uint16_t port) {
    SessionOptions o;
    o.connectMode = HSMS_ACTIVE_MODE;
    return SessionSettings(port, o);
}

// Starts both and waits until both see the link selected.
bool Connect(SfObject& equipment, SfObject& host, bool windowMessages) {
    EXPECT_EQ(Tolva_Start(equipment.handle), 1);
    EXPECT_EQ(Tolva_Start(host.handle), 1);
    auto connected = [&] {
        return equipment.log.Count(TOLVA_EVENT_CONNECTED) > 0 &&
               host.log.Count(TOLVA_EVENT_CONNECTED) > 0;
    };
    return windowMessages ? PumpUntil(connected) : tolva_test::WaitUntil(connected);
}

std::string Text(const char* tags, const char* tag) {
    const TagValue v = Value(tags, tag, 0);
    return std::string(v.bytes.begin(), v.bytes.end());
}

long SetTextTag(const char* tags, const char* tag, const std::string& text) {
    return SetText(tags, tag, 0, text);
}

bool IsMessage(const Event& e, long event, uint32_t stream, uint32_t function) {
    return e.event == event && e.stream == stream && e.function == function;
}

}  // namespace

// The first object of a process (none live) loads under number 000, the
// next under 001.
TEST(SfObjects, NickNamesAndCreation) {
    const uint16_t port = FreePort();
    SfObject first(Equipment(port), Example("equipment.sml"), false);
    SfObject second(Host(port), Example("equipment.sml"), false);
    Tolva::Platform::Variant names;
    EXPECT_EQ(X().GetMsgNames("FMTS_ID_000", &names), TolvaX::Success);
    EXPECT_EQ(X().GetTagNames("TAGS_ID_000", &names), TolvaX::Success);
    EXPECT_EQ(X().GetMsgNames("FMTS_ID_001", &names), TolvaX::Success);

    // With 000 gone and 001 alive, the count (1) names a live object: the
    // next free number is taken instead of failing.
    ASSERT_EQ(first.Destroy(), SF_OK);
    EXPECT_EQ(X().GetMsgNames("FMTS_ID_000", &names), TolvaX::NoSuchHandleIDforFmts);
    EXPECT_EQ(X().GetTagNames("TAGS_ID_000", &names), TolvaX::NoSuchHandleIDforTags);
    SfObject third(Host(FreePort()), Example("equipment.sml"), false);
    EXPECT_EQ(X().GetMsgNames("FMTS_ID_002", &names), TolvaX::Success);
    EXPECT_EQ(second.Destroy(), SF_OK);
    EXPECT_EQ(third.Destroy(), SF_OK);
    EXPECT_EQ(SF_DestoryObject(third.handle), SF_NO_OBJECT);
}

TEST(SfObjects, CreationFailures) {
    TolvaSettings s = Equipment(FreePort());
    const std::string file = Example("equipment.sml");
    long handle = 77;
    EXPECT_EQ(SF_CreateObject(nullptr, &s, file.c_str()), SF_NO_HANDLE_OUTPUT);
    EXPECT_EQ(SF_CreateObject(&handle, nullptr, file.c_str()), SF_NO_SETTINGS);
    EXPECT_EQ(SF_CreateObject(nullptr, nullptr, file.c_str()), SF_NO_SETTINGS);
    EXPECT_EQ(SF_CreateObjectEx(&handle, nullptr), SF_NO_SETTINGS);
    EXPECT_EQ(SF_CreateObject(&handle, &s, nullptr), SF_NO_SML_FILE);
    TolvaSettings noCallback = s;
    noCallback.pfnEventProc = nullptr;
    EXPECT_EQ(SF_CreateObject(&handle, &noCallback, file.c_str()), SF_NO_CALLBACK);
    EXPECT_EQ(SF_CreateObject(&handle, &s, Fixture("syntax_error.sml").c_str()), SF_FORMATS_FAILED);
    EXPECT_EQ(SF_CreateObject(&handle, &s, Fixture("missing.sml").c_str()), SF_FORMATS_FAILED);
    // Someone holds the tag nick name the object would get.
    ASSERT_EQ(X().NewTagClt("TAGS_ID_000", file.c_str()), TolvaX::Success);
    EXPECT_EQ(SF_CreateObject(&handle, &s, file.c_str()), SF_TAGS_FAILED);
    Tolva::Platform::Variant names;
    EXPECT_EQ(X().GetMsgNames("FMTS_ID_000", &names), TolvaX::NoSuchHandleIDforFmts);
    ASSERT_EQ(X().DeleteTagClt("TAGS_ID_000"), TolvaX::Success);
    // The session refuses the settings: nothing stays behind.
    TolvaSettings badMode = s;
    badMode.lCOMM_Mode = 2;
    EXPECT_EQ(SF_CreateObject(&handle, &badMode, file.c_str()), SF_SESSION_FAILED);
    EXPECT_EQ(X().GetMsgNames("FMTS_ID_000", &names), TolvaX::NoSuchHandleIDforFmts);
    EXPECT_EQ(X().GetTagNames("TAGS_ID_000", &names), TolvaX::NoSuchHandleIDforTags);
    EXPECT_EQ(handle, 77);

    // Functions on a handle without object.
    long type = 0, length = 0;
    uint8_t buffer[8];
    unsigned long systemBytes = 0;
    EXPECT_EQ(SF_DestoryObject(0), SF_NO_OBJECT);
    EXPECT_EQ(SF_DestoryObjectEx(12345), SF_NO_OBJECT);
    EXPECT_EQ(SF_GetItemTypeLength(12345, "MDLN", &type, &length), SF_NO_OBJECT);
    EXPECT_EQ(SF_GetItemValue(12345, "MDLN", buffer), SF_NO_OBJECT);
    EXPECT_EQ(SF_SetItemValue(12345, "MDLN", buffer), SF_NO_OBJECT);
    EXPECT_EQ(SF_SendMessage(12345, "Are_You_There", &systemBytes), SF_NO_OBJECT);
}

TEST(SfObjects, UserParameterReachesTheCallback) {
    static std::atomic<void*> seen{nullptr};
    static std::atomic<long> connected{0};
    seen = nullptr;
    connected = 0;
    int marker = 0;
    SFObjectSettings ex{};
    ex.settings = Equipment(FreePort());
    ex.settings.pfnEventProc = [](long, long event, EventData*, void* user) -> long {
        if (event == TOLVA_EVENT_CONNECTED) {
            seen = user;
            ++connected;
        }
        return 0;
    };
    const std::string file = Example("equipment.sml");
    ex.smlFile = file.c_str();
    ex.recorded = 5;
    ex.recordedNumber = 10;
    ex.userParam = &marker;
    long equipment = 0;
    ASSERT_EQ(SF_CreateObjectEx(&equipment, &ex), SF_OK);
    Tolva_DisableWndMsg(equipment);
    SfObject host(Host(ex.settings.nLocalPort), file, false);
    ASSERT_EQ(Tolva_Start(equipment), 1);
    ASSERT_EQ(Tolva_Start(host.handle), 1);
    EXPECT_TRUE(tolva_test::WaitUntil([] { return connected.load() > 0; }));
    EXPECT_EQ(seen.load(), &marker);
    EXPECT_EQ(SF_DestoryObject(equipment), SF_OK);
}

// Received messages reach the callback after recognition and storage;
// those that no format recognises come as 7, 8 and 9. Events arrive on the
// driver's threads, and a callback sends its reply from inside the event.
TEST(SfObjects, RecognisedAndUnknownMessagesOnDriverThreads) {
    const uint16_t port = FreePort();
    SfObject equipment(Equipment(port), Example("equipment.sml"), false);
    SfObject host(Host(port), Example("equipment.sml"), false);
    ASSERT_EQ(SetTextTag("TAGS_ID_000", "MDLN", "ETCH-1"), 0);
    ASSERT_EQ(SetTextTag("TAGS_ID_000", "SOFTREV", "1.0.3"), 0);

    std::atomic<long> replyResult{-1};
    equipment.log.React([&](const Event& e) -> long {
        if (IsMessage(e, TOLVA_EVENT_RECV_MSG, 1, 1)) {
            unsigned long systemBytes = e.systemBytes;
            replyResult = SF_SendMessage(equipment.handle, "On_Line_Data", &systemBytes);
        }
        return 0;
    });
    std::string modelSeenInCallback;
    host.log.React([&](const Event& e) -> long {
        // The values are stored before the application hears of the message.
        if (IsMessage(e, TOLVA_EVENT_RECV_MSG, 1, 2))
            modelSeenInCallback = Text("TAGS_ID_001", "MDLN");
        return 0;
    });
    ASSERT_TRUE(Connect(equipment, host, false));

    unsigned long systemBytes = 0;
    ASSERT_EQ(SF_SendMessage(host.handle, "Are_You_There", &systemBytes), TolvaX::Success);
    auto reply = host.log.WaitFor([](const Event& e) { return IsMessage(e, 1, 1, 2); });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->systemBytes, systemBytes);
    EXPECT_NE(reply->thread, Tolva::Platform::CurrentThreadId());
    EXPECT_EQ(replyResult.load(), TolvaX::Success);
    EXPECT_EQ(modelSeenInCallback, "ETCH-1");
    EXPECT_EQ(Text("TAGS_ID_001", "SOFTREV"), "1.0.3");
    unsigned long recorded = 0;
    EXPECT_EQ(X().GetSystemBytes("FMTS_ID_001", "Are_You_There", &recorded), TolvaX::Success);
    EXPECT_EQ(recorded, systemBytes);

    // Messages that the equipment's file does not describe.
    struct Case {
        long stream, function, wbit;
        std::vector<uint8_t> body;
        long event;
    };
    const std::vector<Case> cases = {
        {99, 1, 0, {}, SF_EVENT_UNKNOWN_STREAM},
        {1, 99, 0, {}, SF_EVENT_UNKNOWN_FUNCTION},
        {1, 1, 1, U1({5}), SF_EVENT_UNKNOWN_MESSAGE},
        {5, 1, 0, L({B({0x80}), U4({1}), A("no W-bit")}), SF_EVENT_UNKNOWN_MESSAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stream) + "/" + std::to_string(c.function));
        const size_t before = equipment.log.Size();
        unsigned long sb = 0;
        std::vector<uint8_t> body = c.body;
        ASSERT_EQ(Tolva_SendSECSIIMessage(host.handle, c.stream, c.function, c.wbit, &sb,
                                          body.empty() ? nullptr : body.data(), body.size()),
                  1);
        auto e = equipment.log.WaitFor(
            [&](const Event& x) {
                return x.stream == static_cast<uint32_t>(c.stream) &&
                       x.function == static_cast<uint32_t>(c.function) && x.hasData &&
                       x.event != TOLVA_EVENT_SEND_MSG;
            },
            10000, before);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->event, c.event);
        EXPECT_EQ(e->body, body);
    }

    // An event report with its report list, stored on the host side.
    ASSERT_EQ(Set<uint32_t>("TAGS_ID_000", "DATAID", 0, UINT_4_TYPE, {1}), 0);
    ASSERT_EQ(Set<uint32_t>("TAGS_ID_000", "CEID", 0, UINT_4_TYPE, {300}), 0);
    ASSERT_EQ(SetList("TAGS_ID_000", "REPORTS", 0, 1), 0);
    ASSERT_EQ(Set<uint32_t>("TAGS_ID_000", "RPTID", 0, UINT_4_TYPE, {7}), 0);
    ASSERT_EQ(SetList("TAGS_ID_000", "VALUES", 0, 2), 0);
    ASSERT_EQ(Set<uint32_t>("TAGS_ID_000", "V", 0, UINT_4_TYPE, {11}), 0);
    ASSERT_EQ(Set<uint32_t>("TAGS_ID_000", "V", 1, UINT_4_TYPE, {12}), 0);
    ASSERT_EQ(SF_SendMessage(equipment.handle, "Event_Report", &systemBytes), TolvaX::Success);
    ASSERT_TRUE(host.log.WaitFor([](const Event& e) { return IsMessage(e, 1, 6, 11); }));
    EXPECT_EQ(ValueCount("TAGS_ID_001", "V"), 2);
    EXPECT_EQ(Elements<uint32_t>(Value("TAGS_ID_001", "V", 1)), std::vector<uint32_t>{12});
    EXPECT_EQ(Elements<uint32_t>(Value("TAGS_ID_001", "CEID", 0)), std::vector<uint32_t>{300});
}

// With window messages the callbacks run on this (the loading) thread, in
// its message loop.
TEST(SfObjects, EventsThroughTheWindowThread) {
    const uint16_t port = FreePort();
    SfObject equipment(Equipment(port), Example("equipment.sml"), true);
    SfObject host(Host(port), Example("equipment.sml"), true);
    ASSERT_EQ(SetTextTag("TAGS_ID_000", "MDLN", "WIN"), 0);
    ASSERT_EQ(SetTextTag("TAGS_ID_000", "SOFTREV", "2"), 0);
    equipment.log.React([&](const Event& e) -> long {
        if (IsMessage(e, TOLVA_EVENT_RECV_MSG, 1, 1)) {
            unsigned long sb = e.systemBytes;
            EXPECT_EQ(SF_SendMessage(equipment.handle, "On_Line_Data", &sb), TolvaX::Success);
        }
        return 0;
    });
    ASSERT_TRUE(Connect(equipment, host, true));
    unsigned long systemBytes = 0;
    ASSERT_EQ(SF_SendMessage(host.handle, "Are_You_There", &systemBytes), 0);
    ASSERT_TRUE(PumpUntil([&] {
        return host.log.Find([](const Event& e) { return IsMessage(e, 1, 1, 2); }).has_value();
    }));
    const auto reply = host.log.Find([](const Event& e) { return IsMessage(e, 1, 1, 2); });
    EXPECT_EQ(reply->thread, Tolva::Platform::CurrentThreadId());
    EXPECT_EQ(Text("TAGS_ID_001", "MDLN"), "WIN");
    unsigned long sb = 0;
    ASSERT_EQ(Tolva_SendSECSIIMessage(host.handle, 99, 3, 0, &sb, nullptr, 0), 1);
    EXPECT_TRUE(PumpUntil([&] { return equipment.log.Count(SF_EVENT_UNKNOWN_STREAM) > 0; }));
}

// Destroying a connected object reports the lost link once, without data,
// before the session goes.
TEST(SfObjects, DestroyReportsTheLostLinkOnce) {
    const uint16_t port = FreePort();
    SfObject equipment(Equipment(port), Example("equipment.sml"), false);
    SfObject host(Host(port), Example("equipment.sml"), false);
    ASSERT_TRUE(Connect(equipment, host, false));
    // The callback tries to destroy the object it hears about: refused, no hang.
    const long handle = equipment.handle;
    std::atomic<long> nested{-1};
    equipment.log.React([&](const Event& e) -> long {
        if (e.event == TOLVA_EVENT_DISCONNECTED)
            nested = SF_DestoryObject(handle);
        return 0;
    });
    const size_t before = equipment.log.Size();
    ASSERT_EQ(equipment.Destroy(), SF_OK);
    EXPECT_EQ(nested.load(), SF_NO_OBJECT);
    const std::vector<Event> events = equipment.log.Events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().event, TOLVA_EVENT_DISCONNECTED);
    EXPECT_FALSE(events.back().hasData);
    // The peer sees it too; nothing more comes to the destroyed object.
    EXPECT_TRUE(host.log.WaitEvent(TOLVA_EVENT_DISCONNECTED).has_value());
    EXPECT_EQ(equipment.log.Size(), before + 1);
}

TEST(SfObjects, TagValuesByDefaultLength) {
    SfObject object(Equipment(FreePort()), Fixture("values.sml"), false);
    const uint16_t triple[3] = {1, 2, 0xFFFF};
    EXPECT_EQ(SF_SetItemValue(object.handle, "TRIPLE", triple), SF_OK);
    const TagValue stored = Value("TAGS_ID_000", "TRIPLE", 0);
    EXPECT_EQ(stored.type, UINT_2_TYPE);
    EXPECT_EQ(stored.count, 3);
    EXPECT_EQ(Elements<uint16_t>(stored), (std::vector<uint16_t>{1, 2, 0xFFFF}));
    long type = 0, length = 0;
    EXPECT_EQ(SF_GetItemTypeLength(object.handle, "TRIPLE", &type, &length), TolvaX::Success);
    EXPECT_EQ(type, UINT_2_TYPE);
    EXPECT_EQ(length, 3);
    uint16_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(SF_GetItemValue(object.handle, "TRIPLE", out), SF_OK);
    EXPECT_EQ(out[2], 0xFFFF);
    EXPECT_EQ(out[3], 9);
    // Tags that do not exist: 0, and nothing changes.
    EXPECT_EQ(SF_SetItemValue(object.handle, "NOTHING", triple), SF_OK);
    EXPECT_EQ(SF_GetItemValue(object.handle, "NOTHING", out), SF_OK);
    EXPECT_EQ(out[3], 9);
    EXPECT_EQ(SF_GetItemTypeLength(object.handle, "NOTHING", &type, &length),
              TolvaX::ThisTagNotExit);
    EXPECT_EQ(SF_GetItemTypeLength(object.handle, "VALUE", &type, &length), TolvaX::TheItemNotExit);
    // A value larger than the default length is not copied out.
    const uint16_t four[4] = {1, 2, 3, 4};
    ASSERT_EQ(X().SetItemValueWithLock("TAGS_ID_000", "TRIPLE", 0, UINT_2_TYPE, 4,
                                       const_cast<uint16_t*>(four), sizeof four),
              0);
    uint16_t small[4] = {9, 9, 9, 9};
    EXPECT_EQ(SF_GetItemValue(object.handle, "TRIPLE", small), SF_OK);
    EXPECT_EQ(small[0], 9);
}

// Sends the session refuses, and the other results of sending.
TEST(SfObjects, SendResults) {
    // Flow control refuses a reply when no transaction is open.
    SfObject object(Equipment(FreePort(), 1), Example("equipment.sml"), false);
    ASSERT_EQ(SetTextTag("TAGS_ID_000", "MDLN", "M"), 0);
    ASSERT_EQ(SetTextTag("TAGS_ID_000", "SOFTREV", "R"), 0);
    unsigned long systemBytes = 0;
    EXPECT_EQ(SF_SendMessage(object.handle, "On_Line_Data", &systemBytes),
              TolvaX::NoSupportThisFunction);
    EXPECT_EQ(TolvaX_SendSECSIIMessage(object.handle, "FMTS_ID_000", "On_Line_Data", "TAGS_ID_000",
                                       &systemBytes),
              TolvaX::NoSupportThisFunction);
    unsigned long recorded = 0;
    EXPECT_EQ(X().GetSystemBytes("FMTS_ID_000", "On_Line_Data", &recorded), TolvaX::NoSuchMsgName);
    // A primary on a link that is not up is refused by the session: nothing recorded.
    EXPECT_EQ(SF_SendMessage(object.handle, "Are_You_There", &systemBytes),
              TolvaX::NoSupportThisFunction);
    EXPECT_EQ(X().GetSystemBytes("FMTS_ID_000", "Are_You_There", &recorded), TolvaX::NoSuchMsgName);
    EXPECT_EQ(SF_SendMessage(object.handle, "Nothing", &systemBytes), TolvaX::NoSuchMessageID);
    EXPECT_EQ(SF_SendMessage(object.handle, "Host_Command", &systemBytes),
              TolvaX::NoSupplySendMessageFunction);

    struct Row {
        const char* when;
        long handle;
        const char* formats;
        const char* message;
        const char* tags;
        long expected;
    };
    const std::vector<Row> rows = {
        {"no session", 0, "FMTS_ID_000", "Are_You_There", "TAGS_ID_000",
         TolvaX::NoSupportThisFunction},
        {"no formats", object.handle, "none", "Are_You_There", "TAGS_ID_000",
         TolvaX::NoSuchHandleIDforFmts},
        {"no tags", object.handle, "FMTS_ID_000", "Are_You_There", "none",
         TolvaX::NoSuchHandleIDforTags},
        {"no such message", object.handle, "FMTS_ID_000", "Nothing", "TAGS_ID_000",
         TolvaX::NoSuchMessageID},
        {"cannot be filled", object.handle, "FMTS_ID_000", "Alarm_Report", "TAGS_ID_000",
         TolvaX::NoSupplySendMessageFunction},
        {"link down", object.handle, "FMTS_ID_000", "Are_You_There", "TAGS_ID_000",
         TolvaX::NoSupportThisFunction},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.when);
        unsigned long sb = 0;
        EXPECT_EQ(X().SendSECSIIMessage(row.handle, row.formats, row.message, row.tags, &sb),
                  row.expected);
    }
}

// Sends from inside events on both sides, while application threads send
// and set values too: every exchange completes (no thread waits for
// another that holds the facade's lock).
TEST(SfObjects, SendingFromCallbacksAndThreadsAtOnce) {
    const uint16_t port = FreePort();
    SfObject equipment(Equipment(port), Example("equipment.sml"), false);
    SfObject host(Host(port), Example("equipment.sml"), false);
    ASSERT_EQ(SetTextTag("TAGS_ID_000", "MDLN", "ETCH-1"), 0);
    ASSERT_EQ(SetTextTag("TAGS_ID_000", "SOFTREV", "1"), 0);
    std::atomic<int> replies{0};
    std::atomic<int> acks{0};
    equipment.log.React([&](const Event& e) -> long {
        unsigned long sb = e.systemBytes;
        if (IsMessage(e, TOLVA_EVENT_RECV_MSG, 1, 1)) {
            EXPECT_EQ(SF_SendMessage(equipment.handle, "On_Line_Data", &sb), TolvaX::Success);
        }
        if (IsMessage(e, TOLVA_EVENT_RECV_MSG, 5, 2))
            ++acks;
        return 0;
    });
    host.log.React([&](const Event& e) -> long {
        unsigned long sb = e.systemBytes;
        if (IsMessage(e, TOLVA_EVENT_RECV_MSG, 1, 2))
            ++replies;
        // The host acknowledges alarms from inside the event.
        if (IsMessage(e, TOLVA_EVENT_RECV_MSG, 5, 1)) {
            EXPECT_EQ(SF_SendMessage(host.handle, "Alarm_Ack", &sb), TolvaX::Success);
        }
        return 0;
    });
    ASSERT_TRUE(Connect(equipment, host, false));
    ASSERT_EQ(Set<uint8_t>("TAGS_ID_000", "ALCD", 0, BINARY_TYPE, {0x80}), 0);
    ASSERT_EQ(Set<uint32_t>("TAGS_ID_000", "ALID", 0, UINT_4_TYPE, {1}), 0);
    ASSERT_EQ(SetTextTag("TAGS_ID_000", "ALTX", "door"), 0);

    constexpr int kRounds = 100;
    std::thread alarms([&] {
        for (int i = 0; i < kRounds; ++i) {
            unsigned long sb = 0;
            EXPECT_EQ(SF_SendMessage(equipment.handle, "Alarm_Report", &sb), TolvaX::Success);
            const uint32_t id = static_cast<uint32_t>(i);
            SF_SetItemValue(equipment.handle, "ALID", &id);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        unsigned long sb = 0;
        EXPECT_EQ(SF_SendMessage(host.handle, "Are_You_There", &sb), TolvaX::Success);
    }
    alarms.join();
    EXPECT_TRUE(
        tolva_test::WaitUntil([&] { return replies.load() == kRounds && acks.load() == kRounds; },
                              std::chrono::seconds(30)))
        << replies.load() << " replies, " << acks.load() << " acks";
}

// Create and destroy from two threads at once.
TEST(SfObjects, CreateAndDestroyFromTwoThreads) {
    const std::string file = Example("equipment.sml");
    auto work = [&] {
        for (int i = 0; i < 10; ++i) {
            TolvaSettings s = Equipment(FreePort());
            long handle = 0;
            ASSERT_EQ(SF_CreateObject(&handle, &s, file.c_str()), SF_OK);
            Tolva_DisableWndMsg(handle);
            EXPECT_EQ(Tolva_Start(handle), 1);
            // Both threads destroy the same object: one of them does.
            std::atomic<int> done{0};
            std::thread other([&] { done += SF_DestoryObject(handle) == SF_OK; });
            const long mine = SF_DestoryObject(handle);
            other.join();
            EXPECT_TRUE(mine == SF_OK || mine == SF_NO_OBJECT);
            EXPECT_EQ(done.load() + (mine == SF_OK ? 1 : 0), 1);
        }
    };
    std::thread second(work);
    work();
    second.join();
    Tolva::Platform::Variant names;
    EXPECT_EQ(X().GetMsgNames("FMTS_ID_000", &names), TolvaX::NoSuchHandleIDforFmts);
    EXPECT_EQ(X().GetMsgNames("FMTS_ID_001", &names), TolvaX::NoSuchHandleIDforFmts);
}
