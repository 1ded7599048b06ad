// Bodies as SML text, and that text encoded again by the format layer: the
// pair that `tolva decode` and `tolva encode` make.
#include "cli/sml_text.h"
#include "cli/script.h"
#include "support/bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tolva_test::FromHex;
using TolvaCli::BodyToSml;
using TolvaCli::Script;
using TolvaCli::SmlLayout;

std::string OneLine(const std::vector<uint8_t>& body, bool* whole = nullptr) {
    std::string text;
    const bool ok = BodyToSml(body.data(), body.size(), SmlLayout::OneLine, text);
    if (whole)
        *whole = ok;
    return text;
}

// The item encoded as `tolva encode` does; empty with the error on failure.
std::vector<uint8_t> Encode(const std::string& item, std::string& error) {
    auto script = Script::FromText("Encoded: S1F1 " + item, "the item", error);
    std::vector<uint8_t> body;
    if (script && script->Encode("Encoded", body) != 0)
        error = "not encoded";
    return body;
}

struct Case {
    const char* bytes;
    const char* sml;
};

// Each body prints as its text, and the text encodes back to the same bytes.
TEST(SmlText, BodiesPrintAndEncodeBack) {
    const Case cases[] = {
        {"01 00", "<L [0]>"},
        {"01 02 41 04 4D 44 4C 4E 41 03 52 45 56", "<L [2] <A \"MDLN\"> <A \"REV\">>"},
        {"41 00", "<A \"\">"},
        {"41 03 61 22 62", "<A 'a\"b'>"},
        {"41 02 B0 43",
         "<A \"\xB0"
         "C\">"},
        {"21 02 00 FF", "<B 0x00 0xFF>"},
        {"21 00", "<B [0]>"},
        {"25 01 01", "<BOOLEAN TRUE>"},
        {"25 01 00", "<BOOLEAN FALSE>"},
        {"25 02 01 02", "<BOOLEAN 1 2>"},
        {"B1 04 B2 D0 5E 00", "<U4 3000000000>"},
        {"A5 02 00 FF", "<U1 0 255>"},
        {"A9 02 FF FF", "<U2 65535>"},
        {"65 02 80 7F", "<I1 -128 127>"},
        {"69 02 80 00", "<I2 -32768>"},
        {"71 04 FF FF FF FE", "<I4 -2>"},
        {"91 04 3F 80 00 00", "<F4 1.0>"},
        {"91 04 BF C0 00 00", "<F4 -1.5>"},
        {"81 08 3F B9 99 99 99 99 99 9A", "<F8 0.10000000000000001>"},
        {"B1 00", "<U4 [0]>"},
        {"01 02 01 01 01 00 B1 04 00 00 00 07", "<L [2] <L [1] <L [0]>> <U4 7>>"},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = FromHex(c.bytes);
        bool whole = false;
        EXPECT_EQ(OneLine(bytes, &whole), c.sml) << c.bytes;
        EXPECT_TRUE(whole) << c.bytes;
        std::string error;
        EXPECT_EQ(Encode(c.sml, error), bytes) << c.sml << ": " << error;
    }
}

TEST(SmlText, ListsIndentOneLevelPerList) {
    const std::vector<uint8_t> body = FromHex("01 02 41 01 58 01 01 A5 01 05");
    std::string text;
    ASSERT_TRUE(BodyToSml(body.data(), body.size(), SmlLayout::Indented, text));
    EXPECT_EQ(text,
              "<L [2]\n"
              "  <A \"X\">\n"
              "  <L [1]\n"
              "    <U1 5>\n"
              "  >\n"
              ">");
}

// Bytes that are not whole items: what was whole is printed, the lists
// closed, and a comment says where the body broke off.
TEST(SmlText, BrokenBodiesStopInsideTheirBytes) {
    const Case cases[] = {
        {"01 02 A5 01 05", "<L [2] <U1 5>> * the body breaks off at byte 5 of 5"},
        {"41 05 41 42", "* the body breaks off at byte 0 of 4"},
        {"B1", "* the body breaks off at byte 0 of 1"},
        {"B0 00", "* the body breaks off at byte 0 of 2"},           // no length bytes
        {"FD 01 00", "* the body breaks off at byte 0 of 3"},        // no such format
        {"69 03 00 01 02", "* the body breaks off at byte 0 of 5"},  // 1.5 elements
        {"01 03 00", "<L [3]> * the body breaks off at byte 2 of 3"},
    };
    for (const Case& c : cases) {
        bool whole = true;
        const std::string text = OneLine(FromHex(c.bytes), &whole);
        EXPECT_FALSE(whole) << c.bytes;
        EXPECT_EQ(text.substr(text.find('*')),
                  std::string(c.sml).substr(std::string(c.sml).find('*')))
            << c.bytes;
    }
}

// A peer's million nested lists cost linear text, not quadratic.
TEST(SmlText, DeepNestingKeepsItsIndentationBounded) {
    const size_t depth = 100000;
    std::vector<uint8_t> body;
    for (size_t i = 0; i < depth; ++i) {
        body.push_back(0x01);
        body.push_back(0x01);
    }
    body.push_back(0x01);
    body.push_back(0x00);
    std::string text;
    ASSERT_TRUE(BodyToSml(body.data(), body.size(), SmlLayout::Indented, text));
    EXPECT_LT(text.size(), (2 * depth + 1) * (2 * TolvaCli::kMaxIndentLevels + 8));
    EXPECT_EQ(text.back(), '>');
}

// What engineers write parses as they mean it (one line, Latin-1 text, large
// U4, an integer for a float, TRUE), so the simulator sends what they wrote.
TEST(SmlText, ItemsAsEngineersWriteThemEncodeAsMeant) {
    const Case cases[] = {
        {"01 02 41 04 4D 44 4C 4E 41 03 52 45 56", "<L <A \"MDLN\"> <A \"REV\">>"},
        {"41 02 B0 43",
         "<A \"\xB0"
         "C\">"},
        {"B1 04 B2 D0 5E 00", "<U4 3000000000>"},
        {"91 04 3F 80 00 00", "<F4 1>"},
        {"25 01 01", "<BOOLEAN TRUE>"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(Encode(c.sml, error), FromHex(c.bytes)) << c.sml << ": " << error;
    }
    std::string error;
    EXPECT_TRUE(Encode("<U4 4294967296>", error).empty());
    EXPECT_EQ(error, "the item:1: Value out of range.");
}

}  // namespace
