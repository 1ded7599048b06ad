// The frame assembler: the same frames whatever pieces the bytes come in.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "core/hsms/assembler.h"
#include "support/bytes.h"

using namespace Tolva::Hsms;
using tolva_test::Bytes;
using tolva_test::FromHex;
using tolva_test::Hex;

namespace {

// One frame the assembler must give: the four-byte length field as announced, the ten header bytes
// that always follow it, and whatever body bytes the length covers beyond those ten.
struct Expected {
    uint32_t messageLength;
    Bytes header;
    Bytes body;
};

// A stream of frames and the frames it must give.
struct Stream {
    const char* what;
    Bytes bytes;
    std::vector<Expected> frames;
};

// The long frame announces 0x136 = 310 bytes, that is 10 header bytes and the 300 body bytes; iota
// on uint8_t counts 0 to 255 and then wraps to 0 again.
std::vector<Stream> Streams() {
    Bytes body300(300);
    std::iota(body300.begin(), body300.end(), uint8_t{0});
    Bytes long_frame = FromHex("00 00 01 36 00 01 86 0B 00 00 00 00 00 07");
    long_frame.insert(long_frame.end(), body300.begin(), body300.end());
    return {
        {"Select.req",
         FromHex("00 00 00 0A FF FF 00 00 00 01 00 00 00 2A"),
         {{10, FromHex("FF FF 00 00 00 01 00 00 00 2A"), {}}}},
        {"S1F1 W with a body, then Linktest.req",
         FromHex("00 00 00 0F 00 03 81 01 00 00 12 34 56 78 41 03 61 62 63 "
                 "00 00 00 0A FF FF 00 00 00 05 00 00 00 09"),
         {{15, FromHex("00 03 81 01 00 00 12 34 56 78"), FromHex("41 03 61 62 63")},
          {10, FromHex("FF FF 00 00 00 05 00 00 00 09"), {}}}},
        {"a length below 10 has no body",
         FromHex("00 00 00 04 00 00 01 02 00 00 00 00 00 01 00 00 00 00 FF FF 00 00 00 05 00 00 "
                 "00 02"),
         {{4, FromHex("00 00 01 02 00 00 00 00 00 01"), {}},
          {0, FromHex("FF FF 00 00 00 05 00 00 00 02"), {}}}},
        {"a body of 300 bytes",
         long_frame,
         {{310, FromHex("00 01 86 0B 00 00 00 00 00 07"), body300}}},
    };
}

// Header and body are compared as hex text so a failure shows the bytes. The decoded head is also
// checked against DecodeHeader of the expected raw header, so parsing and copying must agree.
void ExpectFrames(const std::vector<FrameAssembler::Frame>& got,
                  const std::vector<Expected>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].head.messageLength, want[i].messageLength);
        EXPECT_EQ(Hex(got[i].header), Hex(want[i].header));
        EXPECT_EQ(got[i].head.header, DecodeHeader(want[i].header.data()));
        EXPECT_EQ(Hex(got[i].body), Hex(want[i].body));
    }
}

// Feeds one piece; whole frames are taken out as they complete.
void FeedPiece(FrameAssembler& assembler, std::span<const uint8_t> piece,
               std::vector<FrameAssembler::Frame>& out) {
    // Feed may stop short of the piece's end, at a frame boundary, so the loop feeds the rest
    // again. Requiring progress keeps a zero return from looping forever. After Frame the
    // assembler is outside a frame and the frame must be taken before more bytes go in. After
    // Partial it is still inside one.
    while (!piece.empty()) {
        FrameAssembler::Status status;
        const size_t taken = assembler.Feed(piece, &status);
        ASSERT_GT(taken, 0u);
        piece = piece.subspan(taken);
        ASSERT_NE(status, FrameAssembler::Status::TooLong);
        if (status == FrameAssembler::Status::Frame) {
            EXPECT_FALSE(assembler.InFrame());
            out.push_back(assembler.Take());
        } else {
            EXPECT_TRUE(assembler.InFrame());
        }
    }
}

}  // namespace

// Every cut from 0 to the full size is tried, so an empty first piece and an empty second piece
// are both included. A cut can fall inside the length field, inside the header or inside the body.
TEST(FrameAssembler, EverySplitPointGivesTheSameFrames) {
    for (const Stream& s : Streams()) {
        SCOPED_TRACE(s.what);
        for (size_t cut = 0; cut <= s.bytes.size(); ++cut) {
            SCOPED_TRACE(cut);
            FrameAssembler assembler;
            std::vector<FrameAssembler::Frame> frames;
            const std::span<const uint8_t> all(s.bytes);
            FeedPiece(assembler, all.first(cut), frames);
            FeedPiece(assembler, all.subspan(cut), frames);
            ExpectFrames(frames, s.frames);
            EXPECT_FALSE(assembler.InFrame());
        }
        // One byte at a time, and all at once.
        FrameAssembler bytewise, whole;
        std::vector<FrameAssembler::Frame> one_by_one, at_once;
        // Each byte goes in as a one-byte span over the loop variable, so no frame ever arrives in
        // one piece.
        for (uint8_t b : s.bytes)
            FeedPiece(bytewise, std::span<const uint8_t>(&b, 1), one_by_one);
        ExpectFrames(one_by_one, s.frames);
        FeedPiece(whole, s.bytes, at_once);
        ExpectFrames(at_once, s.frames);
    }
}

// The head is 14 bytes: 5 and then 9 complete it. The length 0x0F = 15 leaves 15 - 10 = 5 body
// bytes, and that is the most Space offers even when 1000 are asked for.
TEST(FrameAssembler, SpaceNeverReachesPastTheFrameAndGrowsWithTheBytes) {
    const Bytes frame = FromHex("00 00 00 0F 00 03 81 01 00 00 12 34 56 78 41 03 61 62 63");
    FrameAssembler assembler;
    EXPECT_EQ(assembler.Space().size(), kFrameHeadBytes);
    EXPECT_EQ(assembler.Space(5).size(), 5u);
    std::span<uint8_t> space = assembler.Space(5);
    std::copy(frame.begin(), frame.begin() + 5, space.begin());
    EXPECT_EQ(assembler.Commit(5), FrameAssembler::Status::Partial);
    space = assembler.Space();
    ASSERT_EQ(space.size(), kFrameHeadBytes - 5);  // the head ends first
    std::copy(frame.begin() + 5, frame.begin() + 14, space.begin());
    EXPECT_EQ(assembler.Commit(9), FrameAssembler::Status::Partial);
    ASSERT_TRUE(assembler.HeadComplete());
    EXPECT_EQ(assembler.BodyMissing(), 5u);
    space = assembler.Space(1000);
    ASSERT_EQ(space.size(), 5u);  // never past the body
    std::copy(frame.begin() + 14, frame.end(), space.begin());
    EXPECT_EQ(assembler.Commit(5), FrameAssembler::Status::Frame);
    EXPECT_TRUE(assembler.Space().empty());  // the frame waits to be taken
    EXPECT_EQ(Hex(assembler.Take().body), "41 03 61 62 63");
    EXPECT_EQ(assembler.Space().size(), kFrameHeadBytes);
}

// Feed returns the whole 17-byte stream only when the frame stays partial: a length of 20 wants 10
// body bytes and only 3 follow. In every other case it stops after the 14 head bytes. A length of
// 21 is refused before any body byte is read. A header-only length of 10 still gives Frame under a
// maximum of 1.
TEST(FrameAssembler, AnnouncedLengthAboveTheMaximumIsRefusedBeforeAnyBody) {
    struct Case {
        const char* what;
        uint32_t max;
        Bytes head;
        FrameAssembler::Status status;
    } cases[] = {
        {"at the maximum", 20, FromHex("00 00 00 14 00 00 01 01 00 00 00 00 00 01"),
         FrameAssembler::Status::Partial},
        {"one above", 20, FromHex("00 00 00 15 00 00 01 01 00 00 00 00 00 01"),
         FrameAssembler::Status::TooLong},
        {"toward 4 GB, default maximum", kDefaultMaxMessageLength,
         FromHex("FF FF FF FF 00 00 01 01 00 00 00 00 00 01"), FrameAssembler::Status::TooLong},
        {"a header-only frame under a maximum below 10", 1,
         FromHex("00 00 00 0A FF FF 00 00 00 05 00 00 00 01"), FrameAssembler::Status::Frame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameAssembler assembler(c.max);
        Bytes stream = c.head;
        stream.insert(stream.end(), {0xA5, 0x01, 0x02});
        FrameAssembler::Status status;
        EXPECT_EQ(assembler.Feed(stream, &status),
                  c.status == FrameAssembler::Status::Partial ? stream.size() : kFrameHeadBytes);
        EXPECT_EQ(status, c.status);
        // Once refused, the assembler offers no space and takes no bytes until Reset returns it to
        // an empty head.
        if (c.status == FrameAssembler::Status::TooLong) {
            EXPECT_TRUE(assembler.Space().empty());
            EXPECT_EQ(assembler.Feed(stream, &status), 0u);
            EXPECT_EQ(status, FrameAssembler::Status::TooLong);
            assembler.Reset();
            EXPECT_FALSE(assembler.InFrame());
            EXPECT_EQ(assembler.Space().size(), kFrameHeadBytes);
        }
    }
}
