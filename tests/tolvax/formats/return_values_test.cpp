// Every result code that a public operation of the facade returns, in one
// table. (Codes that need a session are in the SF suite; codes of a process
// that has loaded nothing yet in the fresh suite.)
#include <gtest/gtest.h>
#include <tolva/platform/variant.h>
#include <tolva/tolvax.h>
#include <tolva/tolvax/tolvax.h>

#include <functional>
#include <string>
#include <vector>

#include "formats_support.h"

using namespace formats_test;
using Tolva::Platform::Variant;

TEST(ReturnValues, EveryOperationEveryCode) {
    Loaded file(Example("equipment.sml"));
    Loaded noTags(Fixture("no_tags.sml"));
    ASSERT_TRUE(file.ok() && noTags.ok());
    const char* nick = file.nick();
    const char* bare = noTags.nick();
    const std::string fresh = UniqueNick("fresh");
    const std::string example = Example("equipment.sml");
    const std::string missing = Fixture("missing.sml");

    Received alarm(5, 1, true, L({B({0x80}), U4({12}), A("Door open")}));
    Received model(1, 2, false, L({A("ETCH-1"), A("1.0.3")}));
    Received unknownStream(99, 1, true);
    Received unknownFunction(1, 99, false);
    Received unmatched(1, 1, true, U1({1}));
    Received shortAlarm(5, 1, true, L({B({0x80}), U4({12})}));
    Received bareAlarm(5, 1, true);
    char name[TOLVAX_NAME_SIZE];
    std::string matched;
    Variant out;
    VARIANT uncleared{};
    uncleared.vt = 0x0FFF;
    uint8_t buffer[64];
    uint8_t one = 1;
    Variant bytes = Variant::VectorOf<uint8_t>(VT_UI1, std::vector<uint8_t>{1, 2});
    Variant text = Variant::CodePageString("abc");
    long s, f, w;
    long type, length;
    unsigned int size;
    unsigned long systemBytes;
    std::string pairNick;

    struct Row {
        const char* operation;
        const char* when;
        std::function<long()> call;
        long expected;
    };
    const std::vector<Row> table = {
        {"NewMsgFmtClt", "loaded", [&] { return X().NewMsgFmtClt(fresh.c_str(), example.c_str()); },
         0},
        {"NewMsgFmtClt", "nick name taken",
         [&] { return X().NewMsgFmtClt(fresh.c_str(), example.c_str()); }, 61},
        {"NewMsgFmtClt", "no such file",
         [&] { return X().NewMsgFmtClt(UniqueNick("m").c_str(), missing.c_str()); }, 59},
        {"NewMsgFmtClt", "syntax error",
         [&] {
             return X().NewMsgFmtClt(UniqueNick("m").c_str(), Fixture("syntax_error.sml").c_str());
         },
         59},
        {"NewMsgFmtClt", "stream above 127",
         [&] {
             return X().NewMsgFmtClt(UniqueNick("m").c_str(),
                                     Fixture("stream_too_high.sml").c_str());
         },
         49},
        {"NewMsgFmtClt", "function above 255",
         [&] {
             return X().NewMsgFmtClt(UniqueNick("m").c_str(),
                                     Fixture("function_too_high.sml").c_str());
         },
         50},
        {"NewTagClt", "loaded", [&] { return X().NewTagClt(fresh.c_str(), example.c_str()); }, 0},
        {"NewTagClt", "nick name taken",
         [&] { return X().NewTagClt(fresh.c_str(), example.c_str()); }, 61},
        {"NewTagClt", "no such file",
         [&] { return X().NewTagClt(UniqueNick("t").c_str(), missing.c_str()); }, 59},
        {"NewMsgFmtCltAndTagClt", "loaded",
         [&] { return X().NewMsgFmtCltAndTagClt(pairNick, example); }, 0},
        {"NewMsgFmtCltAndTagClt", "no such file",
         [&] {
             std::string n;
             return X().NewMsgFmtCltAndTagClt(n, missing);
         },
         59},
        {"DeleteFmtClt", "unloaded", [&] { return X().DeleteFmtClt(fresh.c_str()); }, 0},
        {"DeleteFmtClt", "not registered", [&] { return X().DeleteFmtClt(fresh.c_str()); }, 60},
        {"DeleteTagClt", "unloaded", [&] { return X().DeleteTagClt(fresh.c_str()); }, 0},
        {"DeleteTagClt", "not registered", [&] { return X().DeleteTagClt(fresh.c_str()); }, 60},
        {"DeleteFmtClt", "the pair's formats", [&] { return X().DeleteFmtClt(pairNick.c_str()); },
         0},
        {"DeleteTagClt", "the pair's tags", [&] { return X().DeleteTagClt(pairNick.c_str()); }, 0},

        {"GetMsgNames", "names", [&] { return X().GetMsgNames(nick, &out); }, 0},
        {"GetMsgNames", "no formats", [&] { return X().GetMsgNames("none", &out); }, 7},
        {"GetMsgNames", "variant not cleared", [&] { return X().GetMsgNames(nick, &uncleared); },
         12},
        {"GetTagNames", "names", [&] { return X().GetTagNames(nick, &out); }, 0},
        {"GetTagNames", "no tag collection", [&] { return X().GetTagNames("none", &out); }, 8},
        {"GetTagNames", "no tags in it", [&] { return X().GetTagNames(bare, &out); }, 65},
        {"GetTagNames", "no variant", [&] { return X().GetTagNames(nick, nullptr); }, 12},

        {"CompareMsgFmts", "matched", [&] { return X().CompareMsgFmts(nick, &alarm, name); }, 0},
        {"CompareMsgFmts", "no record", [&] { return X().CompareMsgFmts(nick, nullptr, name); },
         29},
        {"CompareMsgFmts", "no formats", [&] { return X().CompareMsgFmts("none", &alarm, name); },
         7},
        {"CompareMsgFmts", "unknown stream",
         [&] { return X().CompareMsgFmts(nick, &unknownStream, name); }, 9},
        {"CompareMsgFmts", "unknown function",
         [&] { return X().CompareMsgFmts(nick, &unknownFunction, name); }, 10},
        {"CompareMsgFmts", "no format matches",
         [&] { return X().CompareMsgFmts(nick, &unmatched, name); }, 11},

        {"StorageTagItems", "stored",
         [&] { return X().StorageTagItems(nick, &alarm, nick, "Alarm_Report"); }, 0},
        {"StorageTagItems", "no record",
         [&] { return X().StorageTagItems(nick, nullptr, nick, "Alarm_Report"); }, 29},
        {"StorageTagItems", "no formats",
         [&] { return X().StorageTagItems(nick, &alarm, "none", "Alarm_Report"); }, 7},
        {"StorageTagItems", "no tags",
         [&] { return X().StorageTagItems("none", &alarm, nick, "Alarm_Report"); }, 8},
        {"StorageTagItems", "unknown stream",
         [&] { return X().StorageTagItems(nick, &unknownStream, nick, "Alarm_Report"); }, 9},
        {"StorageTagItems", "unknown function",
         [&] { return X().StorageTagItems(nick, &unknownFunction, nick, "Alarm_Report"); }, 10},
        {"StorageTagItems", "no such format",
         [&] { return X().StorageTagItems(nick, &alarm, nick, "Nothing"); }, 11},
        {"StorageTagItems", "another header",
         [&] { return X().StorageTagItems(nick, &alarm, nick, "Alarm_Ack"); }, 51},
        {"StorageTagItems", "another body",
         [&] { return X().StorageTagItems(nick, &shortAlarm, nick, "Alarm_Report"); }, 52},
        {"StorageTagItems", "no body",
         [&] { return X().StorageTagItems(nick, &bareAlarm, nick, "Alarm_Report"); }, 53},
        {"StorageTagItems", "no tags in the collection",
         [&] { return X().StorageTagItems(bare, &model, bare, "Model"); }, 0},

        {"CompareFormatAndStorageItems", "stored",
         [&] { return X().CompareFormatAndStorageItems(nick, nick, &alarm, matched); }, 0},
        {"CompareFormatAndStorageItems", "no record",
         [&] { return X().CompareFormatAndStorageItems(nick, nick, nullptr, matched); }, 29},
        {"CompareFormatAndStorageItems", "no formats",
         [&] { return X().CompareFormatAndStorageItems("none", nick, &alarm, matched); }, 7},
        {"CompareFormatAndStorageItems", "no tags",
         [&] { return X().CompareFormatAndStorageItems(nick, "none", &alarm, matched); }, 8},
        {"CompareFormatAndStorageItems", "unknown stream",
         [&] { return X().CompareFormatAndStorageItems(nick, nick, &unknownStream, matched); }, 9},
        {"CompareFormatAndStorageItems", "unknown function",
         [&] { return X().CompareFormatAndStorageItems(nick, nick, &unknownFunction, matched); },
         10},
        {"CompareFormatAndStorageItems", "no format matches",
         [&] { return X().CompareFormatAndStorageItems(nick, nick, &unmatched, matched); }, 11},
        {"CompareFormatAndStorageItems", "no tags in the collection",
         [&] { return X().CompareFormatAndStorageItems(bare, bare, &model, matched); }, 0},

        {"EncodeMessage", "built",
         [&] { return X().EncodeMessage(nick, "Alarm_Report", nick, &s, &f, &w, &out); }, 0},
        {"EncodeMessage", "no formats",
         [&] { return X().EncodeMessage("none", "Alarm_Report", nick, &s, &f, &w, &out); }, 7},
        {"EncodeMessage", "no tags",
         [&] { return X().EncodeMessage(nick, "Alarm_Report", "none", &s, &f, &w, &out); }, 8},
        {"EncodeMessage", "no such message",
         [&] { return X().EncodeMessage(nick, "Nothing", nick, &s, &f, &w, &out); }, 3},
        {"EncodeMessage", "a tag without value",
         [&] { return X().EncodeMessage(nick, "Host_Command", nick, &s, &f, &w, &out); }, 57},
        {"EncodeMessage", "no variant",
         [&] { return X().EncodeMessage(nick, "Alarm_Report", nick, &s, &f, &w, nullptr); }, 12},

        {"GetSystemBytes", "no formats",
         [&] { return X().GetSystemBytes("none", "Alarm_Report", &systemBytes); }, 7},
        {"GetSystemBytes", "never sent",
         [&] { return X().GetSystemBytes(nick, "Alarm_Report", &systemBytes); }, 58},

        {"GetItemInfo", "found",
         [&] { return X().GetItemInfo(nick, "ALID", 0, &type, &length, &size); }, 0},
        {"GetItemInfo", "no tag collection",
         [&] { return X().GetItemInfo("none", "ALID", 0, &type, &length, &size); }, 8},
        {"GetItemInfo", "no tags in it",
         [&] { return X().GetItemInfo(bare, "ALID", 0, &type, &length, &size); }, 63},
        {"GetItemInfo", "no such tag",
         [&] { return X().GetItemInfo(nick, "NOTHING", 0, &type, &length, &size); }, 62},
        {"GetItemInfo", "no value there",
         [&] { return X().GetItemInfo(nick, "ALID", 1, &type, &length, &size); }, 63},
        {"GetItemInfo", "no size output",
         [&] { return X().GetItemInfo(nick, "ALID", 0, &type, &length, nullptr); }, 24},

        {"GetItemValue(bytes)", "copied",
         [&] { return X().GetItemValue(nick, "ALID", 0, buffer, sizeof buffer); }, 0},
        {"GetItemValue(bytes)", "no tag collection",
         [&] { return X().GetItemValue("none", "ALID", 0, buffer, sizeof buffer); }, 8},
        {"GetItemValue(bytes)", "no value",
         [&] { return X().GetItemValue(nick, "ALID", 1, buffer, sizeof buffer); }, 4},
        {"GetItemValue(bytes)", "buffer too small",
         [&] { return X().GetItemValue(nick, "ALID", 0, buffer, 3); }, 24},
        {"GetItemValue(VARIANT)", "converted",
         [&] { return X().GetItemValue(nick, "ALID", 0, &out); }, 0},
        {"GetItemValue(VARIANT)", "no tag collection",
         [&] { return X().GetItemValue("none", "ALID", 0, &out); }, 8},
        {"GetItemValue(VARIANT)", "no value",
         [&] { return X().GetItemValue(nick, "NOTHING", 0, &out); }, 4},
        {"GetItemValue(VARIANT)", "variant not cleared",
         [&] { return X().GetItemValue(nick, "ALID", 0, &uncleared); }, 12},

        {"SetItemValueWithLock", "set",
         [&] { return X().SetItemValueWithLock(nick, "ALID", 1, UINT_1_TYPE, 1, &one, 1); }, 0},
        {"SetItemValueWithLock", "no tag collection",
         [&] { return X().SetItemValueWithLock("none", "ALID", 0, UINT_1_TYPE, 1, &one, 1); }, 8},
        {"SetItemValueWithLock", "no item type",
         [&] { return X().SetItemValueWithLock(nick, "ALID", 0, 97, 1, &one, 1); }, 17},
        {"SetItemValueWithLock", "negative length",
         [&] { return X().SetItemValueWithLock(nick, "ALID", 0, UINT_1_TYPE, -1, &one, 1); }, 16},
        {"SetItemValueWithLock", "data too small",
         [&] { return X().SetItemValueWithLock(nick, "ALID", 0, UINT_2_TYPE, 1, &one, 1); }, 24},
        {"SetItemValueWithLock", "no data",
         [&] { return X().SetItemValueWithLock(nick, "ALID", 0, UINT_1_TYPE, 1, nullptr, 1); }, 13},
        {"SetItemValueWithLock", "length 0",
         [&] { return X().SetItemValueWithLock(nick, "ALID", 0, UINT_1_TYPE, 0, &one, 1); }, 15},
        {"SetItemValueWithLock", "no such tag",
         [&] { return X().SetItemValueWithLock(nick, "NOTHING", 0, UINT_1_TYPE, 1, &one, 1); }, 62},
        {"SetItemValueWithLock", "no tags in it",
         [&] { return X().SetItemValueWithLock(bare, "ALID", 0, UINT_1_TYPE, 1, &one, 1); }, 62},
        {"SetItemValueWithLock", "negative index",
         [&] { return X().SetItemValueWithLock(nick, "ALID", -1, UINT_1_TYPE, 1, &one, 1); }, 63},

        {"SetItemValueByVal", "set",
         [&] { return X().SetItemValueByVal(nick, "ALID", 0, UINT_1_TYPE, 2, bytes); }, 0},
        {"SetItemValueByVal", "length 0",
         [&] { return X().SetItemValueByVal(nick, "ALID", 0, UINT_1_TYPE, 0, bytes); }, 25},
        {"SetItemValueByVal", "no array",
         [&] { return X().SetItemValueByVal(nick, "ALID", 0, UINT_1_TYPE, 1, text); }, 26},
        {"SetItemValueByVal", "2-byte characters",
         [&] { return X().SetItemValueByVal(nick, "ALID", 0, CHAR_2_TYPE, 1, text); }, 27},
        {"SetItemValueByVal", "no item type",
         [&] { return X().SetItemValueByVal(nick, "ALID", 0, 2, 1, bytes); }, 28},
        {"SetItemValueByVal", "beyond the array",
         [&] { return X().SetItemValueByVal(nick, "ALID", 0, UINT_1_TYPE, 3, bytes); }, 24},
        {"SetItemValueByVal", "text beyond its NUL",
         [&] { return X().SetItemValueByVal(nick, "ALID", 0, ASCII_TYPE, 5, text); }, 24},
        {"SetItemValueByRef", "no variant",
         [&] { return X().SetItemValueByRef(nick, "ALID", 0, UINT_1_TYPE, 1, nullptr); }, 26},

        {"GetTagType", "the type", [&] { return X().GetTagType(nick, "ALTX"); }, ASCII_TYPE},
        {"GetTagType", "no tag collection", [&] { return X().GetTagType("none", "ALTX"); }, 8},
        {"GetTagType", "no such tag", [&] { return X().GetTagType(nick, "NOTHING"); }, 62},
        {"GetTagType", "no tags in it", [&] { return X().GetTagType(bare, "ALTX"); }, 62},
        {"GetTagDefaultLength", "the length", [&] { return X().GetTagDefaultLength(nick, "ALCD"); },
         1},
        {"GetTagDefaultLength", "no tag collection",
         [&] { return X().GetTagDefaultLength("none", "ALCD"); }, 8},
        {"GetTagDefaultLength", "no such tag",
         [&] { return X().GetTagDefaultLength(nick, "NOTHING"); }, 62},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(std::string(row.operation) + ": " + row.when);
        EXPECT_EQ(row.call(), row.expected);
    }
    EXPECT_EQ(TolvaX::Success, TolvaX::MatchedFormatExit);
}
