/*
 * Checks the text the decoder makes of items. DescriptItem, from an item's address or from its
 * type, length and data, gives "<TYPE[length] values>"; DescriptItemData gives only the values
 * joined by a separator, either returned or written into a string. The table fixes each format's
 * value syntax; the other tests cover unknown formats, null data and what each form does to the
 * text it is handed.
 */
#include <gtest/gtest.h>
#include <tolva/secs2/decoder.h>

#include "support/bytes.h"

#include <cstdint>
#include <limits>
#include <string>

namespace {

using namespace SECSII;
using tolva_test::Bytes;
using tolva_test::FromHex;
using tolva_test::HostBytes;

TEST(DescribeTest, TextOfAnItemInABody) {
    // A stops at an embedded zero byte while the bracket keeps the full length; Boolean prints
    // True for any nonzero byte; F4 and F8 print two decimals; B prints each byte as 0x and two
    // upper-case hex digits.
    const struct {
        const char* item;
        const char* text;
    } cases[] = {
        {"41 03 61 62 63", "<A[3] \"abc\">"},
        {"45 02 6A 6B", "<J[2] \"jk\">"},
        {"41 05 61 62 00 63 64", "<A[5] \"ab\">"},
        {"41 00", "<A[0] \"\">"},
        {"A5 02 01 02", "<U1[2] 1 2>"},
        {"25 01 01", "<Boolean[1] True>"},
        {"25 02 00 07", "<Boolean[2] False True>"},
        {"69 02 FF FB", "<I2[1] -5>"},
        {"91 04 3F C0 00 00", "<F4[1] 1.50>"},
        {"81 10 40 04 00 00 00 00 00 00 BF F4 00 00 00 00 00 00", "<F8[2] 2.50 -1.25>"},
        {"01 02", "<L[2] >"},
        {"B1 00", "<U4[0] >"},
        {"21 03 00 1F FF", "<B[3] 0x00 0x1F 0xFF>"},
        {"65 02 80 7F", "<I1[2] -128 127>"},
        {"71 04 80 00 00 00", "<I4[1] -2147483648>"},
        {"61 08 80 00 00 00 00 00 00 00", "<I8[1] -9223372036854775808>"},
        {"A1 08 FF FF FF FF FF FF FF FF", "<U8[1] 18446744073709551615>"},
        {"A9 04 FF FF 00 00", "<U2[2] 65535 0>"},
        {"B1 04 FF FF FF FF", "<U4[1] 4294967295>"},
        // W: the process code page is ISO-8859-1; a character above 0xFF is '?'.
        {"49 06 00 41 00 E9 30 42", "<W[3] \"A\xE9?\">"},
        {"49 06 00 41 00 00 00 42", "<W[3] \"A\">"},
        // Incomplete last element: only whole elements are described.
        {"71 06 00 00 00 01 00 02", "<I4[1] 1>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        const Bytes item = FromHex(c.item);
        std::string text = "before ";
        // DescriptItem appends, so the "before " prefix has to survive.
        EXPECT_EQ(CDecoder::DescriptItem(item.data(), text), 0);
        EXPECT_EQ(text, std::string("before ") + c.text);
    }
}

TEST(DescribeTest, UnknownFormats) {
    const Bytes unknown = FromHex("F1 02 AA BB");
    std::string text = "kept?";
    // An unknown format from an address returns 1 and replaces the text with the error message
    // instead of appending.
    EXPECT_EQ(CDecoder::DescriptItem(unknown.data(), text), 1);
    EXPECT_EQ(text, "<unkown item format>");
    text = "kept ";
    // Given a type code that is no format, the form with type and data returns 2 and appends its
    // marker.
    EXPECT_EQ(CDecoder::DescriptItem(static_cast<tag_ItemType>(0x30), 0, nullptr, 0, text), 2);
    EXPECT_EQ(text, "kept <Unkown>");
    text = "kept";
    // A null address returns 0 and leaves the text alone.
    EXPECT_EQ(CDecoder::DescriptItem(nullptr, text), 0);
    EXPECT_EQ(text, "kept");
    // DescriptItemData on an unknown format returns 1 and clears the text; the returning form
    // gives an empty string.
    EXPECT_EQ(CDecoder::DescriptItemData(ITEM_UNKNOWN, 1, unknown.data(), 4, " ", text), 1);
    EXPECT_EQ(text, "");
    EXPECT_EQ(CDecoder::DescriptItemData(ITEM_UNKNOWN, 1, unknown.data(), 4, " "), "");
}

TEST(DescribeTest, ValuesPartAndSeparators) {
    const Bytes u2 = HostBytes<uint16_t>({1, 2, 3});
    EXPECT_EQ(CDecoder::DescriptItemData(ITEM_U2, 3, u2.data(), 6, ", "), "1, 2, 3");
    EXPECT_EQ(CDecoder::DescriptItemData(ITEM_U2, 1, u2.data(), 6, ", "), "1");
    // A length of 0 gives an empty string; the separator goes only between values.
    EXPECT_EQ(CDecoder::DescriptItemData(ITEM_U2, 0, u2.data(), 6, ", "), "");
    // size is not consulted: length elements are read.
    EXPECT_EQ(CDecoder::DescriptItemData(ITEM_U2, 2, u2.data(), 0, "|"), "1|2");
    const Bytes b = {0xAB, 0x01};
    EXPECT_EQ(CDecoder::DescriptItemData(ITEM_B, 2, b.data(), 2, ","), "0xAB,0x01");
    const Bytes f8 = HostBytes<double>({std::numeric_limits<double>::max(), -0.004});
    // The largest double with two decimals is 309 integer digits plus ".00", then the separator
    // and "-0.00" (-0.004 rounded), 318 characters in all.
    const std::string big = CDecoder::DescriptItemData(ITEM_F8, 2, f8.data(), 16, " ");
    EXPECT_EQ(big.substr(big.size() - 9), ".00 -0.00");
    EXPECT_EQ(big.size(), 309u + 3 + 1 + 5);

    // Numeric values are appended to the text, the quoted forms replace it,
    // a list and null data leave nothing or the text as it was.
    std::string text = "x";
    EXPECT_EQ(CDecoder::DescriptItemData(ITEM_U2, 2, u2.data(), 4, " ", text), 0);
    EXPECT_EQ(text, "x1 2");
    const Bytes abc = {'a', 'b', 'c'};
    EXPECT_EQ(CDecoder::DescriptItemData(ITEM_A, 3, abc.data(), 3, " ", text), 0);
    EXPECT_EQ(text, "\"abc\"");
    EXPECT_EQ(CDecoder::DescriptItemData(ITEM_U2, 2, nullptr, 4, " ", text), 0);
    EXPECT_EQ(text, "\"abc\"");
    EXPECT_EQ(CDecoder::DescriptItemData(ITEM_L, 2, nullptr, 0, " ", text), 0);
    EXPECT_EQ(text, "");

    text.clear();
    // With null data DescriptItem still gives the header part, with an empty values part.
    EXPECT_EQ(CDecoder::DescriptItem(ITEM_U4, 3, nullptr, 12, text), 0);
    EXPECT_EQ(text, "<U4[3] >");
}

}  // namespace
