/*
 * Encodes and decodes SECS-I blocks held in a fixed array, and cuts a message body into numbered
 * blocks. Block::Assign keeps every byte past size_ zero, which lets the accessors read fixed
 * positions of short or broken blocks. BuildBlock packs header, data and checksum into a local
 * array and assigns it, and SplitMessage runs BuildBlock once per piece.
 */
#include "core/secs1/block.h"

#include <algorithm>
#include <cstring>

namespace Tolva::Secs1 {

uint16_t Checksum(std::span<const uint8_t> bytes) {
    // Summing in 32 bits and keeping the low 16 bits is the same as adding modulo 65536.
    uint32_t sum = 0;
    for (uint8_t b : bytes)
        sum += b;
    return static_cast<uint16_t>(sum);
}

bool Block::Assign(std::span<const uint8_t> bytes) {
    if (bytes.size() > kMaxBlockSize) {
        bytes_.fill(0);
        size_ = 0;
        return false;
    }
    if (!bytes.empty())
        std::memcpy(bytes_.data(), bytes.data(), bytes.size());
    // Zeroing from the new size up to the old one clears what a longer earlier block left; past
    // the old size the array is already zero.
    std::fill(bytes_.begin() + static_cast<ptrdiff_t>(bytes.size()),
              bytes_.begin() + std::max<size_t>(size_, bytes.size()), 0);
    size_ = static_cast<uint16_t>(bytes.size());
    return true;
}

BlockHeader Block::ParsedHeader() const {
    BlockHeader h;
    h.rbit = RBit();
    h.deviceId = DeviceId();
    h.wbit = WBit();
    h.stream = Stream();
    h.function = Function();
    h.ebit = EBit();
    h.blockNumber = BlockNumber();
    h.systemBytes = SystemBytes();
    return h;
}

std::span<const uint8_t> Block::Data() const {
    // With length byte N the data end before index N+1, cut to size_: length byte 14 in a 17-byte
    // block gives the 4 bytes 11 to 14, and a length byte of 10 or less gives none.
    const size_t end = std::min<size_t>(size_, static_cast<size_t>(LengthByte()) + 1);
    if (end <= 1 + kHeaderSize)
        return {};
    return {bytes_.data() + 1 + kHeaderSize, end - 1 - kHeaderSize};
}

uint16_t Block::StoredChecksum() const {
    const size_t at = static_cast<size_t>(LengthByte()) + 1;
    if (size_ < at + 2)
        return 0;
    return static_cast<uint16_t>(bytes_[at] << 8 | bytes_[at + 1]);
}

uint16_t Block::ComputedChecksum() const {
    const size_t end = std::min<size_t>(size_, static_cast<size_t>(LengthByte()) + 1);
    if (end <= 1)
        return 0;
    return Checksum({bytes_.data() + 1, end - 1});
}

bool Block::IsValid() const {
    const uint8_t n = LengthByte();
    return n >= kMinLengthByte && n <= kMaxLengthByte && size_ == n + 3u &&
           StoredChecksum() == ComputedChecksum();
}

bool BuildBlock(const BlockHeader& header, std::span<const uint8_t> data, Block* out) {
    if (data.size() > kMaxBlockData) {
        out->Assign({});
        return false;
    }
    std::array<uint8_t, kMaxBlockSize> b{};
    const size_t n = kHeaderSize + data.size();
    b[0] = static_cast<uint8_t>(n);
    // The top bit of bytes 1, 3 and 5 carries the R, W and E bit, and the fields are masked below
    // it: device ID 0x8001 is stored as 0x00 0x01.
    b[1] = static_cast<uint8_t>((header.rbit ? 0x80 : 0) | ((header.deviceId >> 8) & 0x7F));
    b[2] = static_cast<uint8_t>(header.deviceId);
    b[3] = static_cast<uint8_t>((header.wbit ? 0x80 : 0) | (header.stream & 0x7F));
    b[4] = header.function;
    b[5] = static_cast<uint8_t>((header.ebit ? 0x80 : 0) | ((header.blockNumber >> 8) & 0x7F));
    b[6] = static_cast<uint8_t>(header.blockNumber);
    b[7] = static_cast<uint8_t>(header.systemBytes >> 24);
    b[8] = static_cast<uint8_t>(header.systemBytes >> 16);
    b[9] = static_cast<uint8_t>(header.systemBytes >> 8);
    b[10] = static_cast<uint8_t>(header.systemBytes);
    if (!data.empty())
        std::memcpy(b.data() + 1 + kHeaderSize, data.data(), data.size());
    // The checksum covers bytes 1 to n, the header and the data, but not the length byte.
    const uint16_t sum = Checksum({b.data() + 1, n});
    b[n + 1] = static_cast<uint8_t>(sum >> 8);
    b[n + 2] = static_cast<uint8_t>(sum);
    return out->Assign({b.data(), n + 3});
}

uint32_t BlockCount(size_t bodySize) {
    if (bodySize > kMaxMessageBody)
        return 0;
    if (bodySize == 0)
        return 1;
    // Rounds up: 244 bytes take one block, 245 take two, 489 take three.
    return static_cast<uint32_t>((bodySize + kMaxBlockData - 1) / kMaxBlockData);
}

bool SplitMessage(const MessageHeader& header, std::span<const uint8_t> body,
                  const std::function<void(const Block&)>& emit) {
    const uint32_t count = BlockCount(body.size());
    if (count == 0)
        return false;
    BlockHeader h;
    h.rbit = header.rbit;
    h.deviceId = header.deviceId;
    h.wbit = header.wbit;
    h.stream = header.stream;
    h.function = header.function;
    h.systemBytes = header.systemBytes;
    Block block;
    for (uint32_t i = 0; i < count; ++i) {
        // Only the last piece can be short; an empty body runs once with offset 0 and size 0,
        // giving one header-only block with the E-bit.
        const size_t offset = static_cast<size_t>(i) * kMaxBlockData;
        const size_t size = std::min(kMaxBlockData, body.size() - offset);
        h.blockNumber = static_cast<uint16_t>(i + 1);
        h.ebit = i + 1 == count;
        // Each piece is at most kMaxBlockData bytes, so BuildBlock succeeds. emit gets the same
        // Block object every round, overwritten by the next one, so a callback that keeps a block
        // must copy it.
        BuildBlock(h, body.subspan(offset, size), &block);
        emit(block);
    }
    return true;
}

}  // namespace Tolva::Secs1
