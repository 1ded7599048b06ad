#include <gtest/gtest.h>

#include "core/hsms/frame.h"
#include "support/bytes.h"

#include <atomic>
#include <cstdint>

namespace {

using namespace Tolva::Hsms;
using tolva_test::Bytes;
using tolva_test::FromHex;
using tolva_test::Hex;

TEST(FrameTest, DataMessageBytes) {
    const Bytes body = FromHex("41 01 61");
    const Bytes frame = BuildFrame(DataHeader(1, 1, 1, 1, 0x01020304), body);
    EXPECT_EQ(Hex(frame), "00 00 00 0D 00 01 81 01 00 00 01 02 03 04 41 01 61");
    EXPECT_EQ(Hex(BuildFrame(DataHeader(0x8005, 2, 42, 0, 0xFFFFFFFF))),
              "00 00 00 0A 00 05 02 2A 00 00 FF FF FF FF");
}

TEST(FrameTest, HeaderByte2AndSessionId) {
    const struct {
        uint16_t deviceId;
        long stream, function, wbit;
        const char* header;
    } cases[] = {
        {0, 127, 1, 1, "00 00 FF 01"},        // stream 127 with W
        {0, 1, 1, 2, "00 00 01 01"},          // only W == 1 sets the bit
        {0, 1, 1, -1, "00 00 01 01"},         //
        {0, 1, 2, 0, "00 00 01 02"},          //
        {0, 200, 1, 0, "00 00 C8 01"},        // the stream is not masked
        {0, 0x1FF, 0x1FE, 0, "00 00 FF FE"},  // low 8 bits of each
        {0x8001, 1, 1, 0, "00 01 01 01"},     // bit 15 of the device ID cleared
        {0xFFFF, 1, 1, 0, "7F FF 01 01"},     //
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        uint8_t header[kHeaderBytes];
        EncodeHeader(DataHeader(c.deviceId, c.stream, c.function, c.wbit, 0), header);
        EXPECT_EQ(Hex({header, 4}), c.header);
        EXPECT_EQ(Hex({header + 4, 6}), "00 00 00 00 00 00");
    }
}

TEST(FrameTest, PrimariesDrawFromTheCounterRepliesKeepTheCallersSystemBytes) {
    uint32_t counter = 500;
    EXPECT_EQ(DataSystemBytes(1, 77, counter), 500u);  // caller's value ignored
    EXPECT_EQ(DataSystemBytes(3, 77, counter), 501u);
    EXPECT_EQ(counter, 502u);
    EXPECT_EQ(DataSystemBytes(2, 77, counter), 77u);  // a reply
    EXPECT_EQ(DataSystemBytes(0, 78, counter), 78u);
    EXPECT_EQ(counter, 502u);  // not advanced by replies

    const Bytes reply = BuildFrame(DataHeader(1, 1, 2, 0, DataSystemBytes(2, 0xCAFEF00D, counter)));
    EXPECT_EQ(Hex(reply), "00 00 00 0A 00 01 01 02 00 00 CA FE F0 0D");
}

TEST(FrameTest, CounterWraps) {
    uint32_t plain = 0xFFFFFFFF;
    EXPECT_EQ(TakeNextSystemBytes(plain), 0xFFFFFFFFu);
    EXPECT_EQ(TakeNextSystemBytes(plain), 0u);
    EXPECT_EQ(TakeNextSystemBytes(plain), 1u);

    std::atomic<uint32_t> shared{0xFFFFFFFE};
    EXPECT_EQ(Hex(SelectReq(shared)), "00 00 00 0A FF FF 00 00 00 01 FF FF FF FE");
    EXPECT_EQ(Hex(LinktestReq(shared)), "00 00 00 0A FF FF 00 00 00 05 FF FF FF FF");
    EXPECT_EQ(Hex(SeparateReq(shared)), "00 00 00 0A FF FF 00 00 00 09 00 00 00 00");
    EXPECT_EQ(shared.load(), 1u);
}

TEST(FrameTest, ControlResponsesCopyTheRequestsSystemBytes) {
    uint32_t counter = 0x10;
    const Bytes request = LinktestReq(counter);
    const auto decoded = DecodeFrame(request);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->head.header.sType, kLinktestReq);
    counter = 0x99;
    EXPECT_EQ(Hex(LinktestRsp(decoded->head.header)), "00 00 00 0A FF FF 00 00 00 06 00 00 00 10");
    EXPECT_EQ(Hex(SelectRsp(ControlHeader(kSelectReq, 0xA1B2C3D4))),
              "00 00 00 0A FF FF 00 00 00 02 A1 B2 C3 D4");
    EXPECT_EQ(counter, 0x99u);
}

TEST(FrameTest, DecodeDataMessage) {
    const Bytes frame = FromHex("00 00 00 0D 00 01 FF 0B 00 00 00 00 01 02 41 01 61");
    const auto decoded = DecodeFrame(frame);
    ASSERT_TRUE(decoded);
    const Header& h = decoded->head.header;
    EXPECT_EQ(decoded->head.messageLength, 13u);
    EXPECT_EQ(decoded->head.BodyLength(), 3u);
    EXPECT_EQ(h.sessionId, 1);  // session id bytes 00 01
    EXPECT_EQ(h.Stream(), 127);
    EXPECT_TRUE(h.WBit());
    EXPECT_EQ(h.Function(), 11);
    EXPECT_TRUE(h.IsPrimary());
    EXPECT_EQ(h.sType, kDataMessage);
    EXPECT_EQ(h.systemBytes, 0x102u);
    EXPECT_EQ(Hex(decoded->body), "41 01 61");

    // Encoding the decoded header gives the same bytes back.
    EXPECT_EQ(BuildFrame(h, decoded->body), frame);
}

TEST(FrameTest, DecodeFrameBoundaries) {
    // Message length exactly 10: an empty body.
    auto decoded = DecodeFrame(FromHex("00 00 00 0A 00 01 01 02 00 00 00 00 00 07"));
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->body.empty());
    EXPECT_FALSE(decoded->head.header.IsPrimary());
    // A length below 10 announces no body either.
    decoded = DecodeFrame(FromHex("00 00 00 03 00 01 01 02 00 00 00 00 00 07"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->head.BodyLength(), 0u);
    // Too short, or a length that disagrees with the bytes held.
    EXPECT_FALSE(DecodeFrame(FromHex("00 00 00 0A 00 01 01 02 00 00 00 00 00")));
    EXPECT_FALSE(DecodeFrame(FromHex("00 00 00 0C 00 01 01 02 00 00 00 00 00 07 41")));
    EXPECT_FALSE(DecodeFrame(FromHex("00 00 00 0A 00 01 01 02 00 00 00 00 00 07 41")));
    EXPECT_FALSE(DecodeFrame({}));
}

TEST(FrameTest, FrameHeadOfAReceivedControlMessage) {
    const Bytes bytes = FromHex("00 00 00 0A FF FF 00 00 00 07 80 00 00 01");
    const FrameHead head = DecodeFrameHead(bytes.data());
    EXPECT_EQ(head.messageLength, 10u);
    EXPECT_EQ(head.header, ControlHeader(kRejectReq, 0x80000001));
}

}  // namespace
