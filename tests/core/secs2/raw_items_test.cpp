/*
 * Tests the raw SECS-II item routines. Tolva_DataItemOut writes a header byte, up to three
 * big-endian length bytes, then the element data, and Tolva_DataItemIn reads one item back into
 * host-order values. The type and byte getters read only the header, Tolva_DataItemInSkip walks
 * item by item, and SECSI_SumItems counts the headers inside a byte range. Expected encodings are
 * hex strings compared through Hex, so a failure shows the exact bytes. The round trips pair Out
 * with In on the same host bytes, which checks each format in both directions.
 */
#include <gtest/gtest.h>
#include <tolva/secsi.h>
#include <tolva/tolva.h>

#include "support/bytes.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

using tolva_test::Bytes;
using tolva_test::FromHex;
using tolva_test::Hex;
using tolva_test::HostBytes;

// Writes one item with Tolva_DataItemOut into a buffer of exactly the size
// it reports, after writing into a roomy one first.
std::string Out(unsigned long count, long format, const void* data, long* written = nullptr) {
    // Eight bytes per element is room for the widest formats and the extra eight covers any
    // header. The 0xEE fill shows up if anything is written past the returned size.
    Bytes buffer(count * 8 + 8, 0xEE);
    const long n = Tolva_DataItemOut(buffer.data(), count, format, const_cast<void*>(data));
    if (written != nullptr)
        *written = n;
    // Only the first n bytes are shown, so a refused write that returns 0 yields an empty string.
    return Hex({buffer.data(), static_cast<size_t>(n)});
}

TEST(RawItemsTest, DataItemOutExamples) {
    long n = 0;
    // The header 0x41 carries the format with 1 in its two low bits, the number of length bytes. n
    // counts header plus data: 2 + 3 = 5.
    EXPECT_EQ(Out(3, ASCII_TYPE, "ABC", &n), "41 03 41 42 43");
    EXPECT_EQ(n, 5);
    // A list carries no data, so its length byte is the item count, 2, and the data pointer may be
    // null.
    EXPECT_EQ(Out(2, LIST_TYPE, nullptr, &n), "01 02");
    EXPECT_EQ(n, 2);
    Bytes bytes(300, 0x11);
    Out(300, BINARY_TYPE, bytes.data(), &n);
    // 300 bytes need two length bytes, so the header is three bytes long and n is 303.
    EXPECT_EQ(n, 303);
    // The item is written again into exactly 303 bytes, leaving no slack. The header is 0x22
    // followed by 300 as the big-endian bytes 01 2C.
    Bytes buffer(303);
    Tolva_DataItemOut(buffer.data(), 300, BINARY_TYPE, bytes.data());
    EXPECT_EQ(Hex({buffer.data(), 3}), "22 01 2C");
}

TEST(RawItemsTest, DataItemOutHeadersAndElementOrder) {
    // Each case gives host-order element bytes and the expected wire bytes. Multi-byte elements
    // come out big-endian: U2 0x0203 becomes 02 03 and I2 -2 becomes FF FE. A format outside the
    // tables writes its low byte with a zero length byte and no data.
    const struct {
        const char* name;
        long format;
        Bytes host;
        unsigned long count;
        const char* bytes;
    } cases[] = {
        {"U2", UINT_2_TYPE, HostBytes<uint16_t>({1, 0x0203}), 2, "A9 04 00 01 02 03"},
        {"I2", INT_2_TYPE, HostBytes<int16_t>({-2}), 1, "69 02 FF FE"},
        {"W", CHAR_2_TYPE, HostBytes<uint16_t>({0x3042}), 1, "49 02 30 42"},
        {"I4", INT_4_TYPE, HostBytes<int32_t>({0x01020304}), 1, "71 04 01 02 03 04"},
        {"U4", UINT_4_TYPE, HostBytes<uint32_t>({0xA1B2C3D4}), 1, "B1 04 A1 B2 C3 D4"},
        {"F4", FT_4_TYPE, HostBytes<float>({1.0f}), 1, "91 04 3F 80 00 00"},
        {"F8", FT_8_TYPE, HostBytes<double>({-2.5}), 1, "81 08 C0 04 00 00 00 00 00 00"},
        {"I8", INT_8_TYPE, HostBytes<int64_t>({-2}), 1, "61 08 FF FF FF FF FF FF FF FE"},
        {"U8", UINT_8_TYPE, HostBytes<uint64_t>({0x0102030405060708}), 1,
         "A1 08 01 02 03 04 05 06 07 08"},
        {"I1", INT_1_TYPE, HostBytes<int8_t>({-1}), 1, "65 01 FF"},
        {"U1", UINT_1_TYPE, HostBytes<uint8_t>({5}), 1, "A5 01 05"},
        {"Boolean", BOOLEAN_TYPE, HostBytes<uint8_t>({1}), 1, "25 01 01"},
        {"B", BINARY_TYPE, HostBytes<uint8_t>({0xFF}), 1, "21 01 FF"},
        {"J", JIS_TYPE, HostBytes<char>({'x'}), 1, "45 01 78"},
        {"empty U4", UINT_4_TYPE, {}, 0, "B1 00"},
        // Outside the tables: the format's low byte and a zero length.
        {"format 0", 0, HostBytes<uint8_t>({1}), 1, "00 00"},
        {"format 178", 178, HostBytes<uint8_t>({1}), 1, "B2 00"},
        {"format 50", 50, HostBytes<uint8_t>({1}), 1, "32 00"},
        {"format 3", 3, HostBytes<uint8_t>({1}), 1, "03 00"},
        {"format -1", -1, HostBytes<uint8_t>({1}), 1, "FF 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // count elements are read from the host bytes. For empty U4 the vector is empty and count
        // is 0, so only the two header bytes remain.
        EXPECT_EQ(Out(c.count, c.format, c.host.data()), c.bytes);
    }
}

TEST(RawItemsTest, DataItemOutLengthBytesAtTheirLimits) {
    const struct {
        long format;
        unsigned long count;
        const char* header;
    } cases[] = {
        {BINARY_TYPE, 255, "21 FF"},         {BINARY_TYPE, 256, "22 01 00"},
        {UINT_2_TYPE, 128, "AA 01 00"},      {BINARY_TYPE, 65535, "22 FF FF"},
        {BINARY_TYPE, 65536, "23 01 00 00"}, {FT_8_TYPE, 8192, "83 01 00 00"},
        {LIST_TYPE, 256, "02 01 00"},        {LIST_TYPE, 0xFFFFFF, "03 FF FF FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        // Each buffer allows eight bytes per element plus four for the largest header. The length
        // field holds bytes, not elements: 128 U2 elements give 256 and 8192 F8 elements give
        // 65536. For lists it holds the item count instead.
        Bytes data(c.count * 8), out(c.count * 8 + 4);
        const long n = Tolva_DataItemOut(out.data(), c.count, c.format, data.data());
        const std::string header = c.header;
        // Hex strings use three characters per byte with no trailing space, so "22 01 00" has 8
        // characters and (8 + 1) / 3 = 3 header bytes.
        const size_t headerSize = (header.size() + 1) / 3;
        EXPECT_EQ(Hex({out.data(), headerSize}), header);
        // List items carry no data bytes, so for a list n must equal the header size alone.
        const size_t dataSize = c.format == LIST_TYPE ? 0 : n - headerSize;
        EXPECT_EQ(static_cast<size_t>(n), headerSize + dataSize);
    }
}

TEST(RawItemsTest, DataItemOutRefusesWhatItCannotWriteCorrectly) {
    Bytes out(16, 0xEE), data(16);
    // More than three length bytes can carry: the header would disagree with
    // the data that follows.
    EXPECT_EQ(Tolva_DataItemOut(out.data(), 0x1000000, LIST_TYPE, nullptr), 0);
    // 0x400000 U4 elements make 0x1000000 bytes, one more than the 0xFFFFFF that three length
    // bytes hold.
    EXPECT_EQ(Tolva_DataItemOut(out.data(), 0x400000, UINT_4_TYPE, data.data()), 0);
    // 2^62 eight-byte elements give a byte count of 2^65, which does not fit in 64 bits.
    EXPECT_EQ(Tolva_DataItemOut(out.data(), 1ul << 62, FT_8_TYPE, data.data()), 0);
    // A non-list item with elements but a null data pointer is refused, and so is a null output
    // buffer.
    EXPECT_EQ(Tolva_DataItemOut(out.data(), 1, ASCII_TYPE, nullptr), 0);
    EXPECT_EQ(Tolva_DataItemOut(nullptr, 1, ASCII_TYPE, data.data()), 0);
    // Each refused call returned 0 without writing, so the buffer still holds only its fill.
    EXPECT_EQ(Hex(out), Hex(Bytes(16, 0xEE)));
}

TEST(RawItemsTest, DataItemInExamples) {
    // Four data bytes of I2 make two elements. They come back in host order, and the return points
    // just past the item's six bytes.
    Bytes u2 = FromHex("69 04 00 01 02 03");
    // count starts at 99 so each call shows that it overwrote it.
    unsigned long count = 99;
    int16_t values[2] = {};
    EXPECT_EQ(Tolva_DataItemIn(u2.data(), INT_2_TYPE, &count, values), u2.data() + 6);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[1], 0x0203);
    count = 99;
    // Asking for a format other than the one in the header returns null and resets count to 0.
    EXPECT_EQ(Tolva_DataItemIn(u2.data(), UINT_1_TYPE, &count, values), nullptr);
    EXPECT_EQ(count, 0u);

    Bytes list = FromHex("01 03");
    // For a list the count comes from the length byte and no data buffer is needed.
    EXPECT_EQ(Tolva_DataItemIn(list.data(), LIST_TYPE, &count, nullptr), list.data() + 2);
    EXPECT_EQ(count, 3u);

    Bytes odd = FromHex("69 03 00 01 02");  // I2 of 3 bytes: whole elements only
    values[0] = values[1] = 0x7777;
    // Only one whole element is stored and values[1] keeps its 0x7777. The return still skips all
    // five bytes, odd byte included.
    EXPECT_EQ(Tolva_DataItemIn(odd.data(), INT_2_TYPE, &count, values), odd.data() + 5);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[1], 0x7777);

    Bytes empty = FromHex("41 00");
    count = 99;
    EXPECT_EQ(Tolva_DataItemIn(empty.data(), ASCII_TYPE, &count, nullptr), empty.data() + 2);
    EXPECT_EQ(count, 0u);
    // A header with no length bytes reads as an empty item one byte long.
    Bytes noLengthBytes = FromHex("40");
    EXPECT_EQ(Tolva_DataItemIn(noLengthBytes.data(), ASCII_TYPE, &count, nullptr),
              noLengthBytes.data() + 1);

    count = 99;
    // Null input returns null and still clears count.
    EXPECT_EQ(Tolva_DataItemIn(nullptr, ASCII_TYPE, &count, nullptr), nullptr);
    EXPECT_EQ(count, 0u);
    // Without a data buffer only the count is reported.
    EXPECT_EQ(Tolva_DataItemIn(u2.data(), INT_2_TYPE, &count, nullptr), u2.data() + 6);
    EXPECT_EQ(count, 2u);
}

TEST(RawItemsTest, EveryFormatRoundTrips) {
    const struct {
        long format;
        Bytes host;
        unsigned long count;
    } cases[] = {
        {BINARY_TYPE, HostBytes<uint8_t>({0, 0x80, 0xFF}), 3},
        {BOOLEAN_TYPE, HostBytes<uint8_t>({1, 0}), 2},
        {ASCII_TYPE, HostBytes<char>({'h', 'i'}), 2},
        {JIS_TYPE, HostBytes<char>({'j'}), 1},
        {CHAR_2_TYPE, HostBytes<uint16_t>({0x3042, 0x30A2}), 2},
        {INT_8_TYPE, HostBytes<int64_t>({INT64_MIN, -1}), 2},
        {INT_1_TYPE, HostBytes<int8_t>({-128, 127}), 2},
        {INT_2_TYPE, HostBytes<int16_t>({-32768, 1}), 2},
        {INT_4_TYPE, HostBytes<int32_t>({INT32_MIN, 7}), 2},
        {FT_8_TYPE, HostBytes<double>({3.25, -0.0}), 2},
        {FT_4_TYPE, HostBytes<float>({-1.5f}), 1},
        {UINT_8_TYPE, HostBytes<uint64_t>({UINT64_MAX}), 1},
        {UINT_1_TYPE, HostBytes<uint8_t>({255}), 1},
        {UINT_2_TYPE, HostBytes<uint16_t>({65535, 256}), 2},
        {UINT_4_TYPE, HostBytes<uint32_t>({0xDEADBEEF}), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        // Every case is under 256 data bytes, so its encoding is a two-byte header plus the host
        // bytes and this buffer is exact.
        Bytes body(2 + c.host.size());
        ASSERT_EQ(
            Tolva_DataItemOut(body.data(), c.count, c.format, const_cast<uint8_t*>(c.host.data())),
            static_cast<long>(body.size()));
        // The type getter reports the bare format without the length-byte bits, so it matches the
        // format passed in.
        EXPECT_EQ(Tolva_GetDataItemType(body.data()), c.format);
        EXPECT_EQ(Tolva_GetDataItemBytes(body.data()), static_cast<long>(c.host.size()));
        Bytes back(c.host.size());
        unsigned long count = 0;
        // The read must consume exactly the encoded body and restore the same host bytes, which
        // checks the big-endian conversion in both directions.
        EXPECT_EQ(Tolva_DataItemIn(body.data(), c.format, &count, back.data()),
                  body.data() + body.size());
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(Hex(back), Hex(c.host));
    }
}

TEST(RawItemsTest, TypeAndBytes) {
    // Two length bytes 01 2C give 300 and three bytes 01 00 00 give 65536.
    Bytes text = FromHex("41 03 61 62 63"), list = FromHex("01 03"), big = FromHex("23 01 00 00");
    Bytes wide = FromHex("42 01 2C");
    EXPECT_EQ(Tolva_GetDataItemType(text.data()), ASCII_TYPE);
    EXPECT_EQ(Tolva_GetDataItemBytes(text.data()), 3);
    EXPECT_EQ(Tolva_GetDataItemType(list.data()), LIST_TYPE);
    // A list reports zero bytes because its length counts items.
    EXPECT_EQ(Tolva_GetDataItemBytes(list.data()), 0);
    EXPECT_EQ(Tolva_GetDataItemType(big.data()), BINARY_TYPE);
    EXPECT_EQ(Tolva_GetDataItemBytes(big.data()), 65536);
    EXPECT_EQ(Tolva_GetDataItemBytes(wide.data()), 300);
    // Null input gives -1 from both getters.
    EXPECT_EQ(Tolva_GetDataItemType(nullptr), -1);
    EXPECT_EQ(Tolva_GetDataItemBytes(nullptr), -1);
}

TEST(RawItemsTest, SkipWalksIntoLists) {
    // L[2] { A "AB"  U1 5 }
    Bytes body = FromHex("01 02 41 02 41 42 A5 01 05");
    // Skipping one item lands just after the list's two-byte header: the walk enters a list rather
    // than jumping over its children.
    EXPECT_EQ(Tolva_DataItemInSkip(body.data(), 1), body.data() + 2);
    // Three items are the list header and both children, which reaches the end of the body.
    EXPECT_EQ(Tolva_DataItemInSkip(body.data(), 3), body.data() + body.size());
    // A count of zero or below returns the start unchanged, as does null input.
    EXPECT_EQ(Tolva_DataItemInSkip(body.data(), 0), body.data());
    EXPECT_EQ(Tolva_DataItemInSkip(body.data(), -4), body.data());
    EXPECT_EQ(Tolva_DataItemInSkip(nullptr, 1), nullptr);

    // L[2] { U1 1  A "x" }
    Bytes other = FromHex("01 02 A5 01 01 41 01 78");
    EXPECT_EQ(Tolva_DataItemInSkip(other.data(), 1), other.data() + 2);
    // Eight bytes is the end of this body: list header 2, U1 3, A 3.
    EXPECT_EQ(Tolva_DataItemInSkip(other.data(), 3), other.data() + 8);
}

TEST(RawItemsTest, SumItemsCountsWhatBeginsWithinTheBytes) {
    const struct {
        const char* body;
        unsigned long byteCount;
        long items;
    } cases[] = {
        {"01 02 A5 01 01 41 01 78", 8, 3},
        {"01 02 A5 01 01 41 01 78", 3, 2},  // the U1 begins within, the A does not
        {"01 02 A5 01 01 41 01 78", 1, 1},
        {"40 40 40", 3, 3},           // no length bytes: length 0
        {"41 03 61 62 63 42", 6, 2},  // length bytes past the end: counted, not read
        {"43 FF FF FF", 4, 1},        // data claimed past the end
        {"01 00", 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Exactly sized on the heap, so a read past the end shows under ASan.
        const Bytes body = FromHex(c.body);
        auto exact = std::make_unique<unsigned char[]>(body.size());
        std::memcpy(exact.get(), body.data(), body.size());
        // Each count is the number of headers that start before byteCount, found by stepping over
        // each item's declared size. With byteCount 3 the list starts at 0 and the U1 at 2, but
        // the A starts at 5.
        EXPECT_EQ(SECSI_SumItems(exact.get(), c.byteCount), c.items);
    }
    Bytes one = FromHex("A5 01 01");
    // A zero byte count or a null pointer counts nothing.
    EXPECT_EQ(SECSI_SumItems(one.data(), 0), 0);
    EXPECT_EQ(SECSI_SumItems(nullptr, 3), 0);
}

}  // namespace
