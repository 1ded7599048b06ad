#include <gtest/gtest.h>
#include <tolva/smlparser.h>
#include <tolva/tolvax.h>
#include <tolva/tolvax/collections.h>
#include <tolva/tolvax/tolvax.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats_support.h"
#include "tolvax/formats/message.h"

using namespace formats_test;
using TolvaX::CMsgFmtCollection;
using TolvaX::CSMLFileManagement;

namespace {

// An S6F11 of the example: data ID, event, and reports of (ID, values).
Bytes EventReport(uint32_t dataId, uint32_t ceid,
                  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> reports) {
    Bytes list = Header(0x00, reports.size());
    for (const auto& [id, values] : reports) {
        Bytes inner = Header(0x00, values.size());
        for (uint32_t v : values)
            inner = Cat({inner, U4({v})});
        list = Cat({list, L({U4({id}), inner})});
    }
    return L({U4({dataId}), U4({ceid}), list});
}

}  // namespace

TEST(Messages, HeaderOnlyMessages) {
    Loaded file(Example("equipment.sml"));
    ASSERT_TRUE(file.ok());
    char name[TOLVAX_NAME_SIZE] = "unchanged";
    Received s1f1(1, 1, true);
    EXPECT_EQ(X().CompareMsgFmts(file.nick(), &s1f1, name), TolvaX::Success);
    EXPECT_STREQ(name, "Are_You_There");
    // The only candidate has no items: with a body nothing matches.
    Received withBody(1, 1, true, U1({1}));
    EXPECT_EQ(X().CompareMsgFmts(file.nick(), &withBody, name), TolvaX::NoSuchMessageFormat);
    EXPECT_STREQ(name, "");
    // A body pointer with no length is no body.
    Received empty(1, 1, true);
    uint8_t stray = 0x41;
    empty.Body = &stray;
    EXPECT_EQ(X().CompareMsgFmts(file.nick(), &empty, name), TolvaX::Success);
    // Without the W-bit the key differs.
    Received noW(1, 1, false);
    EXPECT_EQ(X().CompareMsgFmts(file.nick(), &noW, name), TolvaX::NoSuchMessageFormat);
}

// The report list of the example, end to end: recognised, stored, and built
// again from the tags.
TEST(Messages, EventReportWithReportList) {
    Loaded file(Example("equipment.sml"));
    ASSERT_TRUE(file.ok());
    const Bytes body = EventReport(7, 100, {{10, {1, 2, 3}}, {11, {4}}});
    Received report(6, 11, true, body);
    const Recognised r = Recognise(file.nick(), report);
    ASSERT_EQ(r.rc, TolvaX::Success);
    EXPECT_EQ(r.name, "Event_Report");

    EXPECT_EQ(Elements<uint32_t>(Value(file.nick(), "DATAID", 0)), std::vector<uint32_t>{7});
    EXPECT_EQ(Elements<uint32_t>(Value(file.nick(), "CEID", 0)), std::vector<uint32_t>{100});
    const TagValue reports = Value(file.nick(), "REPORTS", 0);
    EXPECT_EQ(reports.type, LIST_TYPE);
    EXPECT_EQ(reports.count, 2);
    ASSERT_EQ(ValueCount(file.nick(), "RPTID"), 2);
    EXPECT_EQ(Elements<uint32_t>(Value(file.nick(), "RPTID", 1)), std::vector<uint32_t>{11});
    ASSERT_EQ(ValueCount(file.nick(), "VALUES"), 2);
    EXPECT_EQ(Value(file.nick(), "VALUES", 0).count, 3);
    EXPECT_EQ(Value(file.nick(), "VALUES", 1).count, 1);
    ASSERT_EQ(ValueCount(file.nick(), "V"), 4);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(Elements<uint32_t>(Value(file.nick(), "V", i)), std::vector<uint32_t>{i + 1});

    // The same message built from the tags.
    const Encoded again = Encode(file.nick(), "Event_Report");
    ASSERT_EQ(again.rc, TolvaX::Success);
    EXPECT_EQ(Hex(again.body), Hex(body));
    EXPECT_EQ(again.stream, 6);
    EXPECT_EQ(again.function, 11);
    EXPECT_EQ(again.wbit, 1);

    // A smaller report replaces every value of the tags it carries.
    Received smaller(6, 11, true, EventReport(8, 101, {{12, {}}}));
    ASSERT_EQ(Recognise(file.nick(), smaller).rc, TolvaX::Success);
    EXPECT_EQ(ValueCount(file.nick(), "RPTID"), 1);
    EXPECT_EQ(ValueCount(file.nick(), "VALUES"), 1);
    EXPECT_EQ(Value(file.nick(), "VALUES", 0).count, 0);
    // No V in this message: V keeps the values of the last one that had some.
    EXPECT_EQ(ValueCount(file.nick(), "V"), 4);
    EXPECT_EQ(Hex(Encode(file.nick(), "Event_Report").body), Hex(EventReport(8, 101, {{12, {}}})));
}

TEST(Messages, VariableListTemplate) {
    Loaded file(Fixture("lists.sml"));
    ASSERT_TRUE(file.ok());
    Received three(1, 3, true, L({U4({5}), U4({6}), U4({7})}));
    ASSERT_EQ(Recognise(file.nick(), three).rc, TolvaX::Success);
    EXPECT_EQ(Value(file.nick(), "ROWS", 0).count, 3);
    ASSERT_EQ(ValueCount(file.nick(), "SVID"), 3);
    EXPECT_EQ(Elements<uint32_t>(Value(file.nick(), "SVID", 2)), std::vector<uint32_t>{7});
    Received one(1, 3, true, L({U4({9})}));
    ASSERT_EQ(Recognise(file.nick(), one).rc, TolvaX::Success);
    EXPECT_EQ(ValueCount(file.nick(), "SVID"), 1);
    // Any member that is not the template's type spoils the list.
    Received mixed(1, 3, true, L({U4({5}), U2({6})}));
    EXPECT_EQ(Recognise(file.nick(), mixed).rc, TolvaX::NoSuchMessageFormat);
    EXPECT_EQ(ValueCount(file.nick(), "SVID"), 1);

    // Building: the list's value gives the number of elements.
    ASSERT_EQ(SetList(file.nick(), "ROWS", 0, 3), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Set<uint32_t>(file.nick(), "SVID", i, UINT_4_TYPE, {uint32_t(20 + i)}), 0);
    EXPECT_EQ(Hex(Encode(file.nick(), "Rows").body), Hex(L({U4({20}), U4({21}), U4({22})})));
    ASSERT_EQ(SetList(file.nick(), "ROWS", 0, 0), 0);
    EXPECT_EQ(Hex(Encode(file.nick(), "Rows").body), "01 00");
    // More elements than SVID has values: cannot be filled.
    ASSERT_EQ(SetList(file.nick(), "ROWS", 0, 4), 0);
    EXPECT_EQ(Encode(file.nick(), "Rows").rc, TolvaX::NoSupplySendMessageFunction);
}

TEST(Messages, VariableListWithoutAStoredCountHasOneElement) {
    Loaded file(Fixture("lists.sml"));
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(Set<uint32_t>(file.nick(), "SVID", 0, UINT_4_TYPE, {42}), 0);
    EXPECT_EQ(Hex(Encode(file.nick(), "Rows").body), Hex(L({U4({42})})));
}

TEST(Messages, LiteralValues) {
    Loaded file(Fixture("literals.sml"));
    ASSERT_TRUE(file.ok());
    struct Case {
        uint32_t stream, function;
        bool wbit;
        Bytes body;
        const char* matched;  // null: no format matches
    };
    const std::vector<Case> cases = {
        {2, 15, true, U1({7}), "Lamp_On"},
        {2, 15, true, U1({8}), nullptr},
        {2, 15, true, U1({7, 7}), nullptr},
        {1, 2, false, A("ABCDEF"), "Model"},
        {1, 2, false, A("ABCDEX"), nullptr},
        {1, 2, false, A("ABCDE"), nullptr},
        {5, 3, true, U4({5}), "Alarm_Id"},
        {5, 3, true, U2({5}), nullptr},
        {6, 1, false, F4({1.5f, -2.25f}), "Temperatures"},
        {6, 1, false, F4({1.5f, 2.25f}), nullptr},
        {2, 17, false, Boolean({1, 0, 1}), "Flags"},
        {2, 19, false, Boolean({1}), "Ready"},
        {2, 19, false, Boolean({0}), nullptr},
        {1, 6, false, L({A(""), L({})}), "Empty_Text"},
        {1, 6, false, L({A("x"), L({})}), nullptr},
        // A fixed item without values takes any values of its length.
        {1, 8, false, U2({1, 2}), "No_Value"},
        {1, 8, false, U2({1}), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.body));
        Received received(c.stream, c.function, c.wbit, c.body);
        char name[TOLVAX_NAME_SIZE] = "x";
        const long rc = X().CompareMsgFmts(file.nick(), &received, name);
        if (c.matched != nullptr) {
            EXPECT_EQ(rc, TolvaX::Success);
            EXPECT_STREQ(name, c.matched);
        } else {
            EXPECT_EQ(rc, TolvaX::NoSuchMessageFormat);
            EXPECT_STREQ(name, "");
        }
    }
    // A matched literal item still stores into its tag.
    Received lamp(2, 15, true, U1({7}));
    ASSERT_EQ(Recognise(file.nick(), lamp).rc, TolvaX::Success);
    EXPECT_EQ(Value(file.nick(), "LAMP", 0).bytes, Bytes{7});
}

TEST(Messages, EncodingLiterals) {
    Loaded file(Fixture("literals.sml"));
    ASSERT_TRUE(file.ok());
    // Untagged literals, and tagged ones without a tag value, are sent as written.
    EXPECT_EQ(Hex(Encode(file.nick(), "Model").body), Hex(A("ABCDEF")));
    EXPECT_EQ(Hex(Encode(file.nick(), "Lamp_On").body), Hex(U1({7})));
    EXPECT_EQ(Hex(Encode(file.nick(), "Temperatures").body), Hex(F4({1.5f, -2.25f})));
    EXPECT_EQ(Hex(Encode(file.nick(), "Flags").body), Hex(Boolean({1, 0, 1})));
    // An empty text and an empty list are filled by nothing.
    EXPECT_EQ(Hex(Encode(file.nick(), "Empty_Text").body), "01 02 41 00 01 00");
    // No value anywhere.
    EXPECT_EQ(Encode(file.nick(), "No_Value").rc, TolvaX::NoSupplySendMessageFunction);
    // A tag value replaces the literal.
    ASSERT_EQ(Set<uint8_t>(file.nick(), "LAMP", 0, UINT_1_TYPE, {9}), 0);
    EXPECT_EQ(Hex(Encode(file.nick(), "Lamp_On").body), Hex(U1({9})));
}

TEST(Messages, SameKeyFirstMatchWins) {
    Loaded file(Fixture("duplicates.sml"));
    ASSERT_TRUE(file.ok());
    Received closed(5, 1, true, L({B({0x00}), U4({3}), A("door closed")}));
    Recognised r = Recognise(file.nick(), closed);
    EXPECT_EQ(r.rc, TolvaX::Success);
    EXPECT_EQ(r.name, "Door_Closed");
    Received open(5, 1, true, L({B({0x80}), U4({3}), A("door open")}));
    r = Recognise(file.nick(), open);
    EXPECT_EQ(r.name, "Door_Open");
    const TagValue text = Value(file.nick(), "ALTX", 0);
    EXPECT_EQ(std::string(text.bytes.begin(), text.bytes.end()), "door open");

    // Two formats of one name: the one that matched stores its values.
    Received text_state(1, 4, false, A("IDLE"));
    r = Recognise(file.nick(), text_state);
    EXPECT_EQ(r.rc, TolvaX::Success);
    EXPECT_EQ(r.name, "Status");
    EXPECT_EQ(Value(file.nick(), "STATE_TEXT", 0).count, 4);
    Received number_state(1, 4, false, U1({3}));
    r = Recognise(file.nick(), number_state);
    EXPECT_EQ(r.name, "Status");
    EXPECT_EQ(Value(file.nick(), "STATE", 0).bytes, Bytes{3});
    // Storage by name compares with the later definition only.
    EXPECT_EQ(X().StorageTagItems(file.nick(), &number_state, file.nick(), "Status"),
              TolvaX::MsgFmtNotMatch);
}

// A format tried before the one that matches leaves no tag name behind on
// the items it looked at.
TEST(Messages, FailedCandidatesNameNothing) {
    Loaded file(Fixture("candidates.sml"));
    ASSERT_TRUE(file.ok());
    Received pair(3, 1, false, L({U1({1}), U1({5})}));
    const Recognised r = Recognise(file.nick(), pair);
    EXPECT_EQ(r.rc, TolvaX::Success);
    EXPECT_EQ(r.name, "Any_Pair");
    EXPECT_EQ(ValueCount(file.nick(), "X"), 0);
    Received exact(3, 1, false, L({U1({1}), U1({9})}));
    EXPECT_EQ(Recognise(file.nick(), exact).name, "Exact_Pair");
    EXPECT_EQ(Value(file.nick(), "X", 0).bytes, Bytes{1});
}

TEST(Messages, BoundedLengths) {
    Loaded file(Fixture("bounded.sml"));
    ASSERT_TRUE(file.ok());
    struct Case {
        std::vector<uint16_t> limits;
        std::string ppid;
        bool matches;
    };
    const std::vector<Case> cases = {
        {{1, 2}, "A", true}, {{1, 2, 3, 4}, "ABCDEFGH", true},
        {{1}, "A", false},   {{1, 2, 3, 4, 5}, "A", false},
        {{1, 2}, "", false}, {{1, 2}, "ABCDEFGHI", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ppid + " " + std::to_string(c.limits.size()));
        Bytes limits = Header(0xA8, c.limits.size() * 2);
        for (uint16_t v : c.limits)
            limits = Cat({limits, Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}});
        Received received(7, 19, true, L({limits, A(c.ppid)}));
        const Recognised r = Recognise(file.nick(), received);
        EXPECT_EQ(r.rc, c.matches ? TolvaX::Success : TolvaX::NoSuchMessageFormat);
        if (c.matches) {
            EXPECT_EQ(Elements<uint16_t>(Value(file.nick(), "LIMITS", 0)), c.limits);
        }
    }
}

TEST(Messages, LongItemsTakeMoreLengthBytes) {
    Loaded file(Fixture("duplicates.sml"));
    ASSERT_TRUE(file.ok());
    const std::string text(300, 'x');
    ASSERT_EQ(Set<uint8_t>(file.nick(), "ALCD", 0, BINARY_TYPE, {0x80}), 0);
    ASSERT_EQ(Set<uint32_t>(file.nick(), "ALID", 0, UINT_4_TYPE, {1}), 0);
    ASSERT_EQ(SetText(file.nick(), "ALTX", 0, text), 0);
    const Encoded e = Encode(file.nick(), "Door_Open");
    ASSERT_EQ(e.rc, TolvaX::Success);
    EXPECT_EQ(Hex(e.body), Hex(L({B({0x80}), U4({1}), A(text)})));
    EXPECT_EQ(e.body[11], 0x42);  // A with two length bytes: 01 2C
    EXPECT_EQ(e.body[12], 0x01);
    EXPECT_EQ(e.body[13], 0x2C);

    ASSERT_EQ(SetText(file.nick(), "ALTX", 0, "short"), 0);
    Received back(5, 1, true, e.body);
    ASSERT_EQ(Recognise(file.nick(), back).rc, TolvaX::Success);
    EXPECT_EQ(Value(file.nick(), "ALTX", 0).count, 300);

    // 65,536 bytes need three.
    const std::string longer(65536, 'y');
    ASSERT_EQ(SetText(file.nick(), "ALTX", 0, longer), 0);
    const Encoded big = Encode(file.nick(), "Door_Open");
    ASSERT_EQ(big.rc, TolvaX::Success);
    EXPECT_EQ(Hex(Bytes(big.body.begin() + 11, big.body.begin() + 15)), "43 01 00 00");
}

// Bodies from a peer are read only as far as they go.
TEST(Messages, MalformedBodiesMatchNothing) {
    Loaded file(Example("equipment.sml"));
    ASSERT_TRUE(file.ok());
    const Bytes good = EventReport(7, 100, {{10, {1, 2}}});
    Received first(6, 11, true, good);
    ASSERT_EQ(Recognise(file.nick(), first).rc, TolvaX::Success);

    struct Case {
        const char* what;
        Bytes body;
    };
    std::vector<Case> cases = {
        {"cut inside a length field", Bytes(good.begin(), good.begin() + 3)},
        {"cut inside the data", Bytes(good.begin(), good.end() - 1)},
        {"list announces more members than follow",
         Cat({Header(0x00, 3), U4({7}), U4({100}), L({L({U4({10}), Header(0x00, 5)})})})},
        {"list announces 16 million members", Bytes{0x03, 0xFF, 0xFF, 0xFF}},
        {"format byte without length bytes", Bytes{0x00}},
        {"data length beyond the body", Bytes{0xB1, 0xFF, 0x00}},
        {"three-byte length beyond the body", Bytes{0x43, 0xFF, 0xFF, 0xFF, 0x41}},
        {"8-byte integers", L({I8({7}), U4({100}), L({})})},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Received received(6, 11, true, c.body);
        const Recognised r = Recognise(file.nick(), received);
        EXPECT_EQ(r.rc, TolvaX::NoSuchMessageFormat);
        EXPECT_EQ(r.name, "");
        EXPECT_EQ(X().StorageTagItems(file.nick(), &received, file.nick(), "Event_Report"),
                  TolvaX::MsgFmtNotMatch);
        // Nothing was stored.
        EXPECT_EQ(ValueCount(file.nick(), "V"), 2);
        EXPECT_EQ(Elements<uint32_t>(Value(file.nick(), "CEID", 0)), std::vector<uint32_t>{100});
    }
}

// The walk of a received body, item by item.
TEST(Messages, ReceivedItemsLinkIntoATree) {
    using TolvaX::detail::ReceivedMessage;
    // L[2] { L[3] { U1, A }, U4 }: the inner list lacks a member and takes
    // the U4 that follows, leaving the outer list one member short.
    Received body(1, 1, false, Cat({Header(0x00, 2), Header(0x00, 3), U1({1}), A("ab"), U4({9})}));
    ReceivedMessage m;
    m.Decode(body);
    EXPECT_FALSE(m.malformed);
    ASSERT_EQ(m.items.size(), 5u);
    EXPECT_EQ(m.items[0].end, 5u);
    EXPECT_EQ(m.items[1].end, 5u);
    EXPECT_EQ(m.items[2].end, 3u);
    EXPECT_EQ(m.items[3].count, 2u);
    EXPECT_EQ(m.items[4].bytes, 4u);

    // An I2 item of three bytes holds one element; the odd byte is not kept.
    Received odd(1, 1, false, Bytes{0x69, 0x03, 0x01, 0x02, 0x03});
    m.Decode(odd);
    ASSERT_EQ(m.items.size(), 1u);
    EXPECT_EQ(m.items[0].count, 1u);
    EXPECT_EQ(m.items[0].bytes, 2u);
    // Trailing items after the first one are siblings of it.
    Received two(1, 1, false, Cat({U1({1}), U1({2})}));
    m.Decode(two);
    ASSERT_EQ(m.items.size(), 2u);
    EXPECT_EQ(m.items[0].end, 1u);
}

TEST(Messages, StorageByName) {
    Loaded file(Example("equipment.sml"));
    ASSERT_TRUE(file.ok());
    Received alarm(5, 1, true, L({B({0x80}), U4({12}), A("Door open")}));
    EXPECT_EQ(X().StorageTagItems(file.nick(), &alarm, file.nick(), "Alarm_Report"),
              TolvaX::Success);
    EXPECT_EQ(Elements<uint32_t>(Value(file.nick(), "ALID", 0)), std::vector<uint32_t>{12});
    EXPECT_EQ(X().StorageTagItems(file.nick(), &alarm, file.nick(), "Alarm_Ack"),
              TolvaX::Stream_Function_WBit_NotMatch);
    EXPECT_EQ(X().StorageTagItems(file.nick(), &alarm, file.nick(), "Nothing"),
              TolvaX::NoSuchMessageFormat);
    Received bare(5, 1, true);
    EXPECT_EQ(X().StorageTagItems(file.nick(), &bare, file.nick(), "Alarm_Report"),
              TolvaX::ItemTypeNotMatch);
    Received wrong(5, 1, true, L({B({0x80}), U4({12})}));
    EXPECT_EQ(X().StorageTagItems(file.nick(), &wrong, file.nick(), "Alarm_Report"),
              TolvaX::MsgFmtNotMatch);
}

TEST(Messages, BuiltListsMustHoldWhatTheyAnnounce) {
    Loaded file(Fixture("lists.sml"));
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(Set<uint8_t>(file.nick(), "LEFT", 0, UINT_1_TYPE, {1}), 0);
    ASSERT_EQ(Set<uint8_t>(file.nick(), "RIGHT", 0, UINT_1_TYPE, {2}), 0);
    EXPECT_EQ(Hex(Encode(file.nick(), "Pair").body), Hex(L({U1({1}), U1({2})})));
    ASSERT_EQ(SetList(file.nick(), "PAIR", 0, 2), 0);
    EXPECT_EQ(Hex(Encode(file.nick(), "Pair").body), Hex(L({U1({1}), U1({2})})));
    // A fixed list of two cannot announce three.
    ASSERT_EQ(SetList(file.nick(), "PAIR", 0, 3), 0);
    EXPECT_EQ(Encode(file.nick(), "Pair").rc, TolvaX::NoSupplySendMessageFunction);
    // A list where the format has an item with data, and the other way round.
    ASSERT_EQ(Set<uint8_t>(file.nick(), "PAIR", 0, UINT_1_TYPE, {2}), 0);
    EXPECT_EQ(Encode(file.nick(), "Pair").rc, TolvaX::NoSupplySendMessageFunction);
    ASSERT_EQ(SetList(file.nick(), "PAIR", 0, 2), 0);
    ASSERT_EQ(SetList(file.nick(), "LEFT", 0, 0), 0);
    EXPECT_EQ(Encode(file.nick(), "Pair").rc, TolvaX::NoSupplySendMessageFunction);
    // A value of another type than the format's is sent as it is.
    ASSERT_EQ(SetText(file.nick(), "LEFT", 0, "L"), 0);
    EXPECT_EQ(Hex(Encode(file.nick(), "Pair").body), Hex(L({A("L"), U1({2})})));
}

TEST(Messages, SystemBytesOfMessagesNeverSent) {
    Loaded file(Example("equipment.sml"));
    unsigned long systemBytes = 77;
    EXPECT_EQ(X().GetSystemBytes(file.nick(), "Are_You_There", &systemBytes),
              TolvaX::NoSuchMsgName);
    EXPECT_EQ(systemBytes, 77u);
    EXPECT_EQ(X().GetSystemBytes("no such nick", "Are_You_There", &systemBytes),
              TolvaX::NoSuchHandleIDforFmts);
}

// The flat C entry points agree with the facade.
TEST(Messages, CFunctionsForReceivedMessages) {
    Loaded file(Example("equipment.sml"));
    ASSERT_TRUE(file.ok());
    Bytes body = L({B({0x80}), U4({12}), A("Door open")});
    char name[TOLVAX_NAME_SIZE] = "x";
    EXPECT_EQ(
        TolvaX_CompareFormatAndStorageItems2(file.nick(), file.nick(), 5, 1, 1,
                                             static_cast<long>(body.size()), body.data(), name),
        TolvaX::Success);
    EXPECT_STREQ(name, "Alarm_Report");
    EXPECT_EQ(TolvaX_CompareFormatAndStorageItems2(file.nick(), file.nick(), 5, 1, 1, -1,
                                                   body.data(), name),
              TolvaX::EventDataArgumentError);
    EXPECT_EQ(
        TolvaX_CompareFormatAndStorageItems2(file.nick(), file.nick(), -5, 1, 1, 0, nullptr, name),
        TolvaX::NoSuchStreamNumber);
    EXPECT_STREQ(name, "");
    Received alarm(5, 1, true, body);
    EXPECT_EQ(TolvaX_CompareMsgFmts(file.nick(), &alarm, name), TolvaX::Success);
    EXPECT_STREQ(name, "Alarm_Report");
    EXPECT_EQ(TolvaX_StorageTagItems(file.nick(), &alarm, file.nick(), "Alarm_Report"),
              TolvaX::Success);
    EXPECT_EQ(TolvaX_CompareFormatAndStorageItems(file.nick(), file.nick(), &alarm, name),
              TolvaX::Success);
    EXPECT_STREQ(name, "Alarm_Report");
}

// A first file: literal messages, no tags. What it describes is recognised
// and named by every entry point that stores, and storing changes nothing.
TEST(Messages, AFileWithoutTagsRecognisesWhatItDescribes) {
    Loaded file(Fixture("no_tags.sml"));
    ASSERT_TRUE(file.ok());
    const struct {
        const char* what;
        uint32_t stream, function;
        bool wbit;
        Bytes body;
        long expected;
        const char* name;
    } cases[] = {
        {"a header-only primary", 1, 1, true, {}, TolvaX::Success, "Are_You_There"},
        {"a literal reply", 1, 2, false, L({A("ETCH-1"), A("1.0.3")}), TolvaX::Success, "Model"},
        {"another literal", 1, 2, false, L({A("ETCH-2"), A("1.0.3")}), TolvaX::NoSuchMessageFormat,
         ""},
        {"an unknown stream", 2, 1, false, {}, TolvaX::NoSuchStreamNumber, ""},
    };
    for (const auto& c : cases) {
        Received message(c.stream, c.function, c.wbit, c.body);
        std::string matched = "unchanged";
        EXPECT_EQ(X().CompareFormatAndStorageItems(file.nick(), file.nick(), &message, matched),
                  c.expected)
            << c.what;
        EXPECT_EQ(matched, c.name) << c.what;
        char name[TOLVAX_NAME_SIZE] = "unchanged";
        Bytes body = c.body;
        EXPECT_EQ(TolvaX_CompareFormatAndStorageItems2(
                      file.nick(), file.nick(), static_cast<long>(c.stream),
                      static_cast<long>(c.function), c.wbit ? 1 : 0, static_cast<long>(body.size()),
                      body.data(), name),
                  c.expected)
            << c.what;
        EXPECT_STREQ(name, c.name) << c.what;
        if (c.expected == TolvaX::Success) {
            EXPECT_EQ(TolvaX_StorageTagItems(file.nick(), &message, file.nick(), c.name),
                      TolvaX::Success)
                << c.what;
        }
    }
    Tolva::Platform::Variant names;
    EXPECT_EQ(X().GetTagNames(file.nick(), &names), TolvaX::ThereIsNoTagName);
}
