#include <tolva/secs2/encoder.h>
#include <tolva/secs2/item_format.h>

#include "core/secs2/byte_order.h"

#include <algorithm>
#include <cstdint>

namespace SECSII {

CEncoder::CEncoder() : tag_Encoder{this} {}

CEncoder::~CEncoder() = default;

long CEncoder::AddItem(tag_ItemType type, unsigned int count, const unsigned char* data,
                       unsigned int size) {
    if (type == ITEM_I8 || type == ITEM_U8)
        return 1;
    if (type < 0)
        return 2;
    if (type > ITEM_U4)
        return 3;
    // A value inside 0..0xB0 that is no format has no elements: its header
    // says length 0.
    const ItemFormat* format = FindFormat(type);
    const unsigned int elementSize = format != nullptr ? format->elementSize : 0;
    // 64-bit product: a large count must not wrap into an acceptable length.
    const uint64_t n = static_cast<uint64_t>(elementSize) * count;
    if (n > kMaxItemBytes)
        return 6;
    // A null data pointer has no readable bytes.
    if (type != ITEM_L && n > (data != nullptr ? size : 0))
        return 7;

    const unsigned int k = n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : 3;
    const size_t dataBytes = type == ITEM_L ? 0 : static_cast<size_t>(n);
    // Reserve first: the only allocation, so a failure leaves the buffer as it was.
    const size_t needed = buffer_.size() + 1 + k + dataBytes;
    if (needed > buffer_.capacity()) {
        // Start at a size that holds a typical body, then double.
        buffer_.reserve(std::max({needed, 2 * buffer_.capacity(), size_t{256}}));
    }
    unsigned char header[4] = {static_cast<unsigned char>(type + k)};
    detail::PutBigEndian(header + 1, static_cast<uint32_t>(n), k);
    buffer_.insert(buffer_.end(), header, header + 1 + k);
    if (dataBytes == 0)
        return 0;
    if (elementSize == 1) {
        buffer_.insert(buffer_.end(), data, data + dataBytes);
    } else {
        const size_t at = buffer_.size();
        buffer_.resize(at + dataBytes);
        detail::CopyElements(buffer_.data() + at, data, dataBytes, elementSize);
    }
    return 0;
}

long CEncoder::AddItem(const CEncoder& other) {
    // Copy first: other may be this encoder, whose buffer the insert can move.
    if (&other == this) {
        const std::vector<unsigned char> copy = buffer_;
        buffer_.insert(buffer_.end(), copy.begin(), copy.end());
    } else {
        buffer_.insert(buffer_.end(), other.buffer_.begin(), other.buffer_.end());
    }
    return 0;
}

unsigned int CEncoder::WriteToFile(FILE* stream) const {
    if (stream == nullptr || buffer_.empty())
        return 0;
    return static_cast<unsigned int>(std::fwrite(buffer_.data(), 1, buffer_.size(), stream));
}

}  // namespace SECSII
