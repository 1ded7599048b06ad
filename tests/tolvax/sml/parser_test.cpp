/*
 * Tests SMLParser_AllocMsgScriptList, which reads an SML text file into an array of MsgScript
 * messages. Each message has an optional SecsDataNode body tree and IF rules, and the function
 * also returns an array of ScriptEntry records from ENABLE and EVERY statements. SmlDir writes the
 * text into a scratch directory, and ParseResult runs the parse and keeps the return code (1
 * parsed, -2 parse error, -1 file not opened), the outputs and the error text. The cases cover
 * message headers, item values and their byte order, sizes and tag names, statement order, error
 * lines and buffers, the parser_error.out file, threads and the free functions.
 */
#include <gtest/gtest.h>
#include <tolva/smlparser.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sml_support.h"

using sml_test::Bytes;
using sml_test::ParseResult;
using sml_test::SmlDir;
namespace fs = std::filesystem;

TEST(SmlParser, MessageWithoutBody) {
    SmlDir dir;
    // A header with the W-bit and no body gives rc 1 and one message whose body, IF rules and
    // entries are all empty.
    ParseResult r(dir.Write("S1F1 W."));
    ASSERT_EQ(r.rc, 1);
    ASSERT_EQ(r.messageCount, 1);
    const MsgScript& m = r.Message(0);
    EXPECT_STREQ(m.name, "S1F1");
    EXPECT_EQ(m.stream, 1u);
    EXPECT_EQ(m.function, 1u);
    EXPECT_EQ(m.wbit, 1u);
    EXPECT_EQ(m.body, nullptr);
    EXPECT_EQ(m.ifRuleCount, 0u);
    EXPECT_EQ(m.ifRules, nullptr);
    // direction stays 0 when no direction statement names the message.
    EXPECT_EQ(m.direction, 0u);
    EXPECT_EQ(r.entries, nullptr);
    EXPECT_EQ(r.entryCount, 0);
}

TEST(SmlParser, MessageFormsAndStreamFunctionNames) {
    struct Case {
        std::string text;
        const char* name;
        uint32_t stream, function, wbit;
        bool body;
    };
    // longName has SML_NAME_SIZE characters and longestName one fewer. The longer one is stored as
    // an empty name, yet its message still parses.
    const std::string longName(SML_NAME_SIZE, 'n');
    const std::string longestName(SML_NAME_SIZE - 1, 'n');
    const std::vector<Case> cases = {
        {"S1F1.", "S1F1", 1, 1, 0, false},
        {"s6f11 <U1 1>.", "s6f11", 6, 11, 0, true},
        {"S1F3 W .", "S1F3", 1, 3, 1, false},
        {"S1F3 w <U1 1>.", "S1F3", 1, 3, 1, true},
        {"Hello: S2F41.", "Hello", 2, 41, 0, false},
        {"Hello : S2F41 <U1 1> .", "Hello", 2, 41, 0, true},
        {"'Are you there' : s1f1 W.", "Are you there", 1, 1, 1, false},
        {"Hello: \"S6F11\" W <U1 1>.", "Hello", 6, 11, 1, true},
        // The lower-case f wins; the first character is skipped whatever it is.
        {"X: S1F2f3.", "X", 1, 3, 0, false},
        {"X: 'x12 F7'.", "X", 12, 7, 0, false},
        {"X: MyFile.", "X", 0, 0, 0, false},
        {"\"S0009F0001\".", "S0009F0001", 9, 1, 0, false},
        {longestName + ": S1F1.", longestName.c_str(), 1, 1, 0, false},
        {longName + ": S1F1.", "", 1, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SmlDir dir;
        ParseResult r(dir.Write(c.text));
        ASSERT_EQ(r.rc, 1) << r.error;
        ASSERT_EQ(r.messageCount, 1);
        const MsgScript& m = r.Message(0);
        EXPECT_STREQ(m.name, c.name);
        EXPECT_EQ(m.stream, c.stream);
        EXPECT_EQ(m.function, c.function);
        EXPECT_EQ(m.wbit, c.wbit);
        EXPECT_EQ(m.body != nullptr, c.body);
    }
}

TEST(SmlParser, ListOfTwoMembers) {
    SmlDir dir;
    // A list of type 1 with two U1 members of type 165, where the [2] size matches the members
    // written.
    ParseResult r(dir.Write("S1F3\n<L [2]\n  <U1 1>\n  <U1 2>\n>."));
    ASSERT_EQ(r.rc, 1) << r.error;
    const SecsDataNode* list = r.Body();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->type, 1u);
    EXPECT_EQ(list->count, 2);
    // The root is at level 0 and its members at level 1, each pointing back to the list as parent.
    EXPECT_EQ(list->level, 0);
    EXPECT_EQ(list->minLength, 0);
    // A list keeps no minimum or maximum length and no data; its members are in children.
    EXPECT_EQ(list->maxLength, 0);
    EXPECT_EQ(list->parent, nullptr);
    EXPECT_EQ(list->data, nullptr);
    ASSERT_NE(list->children, nullptr);
    for (int i = 0; i < 2; ++i) {
        const SecsDataNode* member = list->children[i];
        EXPECT_EQ(member->type, 165u);
        EXPECT_EQ(member->count, 1);
        EXPECT_EQ(member->level, 1);
        EXPECT_EQ(member->parent, list);
        EXPECT_EQ(member->children, nullptr);
        // Bytes copies the node's first n data bytes, and each member holds its single byte.
        EXPECT_EQ(Bytes(*member, 1), std::vector<uint8_t>{static_cast<uint8_t>(i + 1)});
    }
}

namespace {

// One item written as the body of a message and what its node holds.
struct ValueCase {
    const char* item;
    uint32_t type;
    // count is in elements, and data holds count times the element size in bytes, most significant
    // byte first.
    int32_t count;
    std::vector<uint8_t> data;
};

// Parses each item as the body of an S1F1 message. When no size is written, the minimum and
// maximum lengths equal the count, and a case without data expects a null data pointer.
void ExpectValues(const std::vector<ValueCase>& cases) {
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.item);
        SmlDir dir;
        ParseResult r(dir.Write(std::string("S1F1 ") + c.item + "."));
        ASSERT_EQ(r.rc, 1) << r.error;
        const SecsDataNode& node = *r.Body();
        EXPECT_EQ(node.type, c.type);
        EXPECT_EQ(node.count, c.count);
        EXPECT_EQ(node.minLength, c.count);
        EXPECT_EQ(node.maxLength, c.count);
        EXPECT_EQ(node.variable, 0u);
        EXPECT_EQ(node.level, 0);
        EXPECT_EQ(node.data == nullptr, c.data.empty());
        EXPECT_EQ(Bytes(node, c.data.size()), c.data);
    }
}

}  // namespace

// Multi-byte elements are stored big-endian: I2 258 is 01 02, I2 -2 is FF FE, and F4 1.0 is 3F 80
// 00 00.
TEST(SmlParser, ValuesConvertPerTypeMostSignificantByteFirst) {
    // 1e39 is beyond float range and becomes +infinity, 7F 80 00 00. In 'it''s' both quotes stay,
    // so count is 5. A value of the wrong kind leaves count 0 and no data.
    ExpectValues({
        {"<B 1 255 0 0xFF>", 33, 4, {0x01, 0xFF, 0x00, 0xFF}},
        {"<BOOLEAN 1 0>", 37, 2, {0x01, 0x00}},
        {"<I1 -1 127>", 101, 2, {0xFF, 0x7F}},
        {"<U1 255 0x00>", 165, 2, {0xFF, 0x00}},
        {"<I2 -2 258>", 105, 2, {0xFF, 0xFE, 0x01, 0x02}},
        {"<U2 65535 0>", 169, 2, {0xFF, 0xFF, 0x00, 0x00}},
        {"<U4 258>", 177, 1, {0x00, 0x00, 0x01, 0x02}},
        {"<I4 -1 0x7FFFFFFF>", 113, 2, {0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}},
        {"<F8 1.5>", 129, 1, {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
        {"<F8 -2e0 .25>", 129, 2, {0xC0, 0, 0, 0, 0, 0, 0, 0, 0x3F, 0xD0, 0, 0, 0, 0, 0, 0}},
        {"<F4 1.0>", 145, 1, {0x3F, 0x80, 0x00, 0x00}},
        {"<F4 -2.5 1e39>", 145, 2, {0xC0, 0x20, 0x00, 0x00, 0x7F, 0x80, 0x00, 0x00}},
        {"<A \"abc\">", 65, 3, {'a', 'b', 'c'}},
        {"<A 'it''s'>", 65, 5, {'i', 't', '\'', '\'', 's'}},
        {"<J S1F1>", 69, 4, {'S', '1', 'F', '1'}},
        // Values of another kind than the type takes are dropped.
        {"<U1 1.5>", 165, 0, {}},
        {"<U4 abc>", 177, 0, {}},
        {"<A 1 2>", 65, 0, {}},
        {"<J 1.0>", 69, 0, {}},
        {"<A \"\">", 65, 0, {}},
        {"<L 1 2>", 1, 0, {}},
    });
}

// SML as engineers write it: each case gave a silently wrong result before
// (noted as "was"), and gives what it means now.
TEST(SmlParser, ValuesAsEngineersWriteThem) {
    // F4 4294967295 rounds to 2^32, 4F 80 00 00. F8 9007199254740993 is 2^53+1 and rounds to 2^53,
    // 43 40 00 00 00 00 00 00. TRUE and FALSE are matched in any case, even quoted, and only for
    // Boolean items.
    ExpectValues({
        // Every value that fits its type, exactly. Was: saturated at 2^31-1,
        // or cut to the element's low bits.
        {"<U4 3000000000>", 177, 1, {0xB2, 0xD0, 0x5E, 0x00}},  // was 7F FF FF FF
        {"<U4 4294967295 0xFFFFFFFF>", 177, 2, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"<I4 -2147483648 2147483647>", 113, 2, {0x80, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF}},
        {"<I2 -32768 32767>", 105, 2, {0x80, 0x00, 0x7F, 0xFF}},
        {"<I1 -128 -0 007>", 101, 3, {0x80, 0x00, 0x07}},
        // Hexadecimal values are the element's bits, for signed types too.
        {"<I1 0x80 0xFF>", 101, 2, {0x80, 0xFF}},
        {"<I2 0xFFFF>", 105, 1, {0xFF, 0xFF}},
        {"<I4 0x80000000>", 113, 1, {0x80, 0, 0, 0}},
        // Integers for floating items are those numbers. Was: nothing stored.
        {"<F4 1>", 145, 1, {0x3F, 0x80, 0x00, 0x00}},
        {"<F8 1 2>", 129, 2, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0}},
        {"<F4 -3 0x10>", 145, 2, {0xC0, 0x40, 0x00, 0x00, 0x41, 0x80, 0x00, 0x00}},
        {"<F4 4294967295>", 145, 1, {0x4F, 0x80, 0x00, 0x00}},
        {"<F8 9007199254740993>", 129, 1, {0x43, 0x40, 0, 0, 0, 0, 0, 0}},  // nearest double
        {"<F8 99999999999999999999 -99999999999999999999>",
         129,
         2,
         {0x44, 0x15, 0xAF, 0x1D, 0x78, 0xB5, 0x8C, 0x40, 0xC4, 0x15, 0xAF, 0x1D, 0x78, 0xB5, 0x8C,
          0x40}},
        // TRUE and FALSE in any case for a Boolean. Was: nothing stored.
        {"<BOOLEAN TRUE>", 37, 1, {0x01}},
        {"<BOOLEAN FALSE>", 37, 1, {0x00}},
        {"<BOOLEAN true>", 37, 1, {0x01}},
        {"<BOOLEAN True>", 37, 1, {0x01}},
        {"<BOOLEAN fAlSe>", 37, 1, {0x00}},
        {"<BOOLEAN 'True'>", 37, 1, {0x01}},
        {"<BOOLEAN [1] TRUE TAG=Flag>", 37, 1, {0x01}},
        {"<BOOLEAN yes>", 37, 0, {}},  // any other word is dropped, as before
        {"<BOOLEAN TRUEX>", 37, 0, {}},
        {"<U1 TRUE>", 165, 0, {}},  // only Boolean items take the words
        // Bytes above 0x7F in strings stay as written. Was: dropped.
        {"<A \"\xC2\xB0"
         "C\">",
         65,
         3,
         {0xC2, 0xB0, 'C'}},  // UTF-8
        {"<A \"\xB0"
         "C\">",
         65,
         2,
         {0xB0, 'C'}},  // Latin-1
        // A string ends at the quote that closes it; a quote that cannot end the
        // item stays. Was: the string ran to the line's last quote.
        {"<A \"say \"hi\" now\">",
         65,
         12,
         {'s', 'a', 'y', ' ', '"', 'h', 'i', '"', ' ', 'n', 'o', 'w'}},
        {"<A \"x\" TAG=T> * the \"model\"\n", 65, 1, {'x'}},
    });
}

TEST(SmlParser, QuotedStringsEndAtTheirClosingQuote) {
    // Was: one item holding MDLN"> <A "REV.
    SmlDir dir;
    // In 'it's' the quote after t is followed by s, so it cannot end the item and stays, giving
    // count 4. The IF statement names its message by the quoted name Are you there.
    ParseResult r(
        dir.Write("S1F2 <L <A \"MDLN\"> <A \"REV\">>.\n"
                  "'Are you there': S1F1 W <L <A 'it's' TAG=\"Name\"> <A \"\">>.\n"
                  "IF \"Are you there\" S1F2."));
    ASSERT_EQ(r.rc, 1) << r.error;
    ASSERT_EQ(r.messageCount, 2);
    const SecsDataNode* list = r.Body(0);
    ASSERT_EQ(list->count, 2);
    EXPECT_EQ(Bytes(*list->children[0], 4), (std::vector<uint8_t>{'M', 'D', 'L', 'N'}));
    EXPECT_EQ(list->children[1]->count, 3);
    EXPECT_EQ(Bytes(*list->children[1], 3), (std::vector<uint8_t>{'R', 'E', 'V'}));

    const MsgScript& ayt = r.Message(1);
    EXPECT_STREQ(ayt.name, "Are you there");
    ASSERT_EQ(ayt.body->count, 2);
    EXPECT_EQ(ayt.body->children[0]->count, 4);
    EXPECT_STREQ(ayt.body->children[0]->tagName, "Name");
    // An empty string gives count 0.
    EXPECT_EQ(ayt.body->children[1]->count, 0);
    ASSERT_EQ(ayt.ifRuleCount, 1u);
    EXPECT_STREQ(ayt.ifRules[0].replyName, "S1F2");
}

TEST(SmlParser, NumbersThatDoNotFitAreErrorsWithTheirLine) {
    // Was: saturated or cut to the low bits, and stored without a word.
    struct Case {
        std::string text;
        int line;
    };
    const std::vector<Case> cases = {
        {"S1F1 <U4 4294967296>.", 1},
        {"S1F1 <U4 0x100000000>.", 1},
        {"S1F1 <U4 -1>.", 1},
        {"S1F1 <U4 18446744073709551616>.", 1},
        {"S1F1 <U1 300>.", 1},
        {"S1F1 <U1 256>.", 1},
        {"S1F1 <U2 65536>.", 1},
        {"S1F1 <U2 0x10000>.", 1},
        {"S1F1 <B 256>.", 1},
        {"S1F1 <B 0x1FF>.", 1},
        {"S1F1 <B -1>.", 1},
        {"S1F1 <BOOLEAN 256>.", 1},
        {"S1F1 <I1 128>.", 1},
        {"S1F1 <I1 -129>.", 1},
        {"S1F1 <I1 0x100>.", 1},
        {"S1F1 <I2 32768>.", 1},
        {"S1F1 <I4 2147483648>.", 1},
        {"S1F1 <I4 -2147483649>.", 1},
        // The first value that does not fit gives the line.
        {"S1F1\n<L\n  <U1 1\n    2\n    300 400>\n>.", 5},
        {"S1F1.\nS1F2 <L <U1 [N] 1> <U2 1 2 3\n 70000\n>>.", 3},
        // A size is a count: at most 2^31-1. A negative size is still not used.
        {"S1F1 <A [2147483648]>.", 1},
        {"S1F1\n<A [0x80000000] \"x\">.", 2},
        // Periods are unsigned 32 bits; IF sizes signed 32 bits.
        {"S1F1.\nEVERY 4294967296 SEND S1F1.", 2},
        {"S1F1.\nEVERY -1 SEND S1F1.", 2},
        {"S1F1.\nIF S1F1 (T = <U1 [2147483648] 1>) S1F2.", 2},
        {"S1F1.\nIF S1F1 (T = <U4 [1]\n 4294967296>) S1F2.", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SmlDir dir;
        ParseResult r(dir.Write(c.text));
        // A value out of range fails the whole parse with rc -2 and no messages, naming the line
        // of the first value that does not fit.
        EXPECT_EQ(r.rc, -2);
        EXPECT_EQ(r.messages, nullptr);
        EXPECT_EQ(r.error, "Line #" + std::to_string(c.line) + ": Value out of range.");
    }

    // The largest values that fit.
    SmlDir dir;
    // Limits that still pass: size 2147483647, period 4294967295, and IF sizes at both int32
    // extremes. The size -5000000000 is accepted and not used.
    ParseResult r(
        dir.Write("S1F1 <L <A [2147483647]> <U1 [-5000000000]>>.\n"
                  "EVERY 4294967295 SEND S1F1.\n"
                  "IF S1F1 (T = <U1 [-2147483648] 1>) S1F2.\n"
                  "IF S1F1 (T = <L [2147483647] 1>) S1F2."));
    ASSERT_EQ(r.rc, 1) << r.error;
    EXPECT_EQ(r.Body()->children[0]->count, 2147483647);
    // The negative size leaves the node's count at 0.
    EXPECT_EQ(r.Body()->children[1]->count, 0);
    EXPECT_EQ(r.entries[0]->period, 4294967295u);
    // The IF condition's size -2147483648 is kept as its minimum length.
    EXPECT_EQ(r.Message(0).ifRules[0].condition->minLength, -2147483647 - 1);
    // A list condition takes its count from its size.
    EXPECT_EQ(r.Message(0).ifRules[1].condition->count, 2147483647);
}

TEST(SmlParser, SizesAndTagBindings) {
    struct Case {
        const char* item;
        int32_t count, minimum, maximum;
        uint32_t variable;
        const char* tag;
        bool data;
    };
    // Written values override a fixed size, so [10] with "abc" gives 3. A range [2..5] sets
    // minimum and maximum, with count at the minimum until values are written. N or n sets
    // variable, zero or negative sizes give 0, 007 is decimal 7, and TAG works in either case,
    // with spaces or quotes.
    const std::vector<Case> cases = {
        {"<A [10]>", 10, 10, 10, 0, "", false},
        {"<A [10] \"abc\">", 3, 3, 3, 0, "", true},
        {"<U1 [2..5]>", 2, 2, 5, 0, "", false},
        {"<U1 [2..5] 1 2 3>", 3, 2, 5, 0, "", true},
        {"<U1 [007..0010] TAG=Range>", 7, 7, 10, 0, "Range", false},
        {"<U1 [N]>", 0, 0, 0, 1, "", false},
        {"<U1 [n] 7 TAG = Speed>", 1, 1, 1, 1, "Speed", true},
        {"<U1 [0]>", 0, 0, 0, 0, "", false},
        {"<U1 [-3]>", 0, 0, 0, 0, "", false},
        {"<U2 [4] TAG=Four>", 4, 4, 4, 0, "Four", false},
        {"<U1 1 tag=Low>", 1, 1, 1, 0, "Low", true},
        {"<L [0]>", 0, 0, 0, 0, "", false},
        {"<L [N] TAG=Empty>", 0, 0, 0, 1, "Empty", false},
        // Lists count their written members; their own size is not used.
        {"<L [3] <U1 1>>", 1, 0, 0, 0, "", false},
        {"<L [N] TAG=Rows <U1 1> <U1 2>>", 2, 0, 0, 1, "Rows", false},
        {"<L TAG=\"Group\" <U1 1>>", 1, 0, 0, 0, "Group", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        SmlDir dir;
        ParseResult r(dir.Write(std::string("S1F1 ") + c.item + "."));
        ASSERT_EQ(r.rc, 1) << r.error;
        const SecsDataNode& node = *r.Body();
        EXPECT_EQ(node.count, c.count);
        EXPECT_EQ(node.minLength, c.minimum);
        EXPECT_EQ(node.maxLength, c.maximum);
        EXPECT_EQ(node.variable, c.variable);
        EXPECT_STREQ(node.tagName, c.tag);
        EXPECT_EQ(node.data != nullptr, c.data);
        EXPECT_EQ(node.level, 0);
    }
}

TEST(SmlParser, ListWithASizeButNoMembersKeepsTheLevelsBalanced) {
    SmlDir dir;
    // An empty sized inner list must not leave the depth raised: the member after it and the next
    // message's body must come out at levels 1 and 0.
    ParseResult r(dir.Write("S1F1 <L <L [3]> <U1 1>>.\nS1F2 <U1 2>."));
    ASSERT_EQ(r.rc, 1) << r.error;
    const SecsDataNode* root = r.Body(0);
    ASSERT_EQ(root->count, 2);
    const SecsDataNode* sized = root->children[0];
    EXPECT_EQ(sized->type, 1u);
    // Its count comes from [3] although it has no children.
    EXPECT_EQ(sized->count, 3);
    EXPECT_EQ(sized->children, nullptr);
    EXPECT_EQ(sized->level, 1);
    EXPECT_EQ(root->children[1]->level, 1);
    EXPECT_EQ(r.Body(1)->level, 0);
}

TEST(SmlParser, DirectionEnableAndEveryStatements) {
    SmlDir dir;
    ParseResult r(dir.Write(
        "S1F1 W.\nS1F2.\nS1F1 W.\n"
        "S1F1 E->H.\nS1F2 e<-h .\nS1F2 E->H.\nS9F9 E<-H.\n"
        "ENABLE S9F3.\nenable s9f5.\nENABLE S9F2.\nENABLE S1F1.\nENABLE S09F001.\nENABLE Hello.\n"
        "EVERY 10 SEND S1F1.\nevery 0x10 send Status_Poll.\n"));
    ASSERT_EQ(r.rc, 1) << r.error;
    ASSERT_EQ(r.messageCount, 3);
    // E->H on the first S1F1 gives direction 1. S9F9 matches no message and adds none, since the
    // count stays 3.
    EXPECT_EQ(r.Message(0).direction, 1u);
    EXPECT_EQ(r.Message(1).direction, 1u);  // the later statement wins
    EXPECT_EQ(r.Message(2).direction, 0u);  // only the first message of a name
    // Of the six ENABLE statements three become entries, with period 0 and s9f5 stored as S9F5.
    // The EVERY entries take their period, with 0x10 read as 16.
    ASSERT_EQ(r.entryCount, 5);
    const std::vector<std::pair<std::string, uint32_t>> expected = {
        {"S9F3", 0}, {"S9F5", 0}, {"S9F1", 0}, {"S1F1", 10}, {"Status_Poll", 16}};
    for (int i = 0; i < r.entryCount; ++i) {
        EXPECT_EQ(r.entries[i]->name, expected[static_cast<size_t>(i)].first);
        EXPECT_EQ(r.entries[i]->period, expected[static_cast<size_t>(i)].second);
    }
}

TEST(SmlParser, IfRulesNameTheirTriggerMessage) {
    SmlDir dir;
    ParseResult r(
        dir.Write("Are_You_There: S1F1 W.\nS6F11 W.\n"
                  "IF S1F1 S1F2.\n"
                  "IF Are_You_There On_Line_Data.\n"
                  "IF S6F11 (CEID = <U4 [1] 258>) S6F12.\n"
                  "IF S6F11 (Rows = <L [2] 7>) S6F12.\n"
                  "IF S6F11 (Speed = <U1 [3] 1.5>) S6F12.\n"
                  "IF Nowhere (X = <U1 [1] 1>) S1F2.\n"));
    ASSERT_EQ(r.rc, 1) << r.error;
    ASSERT_EQ(r.messageCount, 2);

    const MsgScript& ayt = r.Message(0);
    ASSERT_EQ(ayt.ifRuleCount, 1u);
    EXPECT_STREQ(ayt.ifRules[0].replyName, "On_Line_Data");
    // A rule without a parenthesized condition has a null condition, and its trigger may be the
    // message's name instead of its S and F numbers.
    EXPECT_EQ(ayt.ifRules[0].condition, nullptr);

    const MsgScript& event = r.Message(1);
    // The rule for Nowhere matches no message and is not attached to either one, so S6F11 gets
    // three rules.
    ASSERT_EQ(event.ifRuleCount, 3u);
    const SecsDataNode* ceid = event.ifRules[0].condition;
    ASSERT_NE(ceid, nullptr);
    EXPECT_STREQ(event.ifRules[0].replyName, "S6F12");
    EXPECT_EQ(ceid->type, 177u);
    EXPECT_STREQ(ceid->tagName, "CEID");
    EXPECT_EQ(ceid->count, 1);
    EXPECT_EQ(ceid->minLength, 1);
    EXPECT_EQ(ceid->maxLength, 1);
    EXPECT_EQ(ceid->level, 0);
    EXPECT_EQ(ceid->parent, nullptr);
    // The U4 condition 258 is stored big-endian as 00 00 01 02, with the condition's tag CEID.
    EXPECT_EQ(Bytes(*ceid, 4), (std::vector<uint8_t>{0, 0, 1, 2}));

    const SecsDataNode* rows = event.ifRules[1].condition;
    EXPECT_EQ(rows->type, 1u);
    EXPECT_EQ(rows->count, 2);  // a list condition counts its size
    EXPECT_EQ(rows->data, nullptr);

    const SecsDataNode* speed = event.ifRules[2].condition;
    EXPECT_EQ(speed->count, 0);  // mismatched values, and no fallback to the size
    EXPECT_EQ(speed->minLength, 3);
    EXPECT_EQ(speed->data, nullptr);
}

TEST(SmlParser, StatementSectionsFollowTheMessages) {
    struct Case {
        const char* text;
        int rc;
    };
    // Messages come first, and ENABLE/EVERY and IF sections may follow in either order. A message
    // after a statement, a return to an earlier section, a file of statements only, or an empty
    // file gives -2.
    const std::vector<Case> cases = {
        {"S1F1.\nIF S1F1 S1F2.\nENABLE S9F1.\n", 1},
        {"S1F1.\nENABLE S9F1.\nIF S1F1 S1F2.\n", 1},
        {"S1F1.\nENABLE S9F1.\nS1F2.\n", -2},
        {"S1F1.\nIF S1F1 S1F2.\nS1F2.\n", -2},
        {"S1F1.\nENABLE S9F1.\nIF S1F1 S1F2.\nENABLE S9F3.\n", -2},
        {"ENABLE S9F1.\n", -2},
        {"", -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SmlDir dir;
        ParseResult r(dir.Write(c.text));
        EXPECT_EQ(r.rc, c.rc) << r.error;
    }
}

TEST(SmlParser, SyntaxErrorsReportTheLineOfTheOffendingToken) {
    struct Case {
        std::string text;
        int line;
    };
    // The line is the one where the parse fails. It is one past the last line when input ends
    // inside a statement or holds no message. Names of SML_NAME_SIZE characters in TAG, IF and
    // EVERY are syntax errors, unlike a message name, which becomes empty.
    const std::vector<Case> cases = {
        {"S1F1.\nS1F2.\n\n\n\n\nS1F3 <U1 1.", 7},
        {"S1F1 <U1>.", 1},         // neither values nor size
        {"S1F1\n<U1 1 2.5>.", 2},  // integers mixed with floats
        {"S1F1 <A a b>.", 1},      // two names
        {"S1F1 WAIT.", 1},
        {"S1F1. <U1 1>", 1},          // nothing may follow a complete file
        {"S1F1 /* unclosed\n\n", 3},  // end of input inside a statement
        {"\n\n", 3},                  // no message at all
        {"Hello.", 1},                // no f or F to read stream and function
        {"Hello: World <U1 1>.", 1},
        {"\"\".", 1},
        {"S1F1 <U1 <U1 1>>.", 1},      // members in an item that is not a list
        {"S1F1\n<U1 1>\n<U1 2>.", 3},  // a body has one root item
        {"S1F1 <L <U1 1>> <L <U1 2>>.", 1},
        {"S1F1 <L [1..2] <U1 1>>.", 1},  // a range gives no list size
        {"S1F1 <U1 1 TAG=" + std::string(SML_NAME_SIZE, 't') + ">.", 1},
        {"S1F1.\nIF S1F1 " + std::string(SML_NAME_SIZE, 'r') + ".", 2},
        {"S1F1.\nIF S1F1 (" + std::string(SML_NAME_SIZE, 't') + " = <U1 [1] 1>) S1F2.", 2},
        {"S1F1.\nEVERY 5 SEND " + std::string(SML_NAME_SIZE, 'e') + ".", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SmlDir dir;
        ParseResult r(dir.Write(c.text));
        EXPECT_EQ(r.rc, -2);
        EXPECT_EQ(r.messages, nullptr);
        EXPECT_EQ(r.messageCount, 0);
        EXPECT_EQ(r.error, "Line #" + std::to_string(c.line) + ": Syntax Error.");
    }
}

TEST(SmlParser, NamesOfThirtyOneCharactersFitEveryField) {
    // SML_NAME_SIZE - 1 characters fit the tag name, the entry name, the IF reply name and the
    // condition's tag name, and each comes back whole.
    const std::string name(SML_NAME_SIZE - 1, 'x');
    SmlDir dir;
    ParseResult r(dir.Write("S1F1 <U1 1 TAG=" + name + ">.\nEVERY 1 SEND " + name + ".\nIF S1F1 (" +
                            name + " = <U1 [1] 1>) " + name + "."));
    ASSERT_EQ(r.rc, 1) << r.error;
    EXPECT_EQ(r.Body()->tagName, name);
    EXPECT_EQ(r.entries[0]->name, name);
    EXPECT_EQ(r.Message(0).ifRules[0].replyName, name);
    EXPECT_EQ(r.Message(0).ifRules[0].condition->tagName, name);
}

TEST(SmlParser, EntriesBeforeASyntaxErrorAreHandedOver) {
    SmlDir dir;
    ParseResult r(dir.Write("S1F1 <U1 1>.\nS1F2.\nENABLE S9F1.\nEVERY 3 SEND S1F1.\nEVERY x"));
    EXPECT_EQ(r.rc, -2);
    EXPECT_EQ(r.error, "Line #5: Syntax Error.");
    EXPECT_EQ(r.messages, nullptr);
    ASSERT_EQ(r.entryCount, 2);
    EXPECT_STREQ(r.entries[0]->name, "S9F1");
    EXPECT_STREQ(r.entries[1]->name, "S1F1");
}

TEST(SmlParser, EchoedBytesPrecedeTheErrorText) {
    SmlDir dir;
    // The bytes 0xE9 and 0xFF from the input appear in the error text before the message, in input
    // order. A parse that succeeds leaves the text empty even though it read 0xE9.
    ParseResult r(dir.Write("S1F1 \xE9<U1 1>.\n\xFF S1F2 <"));
    EXPECT_EQ(r.rc, -2);
    EXPECT_EQ(r.error, "\xE9\xFFLine #2: Syntax Error.");

    ParseResult echoedButParsed(dir.Write("S1F1 \xE9<U1 1>."));
    EXPECT_EQ(echoedButParsed.rc, 1);
    EXPECT_EQ(echoedButParsed.error, "");
}

TEST(SmlParser, ErrorTextIsCutToTheBuffer) {
    SmlDir dir;
    const std::string path = dir.Write("S1F1 <");
    // An 8-byte buffer holds 7 characters plus the terminator, and a 1-byte buffer holds only the
    // terminator.
    ParseResult small(path, 8);
    EXPECT_EQ(small.rc, -2);
    EXPECT_EQ(small.error, "Line #1");
    ParseResult one(path, 1);
    EXPECT_EQ(one.error, "");
    // No buffer at all still gives the result.
    MsgScript** messages = nullptr;
    ScriptEntry** entries = nullptr;
    int messageCount = -1, entryCount = -1;
    // A null error buffer of size 0 still gives -2 and resets the message outputs.
    EXPECT_EQ(SMLParser_AllocMsgScriptList(path.c_str(), nullptr, 0, &messages, &messageCount,
                                           &entries, &entryCount),
              -2);
    EXPECT_EQ(messages, nullptr);
    EXPECT_EQ(messageCount, 0);
}

TEST(SmlParser, TokenBufferOverflowFailsTheParseWithItsLine) {
    // Was: "Token buffer overflow" without a line.
    SmlDir dir;
    ParseResult r(dir.Write("S1F1 <A \"" + std::string(200, 'a') + "\">."));
    EXPECT_EQ(r.rc, -2);
    EXPECT_EQ(r.error, "Line #1: Token buffer overflow.");
    EXPECT_EQ(r.messages, nullptr);

    ParseResult later(dir.Write("S1F1\n<L\n  <A \"x\">\n  <U4 " + std::string(120, '9') + ">>."));
    EXPECT_EQ(later.rc, -2);
    EXPECT_EQ(later.error, "Line #4: Token buffer overflow.");
}

TEST(SmlParser, DeepNestingIsASyntaxErrorNotACrash) {
    auto nested = [](int depth) {
        std::string text = "S1F1 ";
        for (int i = 0; i < depth; ++i)
            text += "<L ";
        text += "<U1 1>";
        for (int i = 0; i < depth; ++i)
            text += ">";
        return text + ".";
    };
    SmlDir dir;
    ParseResult fine(dir.Write(nested(40)));
    ASSERT_EQ(fine.rc, 1) << fine.error;
    const SecsDataNode* node = fine.Body();
    for (int level = 0; level < 40; ++level) {
        ASSERT_EQ(node->level, level);
        ASSERT_EQ(node->count, 1);
        node = node->children[0];
    }
    EXPECT_EQ(node->type, 165u);
    EXPECT_EQ(node->level, 40);

    ParseResult deep(dir.Write(nested(1000)));
    EXPECT_EQ(deep.rc, -2);
    EXPECT_EQ(deep.error, "Line #1: Syntax Error.");
}

TEST(SmlParser, MissingFileOrDirectoryCannotBeOpened) {
    SmlDir dir;
    // A missing file and a directory path both give -1. The outputs are set to null and zero, the
    // error buffer is untouched, and no parser_error.out is created.
    for (const std::string& path : {dir.path() + "/missing.sml", dir.path()}) {
        MsgScript* someMessage = nullptr;
        ScriptEntry* someEntry = nullptr;
        MsgScript** messages = &someMessage;  // not null before the call
        ScriptEntry** entries = &someEntry;
        int messageCount = 5, entryCount = 5;
        char error[16] = "untouched";
        EXPECT_EQ(SMLParser_AllocMsgScriptList(path.c_str(), error, sizeof error, &messages,
                                               &messageCount, &entries, &entryCount),
                  -1);
        EXPECT_EQ(messages, nullptr);
        EXPECT_EQ(entries, nullptr);
        EXPECT_EQ(messageCount, 0);
        EXPECT_EQ(entryCount, 0);
        EXPECT_STREQ(error, "untouched");
    }
    EXPECT_FALSE(fs::exists(dir.path() + "/parser_error.out"));
    // All-null arguments also give -1.
    EXPECT_EQ(SMLParser_AllocMsgScriptList(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
              -1);
}

TEST(SmlParser, ErrorFileIsRemovedAndNeverWrittenThroughALink) {
    SmlDir dir;
    const std::string good = dir.Write("S1F1.", "good.sml");
    const std::string bad = dir.Write("S1F1 <", "bad.sml");
    const std::string errorFile = dir.path() + "/parser_error.out";

    // A leftover parser_error.out is removed by a successful parse, and a failed parse leaves none
    // behind.
    std::ofstream(errorFile) << "left over";
    {
        ParseResult r(good);
        EXPECT_EQ(r.rc, 1);
    }
    EXPECT_FALSE(fs::exists(errorFile));
    {
        ParseResult r(bad);
        EXPECT_EQ(r.error, "Line #1: Syntax Error.");
    }
    EXPECT_FALSE(fs::exists(errorFile));

    // A link planted under the name is replaced, not followed.
    const std::string victim = dir.path() + "/victim.txt";
    std::ofstream(victim) << "precious";
    // A symlink at that name is removed without writing to its target, which still holds
    // "precious" afterwards.
    fs::create_symlink(victim, errorFile);
    {
        ParseResult r(bad);
        EXPECT_EQ(r.error, "Line #1: Syntax Error.");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(errorFile)));
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");

    // When the name cannot be used the error text still arrives.
    fs::create_directory(errorFile);
    {
        // With a directory at that name, the error text still reaches the buffer and the directory
        // stays.
        ParseResult r(bad);
        EXPECT_EQ(r.rc, -2);
        EXPECT_EQ(r.error, "Line #1: Syntax Error.");
    }
    EXPECT_TRUE(fs::is_directory(errorFile));
}

TEST(SmlParser, ParsesFromSeveralThreadsStayApart) {
    SmlDir dir;
    const std::string good =
        dir.Write("S1F1 <L <U1 1> <A \"x\">>.\nEVERY 1 SEND S1F1.", "good.sml");
    const std::string bad = dir.Write("S1F1.\n\nS1F2 <U1", "bad.sml");
    std::atomic<int> failures{0};
    auto run = [&](const std::string& path, bool expectGood) {
        for (int i = 0; i < 200; ++i) {
            ParseResult r(path);
            const bool ok = expectGood ? r.rc == 1 && r.messageCount == 1 && r.entryCount == 1 &&
                                             r.Body()->count == 2 && r.error.empty()
                                       : r.rc == -2 && r.error == "Line #3: Syntax Error." &&
                                             r.messages == nullptr;
            if (!ok)
                ++failures;
        }
    };
    std::thread a(run, good, true), b(run, bad, false), c(run, good, true);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(fs::exists(dir.path() + "/parser_error.out"));
}

TEST(SmlParser, FreeFunctionsAcceptWhatTheyAreDocumentedToAccept) {
    // Null lists free nothing and return 0, while a null node gives -1.
    EXPECT_EQ(SMLParser_FreeMsgList(nullptr, 3), 0);
    EXPECT_EQ(SMLParser_FreeScriptList(nullptr, 3), 0);
    EXPECT_EQ(SMLParser_DeleteSecsDataNode(nullptr), -1);

    // A count below 1 frees only the array.
    auto** messages = static_cast<MsgScript**>(std::calloc(2, sizeof(MsgScript*)));
    // Both calls return 1 after freeing only the array, and the calloc'd arrays are not freed
    // again here.
    EXPECT_EQ(SMLParser_FreeMsgList(messages, 0), 1);
    auto** entries = static_cast<ScriptEntry**>(std::calloc(2, sizeof(ScriptEntry*)));
    EXPECT_EQ(SMLParser_FreeScriptList(entries, -1), 1);

    // A body taken out of its message is freed on its own.
    SmlDir dir;
    ParseResult r(dir.Write("S1F1 <L <L <U1 1 2>> <A abc> <L [2]>>."));
    ASSERT_EQ(r.rc, 1) << r.error;
    // The body pointer is cleared after deletion so the message no longer refers to the freed
    // tree.
    MsgScript& message = *r.messages[0];
    EXPECT_EQ(SMLParser_DeleteSecsDataNode(message.body), 1);
    message.body = nullptr;
}
