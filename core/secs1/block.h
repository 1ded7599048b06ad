// SECS-I blocks as on the line: the length byte, the 10 header bytes, 0 to 244
// data bytes and the 16-bit checksum; and the split of a message into blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace Tolva::Secs1 {

// Line characters.
inline constexpr uint8_t kEnq = 0x05;
inline constexpr uint8_t kEot = 0x04;
inline constexpr uint8_t kAck = 0x06;
inline constexpr uint8_t kNak = 0x15;

inline constexpr size_t kHeaderSize = 10;
inline constexpr size_t kMaxBlockData = 244;
inline constexpr uint8_t kMinLengthByte = 10;   // header only
inline constexpr uint8_t kMaxLengthByte = 254;  // header and 244 data bytes
inline constexpr size_t kMinBlockSize = kMinLengthByte + 3;
inline constexpr size_t kMaxBlockSize = kMaxLengthByte + 3;  // 257
inline constexpr uint32_t kMaxBlocksPerMessage = 32767;      // 15-bit block numbers from 1
inline constexpr size_t kMaxMessageBody = kMaxBlocksPerMessage * kMaxBlockData;  // 7,995,148

// The sum of the bytes as an unsigned 16-bit number.
uint16_t Checksum(std::span<const uint8_t> bytes);

// The header fields of one block.
struct BlockHeader {
    bool rbit = false;
    uint16_t deviceId = 0;  // 15 bits
    bool wbit = false;
    uint8_t stream = 0;  // 7 bits
    uint8_t function = 0;
    bool ebit = false;
    uint16_t blockNumber = 0;  // 15 bits
    uint32_t systemBytes = 0;
};

// One block from the length byte to the last checksum byte, held in place (no
// allocation). The accessors read fixed positions of a zero-filled array, so
// they are safe on any content: fields beyond a short block read as zero.
class Block {
  public:
    Block() = default;
    explicit Block(std::span<const uint8_t> bytes) { Assign(bytes); }

    // Copies the bytes as they are; false (and empty) for more than kMaxBlockSize.
    bool Assign(std::span<const uint8_t> bytes);

    std::span<const uint8_t> Bytes() const { return {bytes_.data(), size_}; }
    size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }

    uint8_t LengthByte() const { return bytes_[0]; }
    // The 10 header bytes (block bytes 1 to 10).
    std::span<const uint8_t, kHeaderSize> Header() const {
        return std::span<const uint8_t, kHeaderSize>(bytes_.data() + 1, kHeaderSize);
    }
    bool RBit() const { return (bytes_[1] & 0x80) != 0; }
    uint16_t DeviceId() const { return static_cast<uint16_t>((bytes_[1] & 0x7F) << 8 | bytes_[2]); }
    bool WBit() const { return (bytes_[3] & 0x80) != 0; }
    uint8_t Stream() const { return bytes_[3] & 0x7F; }
    uint8_t Function() const { return bytes_[4]; }
    bool EBit() const { return (bytes_[5] & 0x80) != 0; }
    uint16_t BlockNumber() const {
        return static_cast<uint16_t>((bytes_[5] & 0x7F) << 8 | bytes_[6]);
    }
    uint32_t SystemBytes() const {
        return static_cast<uint32_t>(bytes_[7]) << 24 | static_cast<uint32_t>(bytes_[8]) << 16 |
               static_cast<uint32_t>(bytes_[9]) << 8 | bytes_[10];
    }
    BlockHeader ParsedHeader() const;

    // Data bytes 11 to N by the length byte, cut to what the block holds.
    std::span<const uint8_t> Data() const;
    // The checksum bytes after byte N; 0 when the block is shorter.
    uint16_t StoredChecksum() const;
    // Checksum of bytes 1 to N (as far as the block holds them).
    uint16_t ComputedChecksum() const;
    // Length byte 10..254, size N + 3 and a checksum that matches.
    bool IsValid() const;

  private:
    std::array<uint8_t, kMaxBlockSize> bytes_{};  // zero beyond size_
    uint16_t size_ = 0;
};

// Builds a block: length byte, header, data (at most kMaxBlockData bytes) and
// checksum. Device ID, stream and block number are cut to their bits. False
// (and out empty) when the data are too long.
bool BuildBlock(const BlockHeader& header, std::span<const uint8_t> data, Block* out);

// Number of blocks a body of the given size travels in: one for an empty body,
// 0 when it needs more than kMaxBlocksPerMessage.
uint32_t BlockCount(size_t bodySize);

// The header of every block of one message; each block gets its number and the
// last one the E-bit.
struct MessageHeader {
    bool rbit = false;
    uint16_t deviceId = 0;
    bool wbit = false;
    uint8_t stream = 0;
    uint8_t function = 0;
    uint32_t systemBytes = 0;
};

// Cuts the body from the front into pieces of 244 bytes (the last one holds
// the rest, 0 to 244 bytes) and hands each block, numbered from 1, to emit in
// order. False, with nothing emitted, for a body over kMaxMessageBody.
bool SplitMessage(const MessageHeader& header, std::span<const uint8_t> body,
                  const std::function<void(const Block&)>& emit);

}  // namespace Tolva::Secs1
