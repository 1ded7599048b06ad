#include <gtest/gtest.h>
#include <tolva/platform/file.h>

#include <cstring>
#include <vector>

#include "core/log/timestamp.h"
#include "log_fixture.h"

using namespace tolva_test;

namespace {

const uint8_t kS6F11Header[10] = {0x80, 0x00, 0x86, 0x0B, 0x80, 0x01, 0x00, 0x00, 0x00, 0x2A};

class MessageDump : public ::testing::Test {
  protected:
    void SetUp() override {
        TestClock::Set(At(2024, 5, 7, 9, 5, 3, 42));
        ASSERT_TRUE(Tolva::Platform::CreateDirectory(dir_.path() + "/Log"));
    }
    void TearDown() override { TestClock::Restore(); }

    // The log text written for one message, without the separator line.
    std::string Dump(uint16_t stream, uint16_t function, int wbit, const uint8_t* header,
                     std::vector<uint8_t> body) {
        RECEIVE_DATA record{};
        record.Stream = stream;
        record.Function = function;
        record.WBit = wbit;
        std::memcpy(record.Header, header, 10);
        record.DataLength = static_cast<uint32_t>(body.size());
        record.pData = body.empty() ? nullptr : body.data();
        {
            TestConnection connection(dir_.path());
            connection.StartLogging();
            connection.LogMessage(record);
            if (!body.empty())
                std::memset(body.data(), 0xEE, body.size());  // the job copied it
            connection.StopLogging();
        }
        std::string text = ReadFile(dir_.path() + "/Log/TEST_20240507.log");
        std::filesystem::remove(dir_.path() + "/Log/TEST_20240507.log");
        EXPECT_EQ(text.rfind(kSeparator, 0), 0u);
        return text.substr(kSeparator.size());
    }

    // Splits off the timing line, which must be there (its number is nearly
    // always 0, but a dump may straddle a second), and returns the rest.
    static std::string WithoutTiming(const std::string& dump) {
        static const std::string kHead = "Program takes ";
        static const std::string kTail = " seconds to log this message.\n";
        const size_t head = dump.find(kHead);
        const size_t tail = dump.find(kTail, head);
        EXPECT_NE(head, std::string::npos) << dump;
        if (head == std::string::npos || tail == std::string::npos)
            return dump;
        const std::string number = dump.substr(head + kHead.size(), tail - head - kHead.size());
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
        const size_t tree = dump.find("S1F1 W\n");
        ASSERT_NE(tree, std::string::npos) << dump;
        EXPECT_EQ(dump.substr(tree + 7), c.tree + ".\n");
    }
}

TEST_F(MessageDump, MalformedBodyGivesThePartialTreeAndTheIllegalFormatLineAfterIt) {
    const uint8_t header[10] = {0, 0, 0x81, 1, 0, 0, 0, 0, 0, 1};
    // L[3] whose second member announces 5 bytes of which 2 arrived.
    const std::vector<uint8_t> body = {0x01, 0x03, 0xA5, 0x01, 0x09, 0x41, 0x05, 0x48, 0x49};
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
