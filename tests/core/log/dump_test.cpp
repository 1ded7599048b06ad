/*
 * Checks the text the connection writes for a received message. The expected output has a hex
 * block of header and body, a stream, function and W-flag line, an indented tree of the body's
 * items, a closing dot and a timing line. The fixture's Dump builds a record and logs it through a
 * fresh connection, written by the writer thread, by a stop, or by whichever comes first. It then
 * reads and deletes the day's file and strips the separator, and WithoutTiming and TreeOf trim
 * that text to the part a test compares. The tests cover item formats, malformed and truncated
 * bodies, deep nesting, the size limit of a single dump and the budget of what one stop writes.
 */
#include <gtest/gtest.h>
#include <tolva/platform/file.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "core/log/dump.h"
#include "core/log/timestamp.h"
#include "log_fixture.h"

using namespace tolva_test;

namespace {

const uint8_t kS6F11Header[10] = {0x80, 0x00, 0x86, 0x0B, 0x80, 0x01, 0x00, 0x00, 0x00, 0x2A};

class MessageDump : public ::testing::Test {
  protected:
    void SetUp() override {
        // With the clock fixed at this time, every timestamp in a dump reads 09:05:03.042.
        TestClock::Set(At(2024, 5, 7, 9, 5, 3, 42));
        ASSERT_TRUE(Tolva::Platform::CreateDirectory(dir_.path() + "/Log"));
    }
    void TearDown() override { TestClock::Restore(); }

    // The log text written for one message, without the separator line.
    // Who writes the dump: the writer or the stop, whichever comes first; the
    // writer, before the stop; or the stop, with no writer started.
    enum class By { Either, Writer, Stop };

    // A fresh connection per call gives each dump its own separator, which is stripped. Removing
    // the file afterwards lets the next call start from an empty file.
    std::string Dump(uint16_t stream, uint16_t function, int wbit, const uint8_t* header,
                     std::vector<uint8_t> body, By by = By::Either) {
        RECEIVE_DATA record{};
        record.Stream = stream;
        record.Function = function;
        record.WBit = wbit;
        std::memcpy(record.Header, header, 10);
        record.DataLength = static_cast<uint32_t>(body.size());
        // An empty body passes a null data pointer together with a zero length.
        record.pData = body.empty() ? nullptr : body.data();
        {
            TestConnection connection(dir_.path());
            if (by != By::Stop)
                connection.StartLogging();
            connection.LogMessage(record);
            if (!body.empty())
                std::memset(body.data(), 0xEE, body.size());  // the job copied it
            if (by == By::Writer) {
                // The timing line ends every dump, so seeing it at the file's end before the stop
                // proves that the writer wrote the dump.
                EXPECT_TRUE(WaitUntil([&] { return EndsWithTimingLine(); }));
            }
            connection.StopLogging();
        }
        std::string text = ReadFile(dir_.path() + "/Log/TEST_20240507.log");
        std::filesystem::remove(dir_.path() + "/Log/TEST_20240507.log");
        // rfind with position 0 can only match at the start, so this checks that the file begins
        // with the separator.
        EXPECT_EQ(text.rfind(kSeparator, 0), 0u);
        return text.substr(kSeparator.size());
    }

    // Whether the log's last line is a dump's timing line; reads only the end.
    bool EndsWithTimingLine() {
        static const std::string kTail = " seconds to log this message.\n";
        // Opening at the end makes tellg the file size without reading multi-megabyte dumps on
        // every poll.
        std::ifstream in(dir_.path() + "/Log/TEST_20240507.log", std::ios::binary | std::ios::ate);
        // A missing or shorter file cannot end with the timing line.
        if (!in || in.tellg() < static_cast<std::streamoff>(kTail.size()))
            return false;
        std::string end(kTail.size(), '\0');
        in.seekg(-static_cast<std::streamoff>(kTail.size()), std::ios::end);
        in.read(end.data(), static_cast<std::streamsize>(end.size()));
        return in && end == kTail;
    }

    // Splits off the timing line, which must be there (its number is nearly
    // always 0, but a dump may straddle a second), and returns the rest.
    static std::string WithoutTiming(const std::string& dump) {
        static const std::string kHead = "Program takes ";
        static const std::string kTail = " seconds to log this message.\n";
        const size_t head = dump.find(kHead);
        // The tail is searched from the head, so it is the end of this timing line and not of an
        // earlier one.
        const size_t tail = dump.find(kTail, head);
        EXPECT_NE(head, std::string::npos) << dump;
        // The text is returned unchanged so that the caller's comparison fails and shows it.
        if (head == std::string::npos || tail == std::string::npos)
            return dump;
        const std::string number = dump.substr(head + kHead.size(), tail - head - kHead.size());
        // The seconds field is six characters wide, as "     0" in the golden dump shows.
        EXPECT_EQ(number.size(), 6u);
        EXPECT_NE(number.find_first_of("0123456789"), std::string::npos);
        return dump.substr(0, head) + dump.substr(tail + kTail.size());
    }

    TempDir dir_;
};

}  // namespace

TEST_F(MessageDump, GoldenEventReport) {
    const std::vector<uint8_t> body = {0x01, 0x02, 0xB1, 0x04, 0x00, 0x00,
                                       0x00, 0x07, 0x41, 0x02, 0x4F, 0x4B};
    RECEIVE_DATA record{};
    record.Stream = 6;
    record.Function = 11;
    record.WBit = 1;
    std::memcpy(record.Header, kS6F11Header, 10);
    record.DataLength = static_cast<uint32_t>(body.size());
    record.pData = const_cast<uint8_t*>(body.data());
    {
        TestConnection connection(dir_.path());
        connection.StartLogging();
        // With the fixed clock, LogTimestamp yields the "09:05:03.042:" prefix expected below.
        connection.Log(Tolva::LogTimestamp() + " Receive S6F11(42).\n");
        connection.LogMessage(record);
        connection.StopLogging();
    }
    EXPECT_EQ(ReadFile(dir_.path() + "/Log/TEST_20240507.log"),
              kSeparator +
                  "09:05:03.042: Receive S6F11(42).\n"
                  "80 00 86 0B 80 01 00 00 00 2A   01 02 B1 04 00 00 00 07 41 02   \n"
                  "4F 4B \n"
                  "S6F11 W\n"
                  "<L[2]\n"
                  "  <U4[1] 7>\n"
                  "  <A[2] \"OK\">\n"
                  ">\n"
                  ".\n"
                  "Program takes      0 seconds to log this message.\n");
}

// Bytes are grouped ten to a group, each byte followed by a space. A second group on a line is set
// off by three spaces, and three more end the line only when more bytes follow. For example,
// eleven body bytes leave one byte, "AB ", on a line of its own.
TEST_F(MessageDump, HexBlockLayout) {
    const uint8_t header[10] = {0, 1, 1, 2, 0, 0, 0, 0, 0, 9};
    std::vector<uint8_t> ten(10, 0xAB), eleven(11, 0xAB);
    ten[0] = 0x21;  // B item of 8 bytes
    ten[1] = 0x08;
    eleven[0] = 0x21;
    eleven[1] = 0x09;
    struct Case {
        std::vector<uint8_t> body;
        std::string expected;
    } cases[] = {
        {{}, "00 01 01 02 00 00 00 00 00 09 \nS1F2\n.\n"},
        {ten,
         "00 01 01 02 00 00 00 00 00 09   21 08 AB AB AB AB AB AB AB AB \nS1F2\n"
         "<B[8] 0xAB 0xAB 0xAB 0xAB 0xAB 0xAB 0xAB 0xAB>\n.\n"},
        {eleven,
         "00 01 01 02 00 00 00 00 00 09   21 09 AB AB AB AB AB AB AB AB   \nAB \nS1F2\n"
         "<B[9] 0xAB 0xAB 0xAB 0xAB 0xAB 0xAB 0xAB 0xAB 0xAB>\n.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.size());
        EXPECT_EQ(WithoutTiming(Dump(1, 2, 0, header, c.body)), c.expected);
    }
}

TEST_F(MessageDump, ItemTexts) {
    const uint8_t header[10] = {0, 0, 0x81, 1, 0, 0, 0, 0, 0, 1};
    struct Case {
        const char* what;
        std::vector<uint8_t> body;
        std::string tree;
    } cases[] = {
        {"ascii with embedded zero", {0x41, 0x04, 0x41, 0x42, 0x00, 0x43}, "<A[4] \"AB\">\n"},
        {"jis", {0x45, 0x02, 0x4A, 0x50}, "<J[2] \"JP\">\n"},
        {"i1 and u1 of 0xFF",
         {0x01, 0x02, 0x65, 0x01, 0xFF, 0xA5, 0x01, 0xFF},
         "<L[2]\n  <I1[1] -1>\n  <U1[1] 255>\n>\n"},
        {"boolean", {0x25, 0x02, 0x01, 0x00}, "<Boolean[2] 0x01 0x00>\n"},
        {"i2 u2 i4",
         {0x01, 0x03, 0x69, 0x02, 0xFF, 0xFE, 0xA9, 0x02, 0xFF, 0xFE, 0x71, 0x04, 0x80, 0, 0, 0},
         "<L[3]\n  <I2[1] -2>\n  <U2[1] 65534>\n  <I4[1] -2147483648>\n>\n"},
        {"u4 max", {0xB1, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}, "<U4[1] 4294967295>\n"},
        {"i8 -1 and u8 2^40",
         {0x01, 0x02, 0x61, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0xA1, 0x08, 0,    0,    0x01, 0,    0,    0,    0,    0},
         "<L[2]\n  <I8[1] -1>\n  <U8[1] 1099511627776>\n>\n"},
        {"i8 and u8 extremes",
         {0x01, 0x02, 0x61, 0x08, 0x80, 0,    0,    0,    0,    0,    0,
          0,    0xA1, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "<L[2]\n  <I8[1] -9223372036854775808>\n  <U8[1] 18446744073709551615>\n>\n"},
        {"floats",
         {0x01, 0x02, 0x91, 0x04, 0x3F, 0xC0, 0, 0, 0x81, 0x08, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44,
          0x2D, 0x18},
         "<L[2]\n  <F4[1] 1.5>\n  <F8[1] 3.141593>\n>\n"},
        {"w member counted but silent",
         {0x01, 0x02, 0x49, 0x02, 0x00, 0x41, 0xA5, 0x01, 0x07},
         "<L[2]\n  <U1[1] 7>\n>\n"},
        {"nested empty list", {0x01, 0x01, 0x01, 0x00}, "<L[1]\n  <L[0]\n  >\n>\n"},
        {"only the first item", {0xA5, 0x01, 0x01, 0xA5, 0x01, 0x02}, "<U1[1] 1>\n"},
        {"empty items",
         {0x01, 0x02, 0x41, 0x00, 0x21, 0x00},
         "<L[2]\n  <A[0] \"\">\n  <B[0]>\n>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dump = WithoutTiming(Dump(1, 1, 1, header, c.body));
        // Adding 7 skips the "S1F1 W\n" line, so only the tree and the closing dot are compared.
        const size_t tree = dump.find("S1F1 W\n");
        ASSERT_NE(tree, std::string::npos) << dump;
        EXPECT_EQ(dump.substr(tree + 7), c.tree + ".\n");
    }
}

TEST_F(MessageDump, MalformedBodyGivesThePartialTreeAndTheIllegalFormatLineAfterIt) {
    const uint8_t header[10] = {0, 0, 0x81, 1, 0, 0, 0, 0, 0, 1};
    // L[3] whose second member announces 5 bytes of which 2 arrived.
    const std::vector<uint8_t> body = {0x01, 0x03, 0xA5, 0x01, 0x09, 0x41, 0x05, 0x48, 0x49};
    // The illegal-format line follows the closing dot and the timing line. Items read whole are
    // shown, but the cut item is not.
    const std::string dump = Dump(1, 1, 1, header, body);
    const std::string rest = WithoutTiming(dump);
    const size_t tree = rest.find("S1F1 W\n");
    ASSERT_NE(tree, std::string::npos);
    EXPECT_EQ(rest.substr(tree + 7),
              "<L[3]\n  <U1[1] 9>\n>\n.\n09:05:03.042: Illegal SECSII Format ...\n");
    // The line stands right after the timing line of its dump.
    EXPECT_NE(dump.find("message.\n09:05:03.042: Illegal SECSII Format ...\n"), std::string::npos);
}

TEST_F(MessageDump, DeeplyNestedBodyIsIndentedPerLevel) {
    const uint8_t header[10] = {0, 0, 0x81, 1, 0, 0, 0, 0, 0, 1};
    std::vector<uint8_t> body;
    // A thousand lists, each holding the next, give the innermost U1 item 2000 spaces of
    // indentation, two per level. Its enclosing list closes 998 levels in at 1998 spaces.
    for (int i = 0; i < 1000; ++i) {
        body.push_back(0x01);
        body.push_back(0x01);
    }
    body.push_back(0xA5);
    body.push_back(0x00);
    const std::string dump = Dump(1, 1, 1, header, body);
    EXPECT_NE(dump.find("\n" + std::string(2 * 1000, ' ') + "<U1[0]>\n" +
                        std::string(2 * 999, ' ') + ">\n"),
              std::string::npos);
}

namespace {

const uint8_t kS1F1Header[10] = {0, 0, 0x81, 1, 0, 0, 0, 0, 0, 1};
const std::string kIllegal = "09:05:03.042: Illegal SECSII Format ...\n";

// The dump from the stream and function line on, without the timing line.
std::string TreeOf(const std::string& dump) {
    const size_t tree = dump.find("S1F1 W\n");
    return tree == std::string::npos ? dump : dump.substr(tree + 7);
}

// A million lists, each the only member of the one before, and a U1 inside:
// 2 MB of body.
std::vector<uint8_t> NestedListsBody() {
    std::vector<uint8_t> body;
    // 2 << 20 is 2,097,152 bytes. The loop stops at 2,097,150, that is 1,048,575 list headers, and
    // the U1 item's two bytes make the exact total.
    body.reserve(2 << 20);
    while (body.size() < (2u << 20) - 2) {
        body.push_back(0x01);
        body.push_back(0x01);
    }
    body.push_back(0xA5);
    body.push_back(0x00);
    return body;
}

// The marker names DumpLimit for the body's size, so the expected cut point depends on how large
// the body is.
std::string CutMarker(size_t bodyBytes) {
    return "... dump cut after " + std::to_string(Tolva::DumpLimit(bodyBytes)) +
           " characters ...\n";
}

}  // namespace

TEST_F(MessageDump, ListAnnouncingMoreMembersThanFollowShowsTheMembersRead) {
    // L[5] followed by one U1 item: the list, its one member, the line.
    const std::string rest =
        WithoutTiming(Dump(1, 1, 1, kS1F1Header, {0x01, 0x05, 0xA5, 0x01, 0x09}));
    EXPECT_EQ(TreeOf(rest), "<L[5]\n  <U1[1] 9>\n>\n.\n" + kIllegal);
}

TEST_F(MessageDump, BodyCutAnywhereShowsEveryItemReadWhole) {
    // L[3] {U1 9, L[2] {A "OK", I2 -2}, B 0x01 0x02}; bytes 0-1, 2-4, 5-6, 7-10,
    // 11-14, 15-18.
    const std::vector<uint8_t> body = {0x01, 0x03, 0xA5, 0x01, 0x09, 0x01, 0x02, 0x41, 0x02, 0x4F,
                                       0x4B, 0x69, 0x02, 0xFF, 0xFE, 0x21, 0x02, 0x01, 0x02};
    const std::string list = "<L[3]\n";
    const std::string u1 = "  <U1[1] 9>\n";
    const std::string inner = "  <L[2]\n";
    const std::string a = "    <A[2] \"OK\">\n";
    const std::string i2 = "    <I2[1] -2>\n";
    const std::string b = "  <B[2] 0x01 0x02>\n";
    const struct {
        size_t from, to;  // body bytes kept
        std::string tree;
    } cuts[] = {
        {1, 1, ""},  // the list's length byte is missing
        {2, 4, list + ">\n"},
        {5, 6, list + u1 + ">\n"},
        {7, 10, list + u1 + inner + "  >\n>\n"},
        {11, 14, list + u1 + inner + a + "  >\n>\n"},
        {15, 18, list + u1 + inner + a + i2 + "  >\n>\n"},
    };
    for (const auto& cut : cuts) {
        // Every prefix length in a range must give the same tree, since an item whose bytes are
        // not all present adds no line.
        for (size_t kept = cut.from; kept <= cut.to; ++kept) {
            SCOPED_TRACE(kept);
            const std::vector<uint8_t> part(body.begin(), body.begin() + kept);
            EXPECT_EQ(TreeOf(WithoutTiming(Dump(1, 1, 1, kS1F1Header, part))),
                      cut.tree + ".\n" + kIllegal);
        }
    }
    // The whole body parses, so no illegal-format line follows.
    EXPECT_EQ(TreeOf(WithoutTiming(Dump(1, 1, 1, kS1F1Header, body))),
              list + u1 + inner + a + i2 + "  >\n" + b + ">\n.\n");
}

TEST_F(MessageDump, NestedListsOfTwoMegabytesGiveABoundedDump) {
    const std::vector<uint8_t> body = NestedListsBody();
    // The writer path. At the end the same body is dumped by a stop for comparison.
    const std::string dump = Dump(1, 1, 1, kS1F1Header, body, By::Writer);

    // Every line up to the indentation limit is as usual, then the marker, then
    // lines that keep the limit's indentation.
    const std::string deepest(2 * Tolva::kDumpIndentLevels, ' ');
    const std::string top = "<L[1]\n  <L[1]\n    <L[1]\n";
    EXPECT_NE(dump.find("S1F1 W\n" + top), std::string::npos);
    const std::string deepMarker(Tolva::kDumpDeepMarker);
    const size_t deep = dump.find(deepMarker);
    ASSERT_NE(deep, std::string::npos);
    const std::string before = std::string(2 * Tolva::kDumpIndentLevels - 2, ' ') + "<L[1]\n" +
                               deepest + "<L[1]\n" + deepest;
    const std::string after = deepest + "<L[1]\n" + deepest + "<L[1]\n";
    EXPECT_EQ(dump.compare(deep - before.size(), before.size(), before), 0);
    EXPECT_EQ(dump.compare(deep + deepMarker.size(), after.size(), after), 0);
    // The deep marker appears only once, where indentation reaches the limit.
    EXPECT_EQ(dump.rfind(deepMarker), deep);

    // Cut at the limit exactly (the line end before the marker is not dump
    // text), then the closing lines; the body is well-formed.
    const size_t cut = dump.find(CutMarker(body.size()));
    ASSERT_NE(cut, std::string::npos);
    EXPECT_EQ(dump[cut - 1], '\n');
    // Counted from right after the separator, the dump text before the cut is exactly
    // DumpLimit(body size) characters long.
    EXPECT_EQ(cut - 1, Tolva::DumpLimit(body.size()));
    EXPECT_EQ(WithoutTiming(dump.substr(cut)), CutMarker(body.size()) + ".\n");
    // The cut is not treated as a malformed body.
    EXPECT_EQ(dump.find("Illegal"), std::string::npos);

    // A stop writes the same.
    EXPECT_EQ(WithoutTiming(Dump(1, 1, 1, kS1F1Header, body, By::Stop)), WithoutTiming(dump));
}

TEST_F(MessageDump, LargeOrdinaryMessagesAreNotCut) {
    // A B item of 1 MB, and 20,000 U4 items in a list four levels deep.
    std::vector<uint8_t> binary = {0x23, 0x10, 0x00, 0x00};
    binary.resize(binary.size() + (1 << 20), 0xFF);
    std::vector<uint8_t> report = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
                                   0x01, 0x01, 0x02, 0x4E, 0x20};
    for (int i = 0; i < 20000; ++i)
        report.insert(report.end(), {0xB1, 0x04, 0xFF, 0xFF, 0xFF, 0xFF});
    for (const auto* body : {&binary, &report}) {
        const std::string rest = WithoutTiming(Dump(1, 1, 1, kS1F1Header, *body));
        EXPECT_EQ(rest.find("dump cut"), std::string::npos);
        // The dump ends with the closing of its outer item and the dot, so nothing was cut.
        EXPECT_EQ(rest.substr(rest.size() - 4), ">\n.\n");
    }
}

TEST_F(MessageDump, AStopWritesABoundedPartOfADumpBacklogAndEveryLine) {
    // Four dumps of about 33 MiB each (nested lists cut at the limit) and
    // lines between them, queued while no writer runs: the stop writes them.
    std::vector<uint8_t> nested = NestedListsBody();
    std::vector<uint8_t> small = {0xA5, 0x01, 0x07};
    RECEIVE_DATA record{};
    record.Stream = 1;
    record.Function = 1;
    record.WBit = 1;
    std::memcpy(record.Header, kS1F1Header, 10);
    constexpr int kDumps = 4;
    {
        TestConnection connection(dir_.path());
        record.DataLength = static_cast<uint32_t>(nested.size());
        record.pData = nested.data();
        for (int i = 0; i < kDumps; ++i) {
            connection.Log("line " + std::to_string(i) + "\n");
            connection.LogMessage(record);
        }
        connection.Log("last line\n");
        // This stop writes all five lines but only as much of the four dumps as kStopDumpBudget
        // allows.
        connection.StopLogging();
        // The next stop has a budget of its own.
        record.DataLength = static_cast<uint32_t>(small.size());
        record.pData = small.data();
        // This small dump is written whole by the next stop.
        connection.LogMessage(record);
        connection.StopLogging();
    }
    const std::string text = ReadFile(dir_.path() + "/Log/TEST_20240507.log");
    const size_t budget = Tolva::CConnection::kStopDumpBudget;
    // About 132 MiB of dumps were queued, yet the file stays within the budget plus a small
    // overhead.
    EXPECT_LT(text.size(), budget + 1024);
    size_t at = 0;
    for (int i = 0; i < kDumps; ++i) {
        at = text.find("line " + std::to_string(i) + "\n", at);
        ASSERT_NE(at, std::string::npos) << i;
    }
    at = text.find("last line\n", at);
    ASSERT_NE(at, std::string::npos);

    // The first dump ends at its own limit, the second where the budget does,
    // the others at once; each keeps its closing lines.
    const std::string sizeCut = CutMarker(nested.size());
    const std::string stopCut(Tolva::kDumpStopMarker);
    ASSERT_LT(text.find(sizeCut), text.find("line 1\n"));
    const size_t first = text.find(stopCut);
    EXPECT_GT(first, text.find("line 1\n"));
    EXPECT_LT(first, text.find("line 2\n"));
    EXPECT_GE(first, budget);
    EXPECT_LT(first, budget + 512);  // separator, lines, markers and closing lines
    size_t cuts = 0;
    for (size_t m = first; m != std::string::npos; m = text.find(stopCut, m + 1)) {
        ++cuts;
        // After each stop marker come the dot and the timing line at once.
        EXPECT_EQ(text.compare(m + stopCut.size(), 16, ".\nProgram takes "), 0);
    }
    // The first dump was cut by size alone, so only the other three carry the stop marker.
    EXPECT_EQ(cuts, kDumps - 1u);
    EXPECT_EQ(TreeOf(WithoutTiming(text.substr(at))), "<U1[1] 7>\n.\n");
}
