// HSMS frames: a 4-byte message length, the 10-byte header and the body.
// Every multi-byte field is most significant byte first on the wire.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Tolva::Hsms {

inline constexpr size_t kLengthBytes = 4;
inline constexpr size_t kHeaderBytes = 10;
inline constexpr size_t kFrameHeadBytes = kLengthBytes + kHeaderBytes;
// The message length counts the header and the body.
inline constexpr uint64_t kMaxBodyBytes = 0xFFFFFFFFu - kHeaderBytes;

inline constexpr uint16_t kControlSessionId = 0xFFFF;

// Message types (SType).
enum SType : uint8_t {
    kDataMessage = 0,
    kSelectReq = 1,
    kSelectRsp = 2,
    kDeselectReq = 3,
    kDeselectRsp = 4,
    kLinktestReq = 5,
    kLinktestRsp = 6,
    kRejectReq = 7,
    kSeparateReq = 9,
};

// The 10 header bytes in host order.
struct Header {
    uint16_t sessionId = 0;
    uint8_t byte2 = 0;  // data: stream in bits 6..0, W-bit in bit 7
    uint8_t byte3 = 0;  // data: function; Select.rsp: select status
    uint8_t pType = 0;
    uint8_t sType = kDataMessage;
    uint32_t systemBytes = 0;

    uint8_t Stream() const { return byte2 & 0x7F; }
    bool WBit() const { return (byte2 & 0x80) != 0; }
    uint8_t Function() const { return byte3; }
    bool IsPrimary() const { return (byte3 & 1) != 0; }
    bool operator==(const Header&) const = default;
};

// Length and header of a frame as read from its first 14 bytes.
struct FrameHead {
    uint32_t messageLength = 0;
    Header header;

    // A message length of 10 or less means no body.
    uint32_t BodyLength() const {
        return messageLength > kHeaderBytes ? messageLength - kHeaderBytes : 0;
    }
};

// Uses the counter's current value and advances it by one, wrapping at 2^32.
inline uint32_t TakeNextSystemBytes(std::atomic<uint32_t>& counter) {
    return counter.fetch_add(1, std::memory_order_relaxed);
}
inline uint32_t TakeNextSystemBytes(uint32_t& counter) {
    return counter++;
}

// Header of a data message. The W-bit is set only when wbit is exactly 1;
// stream and function are cut to their low 8 bits (the stream is not masked,
// so a stream above 127 spills into the W-bit); the session id is the device
// ID with bit 15 cleared.
Header DataHeader(uint16_t deviceId, long stream, long function, long wbit, uint32_t systemBytes);

// System bytes of a data message: the next counter value for a primary (odd
// function), the caller's value, which is the primary's, for a reply.
template <typename Counter>
uint32_t DataSystemBytes(long function, uint32_t callerSystemBytes, Counter& counter) {
    return (function & 1) != 0 ? TakeNextSystemBytes(counter) : callerSystemBytes;
}

// Header of a control message: session id 0xFFFF, byte 2 and PType 0.
Header ControlHeader(SType type, uint32_t systemBytes, uint8_t byte3 = 0);

void EncodeHeader(const Header& header, uint8_t* out);  // writes kHeaderBytes
Header DecodeHeader(const uint8_t* in);                 // reads kHeaderBytes
FrameHead DecodeFrameHead(const uint8_t* in);           // reads kFrameHeadBytes

// A complete frame (length, header, body). Empty when the body is longer than
// a message length can announce.
std::vector<uint8_t> BuildFrame(const Header& header, std::span<const uint8_t> body = {});

// The five control messages the driver sends. Requests draw their system
// bytes from the counter; responses copy those of the request they answer.
template <typename Counter>
std::vector<uint8_t> SelectReq(Counter& counter) {
    return BuildFrame(ControlHeader(kSelectReq, TakeNextSystemBytes(counter)));
}
template <typename Counter>
std::vector<uint8_t> LinktestReq(Counter& counter) {
    return BuildFrame(ControlHeader(kLinktestReq, TakeNextSystemBytes(counter)));
}
template <typename Counter>
std::vector<uint8_t> SeparateReq(Counter& counter) {
    return BuildFrame(ControlHeader(kSeparateReq, TakeNextSystemBytes(counter)));
}
// Select status 0: communication established.
std::vector<uint8_t> SelectRsp(const Header& request);
std::vector<uint8_t> LinktestRsp(const Header& request);

// A whole frame held in one buffer: its head, and a view of its body inside
// that buffer. Nothing when the buffer is shorter than 14 bytes or its length
// disagrees with the message length it holds.
struct FrameView {
    FrameHead head;
    std::span<const uint8_t> body;
};
std::optional<FrameView> DecodeFrame(std::span<const uint8_t> frame);

}  // namespace Tolva::Hsms
