/*
 * Checks SECS-I block framing: the bytes BuildBlock and SplitMessage produce, the sixteen-bit
 * checksum, the cutting of bodies into pieces of at most 244 data bytes, and the 32767-block
 * limit. It also checks that Block accessors and Assign stay within the bytes held when input is
 * short, oversized or inconsistent.
 */
#include <gtest/gtest.h>

#include "core/secs1/block.h"
#include "support/bytes.h"

#include <vector>

using namespace Tolva::Secs1;
using tolva_test::Bytes;
using tolva_test::FromHex;
using tolva_test::Hex;

namespace {

Bytes ToBytes(std::span<const uint8_t> s) {
    return Bytes(s.begin(), s.end());
}

std::vector<Block> Split(const MessageHeader& header, const Bytes& body, bool* ok = nullptr) {
    std::vector<Block> blocks;
    const bool result = SplitMessage(header, body, [&](const Block& b) { blocks.push_back(b); });
    if (ok)
        *ok = result;
    return blocks;
}

}  // namespace

// Layout shown: length byte 0A counts the ten header bytes only; 00 01 is the device id, 81 the W
// bit over stream 1, 01 the function, and 80 01 the E bit over block number 1, followed by four
// system bytes and the checksum, high byte first.
TEST(Secs1Block, HeaderOnlyPrimaryIsOneThirteenByteBlock) {
    MessageHeader h;
    h.deviceId = 1;
    h.wbit = true;
    h.stream = 1;
    h.function = 1;
    h.systemBytes = 1;
    const auto blocks = Split(h, {});
    ASSERT_EQ(blocks.size(), 1u);
    // Checksum 0x0105: 00+01+81+01+80+01+00+00+00+01.
    EXPECT_EQ(Hex(blocks[0].Bytes()), "0A 00 01 81 01 80 01 00 00 00 01 01 05");
    EXPECT_TRUE(blocks[0].IsValid());
    EXPECT_TRUE(blocks[0].EBit());
    EXPECT_EQ(blocks[0].BlockNumber(), 1);
    EXPECT_TRUE(blocks[0].Data().empty());
}

// Each flag takes the top bit of its field: R over device id 7ABC gives FA BC, W over stream 7F
// gives FF, and E over block 7FFF gives FF FF. Length 0D is ten header bytes plus three data
// bytes, and 09A3 is the sum of the thirteen bytes after it.
TEST(Secs1Block, FieldsGoWhereTheLineExpectsThem) {
    BlockHeader h;
    h.rbit = true;
    h.deviceId = 0x7ABC;
    h.wbit = true;
    h.stream = 0x7F;
    h.function = 0xFE;
    h.ebit = true;
    h.blockNumber = 0x7FFF;
    h.systemBytes = 0x89ABCDEF;
    Block b;
    ASSERT_TRUE(BuildBlock(h, FromHex("01 02 FF"), &b));
    EXPECT_EQ(Hex(b.Bytes()), "0D FA BC FF FE FF FF 89 AB CD EF 01 02 FF 09 A3");
    const BlockHeader back = b.ParsedHeader();
    EXPECT_TRUE(back.rbit);
    EXPECT_EQ(back.deviceId, 0x7ABC);
    EXPECT_TRUE(back.wbit);
    EXPECT_EQ(back.stream, 0x7F);
    EXPECT_EQ(back.function, 0xFE);
    EXPECT_TRUE(back.ebit);
    EXPECT_EQ(back.blockNumber, 0x7FFF);
    EXPECT_EQ(back.systemBytes, 0x89ABCDEFu);
    EXPECT_EQ(Hex(b.Data()), "01 02 FF");
    EXPECT_EQ(b.StoredChecksum(), 0x09A3);
    EXPECT_EQ(b.ComputedChecksum(), 0x09A3);

    // Values beyond their bits never spill into the neighbouring flag.
    BlockHeader wide;
    // Device id and block number are masked to 15 bits and stream to 7, so all-ones inputs read
    // back as 7FFF and 7F with every flag clear.
    wide.deviceId = 0xFFFF;
    wide.stream = 0xFF;
    wide.blockNumber = 0xFFFF;
    ASSERT_TRUE(BuildBlock(wide, {}, &b));
    EXPECT_FALSE(b.RBit());
    EXPECT_FALSE(b.WBit());
    EXPECT_FALSE(b.EBit());
    EXPECT_EQ(b.DeviceId(), 0x7FFF);
    EXPECT_EQ(b.Stream(), 0x7F);
    EXPECT_EQ(b.BlockNumber(), 0x7FFF);
}

// The sum wraps modulo 65536, and an empty input sums to zero.
TEST(Secs1Block, ChecksumIsASixteenBitSum) {
    EXPECT_EQ(Checksum({}), 0);
    EXPECT_EQ(Checksum(FromHex("FF FF")), 0x01FE);
    const Bytes many(300, 0xFF);  // 76,500 wraps to 0x2AD4
    EXPECT_EQ(Checksum(many), static_cast<uint16_t>(300 * 255));
}

// 244 is the most data a block holds: the length byte counts header plus data and tops out at 254,
// which is 10 + 244. An empty body still yields one header-only block.
TEST(Secs1Block, BodiesSplitIntoPiecesOf244) {
    struct Case {
        size_t body;
        std::vector<size_t> pieces;
    };
    const Case cases[] = {
        {0, {0}},        {1, {1}},          {243, {243}},         {244, {244}},
        {245, {244, 1}}, {488, {244, 244}}, {489, {244, 244, 1}},
    };
    MessageHeader h;
    h.stream = 6;
    h.function = 11;
    h.wbit = true;
    h.systemBytes = 0x01020304;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Bytes body(c.body);
        for (size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<uint8_t>(i);
        bool ok = false;
        const auto blocks = Split(h, body, &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(blocks.size(), c.pieces.size());
        EXPECT_EQ(BlockCount(c.body), c.pieces.size());
        Bytes joined;
        for (size_t i = 0; i < blocks.size(); ++i) {
            const Block& b = blocks[i];
            EXPECT_TRUE(b.IsValid());
            EXPECT_EQ(b.Size(), c.pieces[i] + 13);
            EXPECT_EQ(b.LengthByte(), c.pieces[i] + 10);
            EXPECT_EQ(b.BlockNumber(), i + 1);
            // Only the last block carries the E bit, and numbering starts at 1.
            EXPECT_EQ(b.EBit(), i + 1 == blocks.size());
            EXPECT_TRUE(b.WBit());
            EXPECT_EQ(b.Stream(), 6);
            EXPECT_EQ(b.Function(), 11);
            EXPECT_EQ(b.SystemBytes(), 0x01020304u);
            const auto data = b.Data();
            joined.insert(joined.end(), data.begin(), data.end());
        }
        EXPECT_EQ(joined, body);
    }
}

TEST(Secs1Block, MessageLimitIs32767Blocks) {
    EXPECT_EQ(BlockCount(kMaxMessageBody), 32767u);
    // 7995148 is 32767 × 244; one byte more makes BlockCount return 0.
    EXPECT_EQ(kMaxMessageBody, 7995148u);
    EXPECT_EQ(BlockCount(kMaxMessageBody + 1), 0u);

    // A body one byte too long would need block number 32768, which wraps to
    // 0 in 15 bits: refused whole, nothing emitted.
    const Bytes tooLong(kMaxMessageBody + 1);
    bool ok = true;
    EXPECT_TRUE(Split({}, tooLong, &ok).empty());
    EXPECT_FALSE(ok);

    const Bytes longest(kMaxMessageBody);
    size_t count = 0;
    uint16_t last = 0;
    bool lastE = false;
    ASSERT_TRUE(SplitMessage({}, longest, [&](const Block& b) {
        ++count;
        last = b.BlockNumber();
        lastE = b.EBit();
    }));
    EXPECT_EQ(count, 32767u);
    EXPECT_EQ(last, 32767);
    EXPECT_TRUE(lastE);
}

// A 244-byte body gives 257 bytes in all: length byte, ten header bytes, data and two checksum
// bytes. A refused build leaves the target block empty.
TEST(Secs1Block, DataLongerThanABlockIsRefused) {
    Block b;
    ASSERT_TRUE(BuildBlock({}, Bytes(244), &b));
    EXPECT_EQ(b.Size(), 257u);
    EXPECT_EQ(b.LengthByte(), 254);
    EXPECT_FALSE(BuildBlock({}, Bytes(245), &b));
    EXPECT_TRUE(b.Empty());
}

// Data never reaches past the bytes held: length 0C with one byte after the header gives 41, and
// FF with two gives 41 42. A length below 10 is invalid even with a correct sum.
TEST(Secs1Block, AccessorsStayInsideShortOrInconsistentBlocks) {
    struct Case {
        const char* hex;
        bool valid;
        const char* data;
    };
    const Case cases[] = {
        {"", false, ""},
        {"0A", false, ""},
        {"0A 00 01 81 01", false, ""},                       // cut inside the header
        {"0A 00 01 81 01 80 01 00 00 00 01 01", false, ""},  // one checksum byte
        {"0A 00 01 81 01 80 01 00 00 00 01 01 05", true, ""},
        {"0A 00 01 81 01 80 01 00 00 00 01 01 06", false, ""},  // wrong sum
        {"0C 00 01 81 01 80 01 00 00 00 01 41", false, "41"},   // length says more
        {"FF 00 01 81 01 80 01 00 00 00 01 41 42", false, "41 42"},
        {"09 00 01 81 01 80 01 00 00 00 01 01 05", false, ""},  // length below 10
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        const Block b(FromHex(c.hex));
        EXPECT_EQ(b.IsValid(), c.valid);
        EXPECT_EQ(Hex(b.Data()), c.data);
        (void)b.StoredChecksum();
        (void)b.SystemBytes();
    }
    Block big;
    // 258 bytes exceeds the 257-byte maximum, so Assign refuses and leaves the block empty,
    // reading zero system bytes.
    EXPECT_FALSE(big.Assign(Bytes(258, 1)));
    EXPECT_TRUE(big.Empty());
    EXPECT_EQ(big.SystemBytes(), 0u);
    // A shorter block assigned over a longer one reads zeros past its end.
    Block reused(Bytes(257, 0xFF));
    reused.Assign(FromHex("0A 00"));
    EXPECT_EQ(ToBytes(reused.Bytes()), FromHex("0A 00"));
    EXPECT_EQ(reused.SystemBytes(), 0u);
    EXPECT_EQ(reused.Function(), 0);
}
