/*
 * Tests the SECS-II encoder: AddItem appends one item, header and data, to a growing body, and a
 * nonzero result says why an item was refused, in which case nothing is appended. Encoded reads
 * the body through the encoder's conversion to a byte pointer and Size, so each case compares the
 * whole body as hex. The other tests fix the length-byte thresholds, the conversion of host-order
 * elements to most significant byte first, appending one encoder's body to another, and
 * WriteToFile.
 */
#include <gtest/gtest.h>
#include <tolva/secs2/encoder.h>

#include "support/bytes.h"
#include "support/wait.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

using namespace SECSII;
using tolva_test::Bytes;
using tolva_test::Hex;
using tolva_test::HostBytes;

// The pointer is null while nothing was added, printed as an empty string.
std::string Encoded(const CEncoder& encoder) {
    const unsigned char* first = encoder;
    return first == nullptr ? "" : Hex({first, encoder.Size()});
}

TEST(EncoderTest, ResultCodes) {
    Bytes data(64, 0x5A);
    // Result codes: 1 for I8 and U8, 2 for a negative type, 3 for a type beyond the last format
    // (0xB1, ITEM_UNKNOWN), 6 when the byte count, or a list's member count, needs more than three
    // length bytes, 7 when size holds fewer bytes than the elements need. The type 0x30 is
    // accepted, written as 31 00 with its data dropped. The I4 count 0x40000001 times 4 wraps to 4
    // in 32 bits yet is still refused with 6.
    const struct {
        const char* name;
        int type;
        unsigned int count;
        unsigned int size;
        long result;
        const char* bytes;
    } cases[] = {
        {"A", ITEM_A, 3, 3, 0, "41 03 5A 5A 5A"},
        {"list header", ITEM_L, 2, 0, 0, "01 02"},
        {"empty A", ITEM_A, 0, 0, 0, "41 00"},
        {"not a format", 0x30, 5, 64, 0, "31 00"},
        {"I8", ITEM_I8, 1, 8, 1, ""},
        {"U8", ITEM_U8, 1, 8, 1, ""},
        {"negative", -1, 1, 64, 2, ""},
        {"above U4", 0xB1, 1, 64, 3, ""},
        {"unknown", ITEM_UNKNOWN, 1, 64, 3, ""},
        {"16,777,216 bytes", ITEM_B, 0x1000000, 64, 6, ""},
        {"I4 count wrapping 32 bits", ITEM_I4, 0x40000001, 64, 6, ""},
        {"list of 16,777,216", ITEM_L, 0x1000000, 0, 6, ""},
        {"I4 short of one byte", ITEM_I4, 2, 7, 7, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CEncoder encoder;
        EXPECT_EQ(encoder.AddItem(static_cast<tag_ItemType>(c.type), c.count, data.data(), c.size),
                  c.result);
        EXPECT_EQ(Encoded(encoder), c.bytes);
    }
}

TEST(EncoderTest, NullDataHasNoReadableBytes) {
    CEncoder encoder;
    // Null data with a nonzero size gives 7, as no bytes can be read; an empty item and a list
    // header need no data.
    EXPECT_EQ(encoder.AddItem(ITEM_B, 1, nullptr, 100), 7);
    EXPECT_EQ(encoder.AddItem(ITEM_B, 0, nullptr, 0), 0);
    EXPECT_EQ(encoder.AddItem(ITEM_L, 3, nullptr, 0), 0);
    EXPECT_EQ(Encoded(encoder), "21 00 01 03");
}

TEST(EncoderTest, LengthBytesAtTheirLimits) {
    const struct {
        unsigned int bytes;
        const char* header;
    } cases[] = {
        {0, "21 00"},        {255, "21 FF"},         {256, "22 01 00"},        {300, "22 01 2C"},
        {65535, "22 FF FF"}, {65536, "23 01 00 00"}, {0xFFFFFF, "23 FF FF FF"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Data patterned per byte, so the bytes after the header can be compared one for one.
        Bytes data(c.bytes);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 7);
        CEncoder encoder;
        ASSERT_EQ(encoder.AddItem(ITEM_B, c.bytes, data.data(), c.bytes), 0);
        const std::string header = c.header;
        // Each header byte takes three hex characters but the last, which has no trailing space:
        // "22 01 2C" is 8 characters, (8 + 1) / 3 = 3 bytes.
        const size_t headerSize = (header.size() + 1) / 3;
        ASSERT_EQ(encoder.Size(), headerSize + c.bytes);
        const unsigned char* first = encoder;
        EXPECT_EQ(Hex({first, headerSize}), header);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), first + headerSize));
    }
    // A list's length counts members, with the same thresholds.
    CEncoder lists;
    lists.AddItem(ITEM_L, 255, nullptr, 0);
    lists.AddItem(ITEM_L, 256, nullptr, 0);
    lists.AddItem(ITEM_L, 65536, nullptr, 0);
    // 255 fits one length byte, 256 needs two, 65536 three.
    EXPECT_EQ(Encoded(lists), "01 FF 02 01 00 03 01 00 00");
}

TEST(EncoderTest, ElementsGoMostSignificantByteFirst) {
    const struct {
        const char* name;
        tag_ItemType type;
        Bytes host;
        unsigned int count;
        const char* bytes;
    } cases[] = {
        {"U2", ITEM_U2, HostBytes<uint16_t>({0x0001, 0x0203}), 2, "A9 04 00 01 02 03"},
        {"W", ITEM_W, HostBytes<uint16_t>({0x3042}), 1, "49 02 30 42"},
        {"I2", ITEM_I2, HostBytes<int16_t>({-2}), 1, "69 02 FF FE"},
        {"I4", ITEM_I4, HostBytes<int32_t>({0x01020304, -1}), 2, "71 08 01 02 03 04 FF FF FF FF"},
        {"U4", ITEM_U4, HostBytes<uint32_t>({0xA1B2C3D4}), 1, "B1 04 A1 B2 C3 D4"},
        {"F4", ITEM_F4, HostBytes<float>({1.0f}), 1, "91 04 3F 80 00 00"},
        {"F8", ITEM_F8, HostBytes<double>({-2.5}), 1, "81 08 C0 04 00 00 00 00 00 00"},
        {"I1", ITEM_I1, HostBytes<int8_t>({-1, 2}), 2, "65 02 FF 02"},
        {"U1", ITEM_U1, HostBytes<uint8_t>({7}), 1, "A5 01 07"},
        {"Boolean", ITEM_BOOLEAN, HostBytes<uint8_t>({1, 0}), 2, "25 02 01 00"},
        {"J", ITEM_J, HostBytes<char>({'x'}), 1, "45 01 78"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CEncoder encoder;
        EXPECT_EQ(encoder.AddItem(c.type, c.count, c.host.data(),
                                  static_cast<unsigned int>(c.host.size())),
                  0);
        EXPECT_EQ(Encoded(encoder), c.bytes);
    }
}

TEST(EncoderTest, ListMembersAppendedAfterTheHeader) {
    // L[2] { A "ab"  L[1] { U1 7 } }, once item by item and once from parts.
    const unsigned char ab[] = {'a', 'b'}, seven[] = {7};
    CEncoder direct;
    direct.AddItem(ITEM_L, 2, nullptr, 0);
    direct.AddItem(ITEM_A, 2, ab, 2);
    direct.AddItem(ITEM_L, 1, nullptr, 0);
    direct.AddItem(ITEM_U1, 1, seven, 1);
    EXPECT_EQ(Encoded(direct), "01 02 41 02 61 62 01 01 A5 01 07");

    CEncoder inner, members, body;
    inner.AddItem(ITEM_L, 1, nullptr, 0);
    inner.AddItem(ITEM_U1, 1, seven, 1);
    members.AddItem(ITEM_A, 2, ab, 2);
    // Adding another encoder appends its body as it stands, with no header of its own, so the
    // parts build the same bytes as the direct form.
    EXPECT_EQ(members.AddItem(inner), 0);
    body.AddItem(ITEM_L, 2, nullptr, 0);
    EXPECT_EQ(body.AddItem(members), 0);
    EXPECT_EQ(Encoded(body), Encoded(direct));
    EXPECT_EQ(Encoded(inner), "01 01 A5 01 07");  // the other encoder is unchanged

    CEncoder empty;
    // Appending an empty encoder succeeds and adds nothing.
    EXPECT_EQ(body.AddItem(empty), 0);
    EXPECT_EQ(body.Size(), direct.Size());
    EXPECT_EQ(inner.AddItem(inner), 0);  // appending itself doubles it
    EXPECT_EQ(Encoded(inner), "01 01 A5 01 07 01 01 A5 01 07");
}

TEST(EncoderTest, EmptyEncoder) {
    CEncoder encoder;
    EXPECT_EQ(encoder.Size(), 0u);
    // With nothing added the byte pointer is null, and WriteToFile writes nothing even to a null
    // file.
    EXPECT_EQ(static_cast<unsigned char*>(encoder), nullptr);
    // pEncoder points back at the object itself, as pDecoder does in the decoder.
    EXPECT_EQ(encoder.pEncoder, &encoder);
    EXPECT_EQ(encoder.WriteToFile(nullptr), 0u);
}

TEST(EncoderTest, WriteToFileWritesTheBareBytes) {
    tolva_test::TempDir dir;
    const std::string path = dir.path() + "/body.bin";
    const unsigned char abc[] = {'a', 'b', 'c'};
    CEncoder encoder, empty;
    encoder.AddItem(ITEM_A, 3, abc, 3);

    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // The empty encoder writes 0 bytes and a null file gives 0, so only the 5 body bytes reach the
    // file, with nothing around them.
    EXPECT_EQ(empty.WriteToFile(file), 0u);
    EXPECT_EQ(encoder.WriteToFile(file), 5u);
    EXPECT_EQ(encoder.WriteToFile(nullptr), 0u);
    std::fclose(file);

    file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    Bytes read(16);
    // Read up to 16 bytes and shrink to what came back, so any extra bytes would show in the hex.
    read.resize(std::fread(read.data(), 1, read.size(), file));
    std::fclose(file);
    EXPECT_EQ(Hex(read), "41 03 61 62 63");
}

}  // namespace
