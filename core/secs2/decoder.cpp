/*
 * Holds its own copy of an encoded SECS-II item stream in a byte vector and walks it with
 * current_, a cursor into that vector. GoToHeadItem puts the cursor on the first item when a whole
 * item starts there. GoToNextItem moves it through StepFrom to the next whole item or clears it.
 * The GetCurrentItem and CheckCurrentItem calls read the item under the cursor, most of them first
 * checking that it still fits. Static helpers read any item pointer, and CopyData turns element
 * bytes into host order; copies and moves keep the cursor as an offset into the new buffer.
 */
#include <tolva/secs2/decoder.h>

#include "core/secs2/byte_order.h"
#include "core/secs2/item_header.h"
#include "core/secs2/raw_items.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

namespace SECSII {

using detail::ItemHeader;
using detail::ReadCompleteItem;

// tag_Decoder gets this object's address in every constructor, copy and move included, so it never
// points at the source object.
CDecoder::CDecoder() : tag_Decoder{this} {}

CDecoder::CDecoder(const unsigned char* data, unsigned int size) : tag_Decoder{this} {
    if (data != nullptr)
        buffer_.assign(data, data + size);
}

CDecoder::CDecoder(unsigned int size) : tag_Decoder{this}, buffer_(size) {}

CDecoder::CDecoder(FILE* stream) : tag_Decoder{this} {
    ReadRawData(stream);
}

// The cursor is carried over as an offset into this object's own buffer, not as the source's
// pointer.
CDecoder::CDecoder(const CDecoder& other) : tag_Decoder{this}, buffer_(other.buffer_) {
    if (other.current_ != nullptr)
        current_ = buffer_.data() + (other.current_ - other.buffer_.data());
}

CDecoder& CDecoder::operator=(const CDecoder& other) {
    if (this != &other) {
        // Copy, then move-assign, so the copy constructor rebases the cursor.
        CDecoder copy(other);
        *this = std::move(copy);
    }
    return *this;
}

CDecoder::CDecoder(CDecoder&& other) noexcept : tag_Decoder{this} {
    *this = std::move(other);
}

CDecoder& CDecoder::operator=(CDecoder&& other) noexcept {
    if (this != &other) {
        // The offset is taken before the buffer moves, and -1 marks no cursor; the source is left
        // empty with no cursor.
        const ptrdiff_t at = other.current_ != nullptr ? other.current_ - other.buffer_.data() : -1;
        buffer_ = std::move(other.buffer_);
        current_ = at >= 0 ? buffer_.data() + at : nullptr;
        other.buffer_.clear();
        other.current_ = nullptr;
    }
    return *this;
}

CDecoder::~CDecoder() = default;

void CDecoder::ReadRawData(FILE* stream) {
    if (stream == nullptr)
        return;
    // The size field is 32 bits: a longer stream is read up to that size.
    constexpr size_t kLimit = std::numeric_limits<unsigned int>::max();
    constexpr size_t kChunk = 64 * 1024;
    std::vector<unsigned char> bytes;
    // Reads 64 KiB at a time and trims to what was read: a 100000-byte file fills one chunk, then
    // gets 34464 bytes of the next and stops.
    while (bytes.size() < kLimit) {
        const size_t at = bytes.size();
        const size_t want = std::min(kChunk, kLimit - at);
        bytes.resize(at + want);
        const size_t got = std::fread(bytes.data() + at, 1, want, stream);
        bytes.resize(at + got);
        // A short read is the end of the file or an error; either ends it.
        if (got < want)
            break;
    }
    // The old contents are replaced and the cursor cleared, so GoToHeadItem must come before any
    // item is read; a null stream returned above with both unchanged.
    buffer_ = std::move(bytes);
    current_ = nullptr;
}

bool CDecoder::Contains(const unsigned char* item) const {
    // Through uintptr_t: item may come from anywhere.
    const auto at = reinterpret_cast<uintptr_t>(item);
    const auto first = reinterpret_cast<uintptr_t>(buffer_.data());
    // An empty buffer holds nothing; the subtraction runs only when at is not below first, so it
    // cannot wrap.
    return !buffer_.empty() && at >= first && at - first < buffer_.size();
}

const unsigned char* CDecoder::Head() const {
    ItemHeader header;
    // The buffer's start counts as the head only when a whole item, header and data, fits there.
    if (!ReadCompleteItem(buffer_.data(), buffer_.size(), header))
        return nullptr;
    return buffer_.data();
}

namespace {

enum class Step { kItem, kEnd, kTruncated };

// Where the flat walk goes from the item at offset at: to the complete item
// at next, to the end, or to bytes that do not hold a complete item.
Step StepFrom(const unsigned char* data, size_t size, size_t at, size_t& next) {
    ItemHeader header;
    // An incomplete item at at makes the walk report the end, not truncation.
    if (!ReadCompleteItem(data + at, size - at, header))
        return Step::kEnd;
    next = at + header.Step();
    if (next >= size)
        return Step::kEnd;
    return ReadCompleteItem(data + next, size - next, header) ? Step::kItem : Step::kTruncated;
}

// CopyItemData for an item whose header has been read.
long CopyData(const unsigned char* item, const ItemHeader& header, unsigned char* dest,
              unsigned int destSize) {
    if (header.type == ITEM_UNKNOWN)
        return 2;
    if (header.type == ITEM_L)
        return 3;
    const uint32_t size = header.length;
    // A null dest counts as 0 bytes, so only an empty item copies into it.
    if (size > (dest != nullptr ? destSize : 0))
        return 4;
    const unsigned char* data = item + header.headerSize;
    const unsigned int elementSize = TypeSize(header.type);
    detail::CopyElements(dest, data, size, elementSize);
    // A remainder shorter than one element keeps its order.
    const uint32_t whole = size - size % elementSize;
    if (whole < size)
        std::memcpy(dest + whole, data + whole, size - whole);
    return 0;
}

}  // namespace

unsigned char* CDecoder::Next(const unsigned char* item) {
    // A pointer outside this decoder's buffer, such as one into another decoder, gives null.
    if (item == nullptr || !Contains(item))
        return nullptr;
    size_t next = 0;
    const size_t at = static_cast<size_t>(item - buffer_.data());
    if (StepFrom(buffer_.data(), buffer_.size(), at, next) != Step::kItem)
        return nullptr;
    return buffer_.data() + next;
}

long CDecoder::GoToHeadItem() {
    current_ = const_cast<unsigned char*>(Head());
    // An empty buffer returns 0 with no cursor; a nonempty one that does not start with a complete
    // item returns 3.
    return current_ == nullptr && !buffer_.empty() ? 3 : 0;
}

long CDecoder::GoToNextItem() {
    if (current_ == nullptr)
        return 1;
    size_t next = 0;
    const size_t at = static_cast<size_t>(current_ - buffer_.data());
    const Step step = StepFrom(buffer_.data(), buffer_.size(), at, next);
    current_ = step == Step::kItem ? buffer_.data() + next : nullptr;
    // 0 moved, 2 past the last item, 3 next bytes incomplete; on 2 and 3 the cursor is cleared, so
    // later calls return 1 until GoToHeadItem.
    return step == Step::kItem ? 0 : step == Step::kEnd ? 2 : 3;
}

namespace {

// The current item's header, provided that it still fits the buffer (a
// caller may have rewritten it through Buffer()).
long CurrentHeader(const unsigned char* current, const unsigned char* end, ItemHeader& header) {
    if (current == nullptr)
        return 1;
    return ReadCompleteItem(current, static_cast<size_t>(end - current), header) ? 0 : 2;
}

}  // namespace

long CDecoder::GetCurrentItemType(tag_ItemType& type) const {
    if (current_ == nullptr)
        return 1;
    // Only the type is read, without checking that the item still fits the buffer.
    type = ItemType(current_);
    return 0;
}

long CDecoder::CheckCurrentItemType(tag_ItemType type) const {
    if (current_ == nullptr)
        return 1;
    return ItemType(current_) == type ? 0 : 2;
}

long CDecoder::GetCurrentItemDataSize(unsigned int& size) const {
    size = 0;
    ItemHeader header;
    if (const long result = CurrentHeader(current_, End(), header); result != 0)
        return result;
    size = static_cast<unsigned int>(header.DataBytes());
    return 0;
}

long CDecoder::GetCurrentItemLength(unsigned int& length) const {
    ItemHeader header;
    if (const long result = CurrentHeader(current_, End(), header); result != 0)
        return result;
    length = ItemLength(current_);
    return 0;
}

long CDecoder::CheckCurrentItemLength(unsigned int length) const {
    ItemHeader header;
    if (const long result = CurrentHeader(current_, End(), header); result != 0)
        return result;
    return ItemLength(current_) == length ? 0 : 2;
}

long CDecoder::GetCurrentItemData(unsigned char* buffer, unsigned int bufferSize) const {
    ItemHeader header;
    if (const long result = CurrentHeader(current_, End(), header); result != 0)
        return result;
    // Checked before CopyData, so a short buffer gives 3; CopyData's own codes come back raised by
    // 3, for example 6 for a list.
    if (header.DataBytes() > bufferSize)
        return 3;
    const long result = CopyData(current_, header, buffer, bufferSize);
    return result == 0 ? 0 : result + 3;
}

long CDecoder::GetCurrentItemDataASCII(char* buffer, unsigned int bufferSize) const {
    return GetCurrentItemData(reinterpret_cast<unsigned char*>(buffer), bufferSize);
}

long CDecoder::GetCurrentItemDataInt32(int32_t* buffer, unsigned int bufferSize) const {
    return GetCurrentItemData(reinterpret_cast<unsigned char*>(buffer), bufferSize);
}

long CDecoder::GetCurrentItemDataUInt32(uint32_t* buffer, unsigned int bufferSize) const {
    return GetCurrentItemData(reinterpret_cast<unsigned char*>(buffer), bufferSize);
}

long CDecoder::GetCurrentItemDataUInt8(unsigned char* buffer, unsigned int bufferSize) const {
    return GetCurrentItemData(buffer, bufferSize);
}

tag_ItemType CDecoder::ItemType(const unsigned char* item) {
    return item == nullptr ? ITEM_UNKNOWN : SECSII::ItemType(item);
}

unsigned int CDecoder::DataSize(const unsigned char* item) {
    return item == nullptr ? 0 : Raw::LengthField(item);
}

unsigned int CDecoder::ItemLength(const unsigned char* item) {
    const unsigned int elementSize = TypeSize(ItemType(item));
    // Example: a 4-byte element type with 8 data bytes has length 2; an element size of 0 gives
    // length 0 instead of a division.
    return elementSize == 0 ? 0 : DataSize(item) / elementSize;
}

bool CDecoder::LengthSizeMatch(const unsigned char* item) {
    if (item == nullptr)
        return false;
    // False when the byte count is no multiple of the element size: 6 bytes of 4-byte elements
    // give length 1, and 4 is not 6.
    return DataSize(item) == TypeSize(ItemType(item)) * ItemLength(item);
}

long CDecoder::CopyItemData(const unsigned char* item, unsigned char* dest, unsigned int destSize) {
    if (item == nullptr)
        return 1;
    // The header is built from the item's own fields with no bounds from a buffer, so item must
    // point at a whole item.
    const ItemHeader header{ItemType(item), Raw::HeaderSize(item), DataSize(item)};
    return CopyData(item, header, dest, destSize);
}

unsigned char* CDecoder::DuplicateItemData(const unsigned char* item) {
    const tag_ItemType type = ItemType(item);
    if (type == ITEM_UNKNOWN || type == ITEM_L)
        return nullptr;
    const unsigned int size = DataSize(item);
    // At least one byte is allocated, so an empty item still yields a block; the caller releases
    // it with free, as DescriptItem does.
    auto* block = static_cast<unsigned char*>(std::calloc(std::max(size, 1u), 1));
    if (block != nullptr)
        CopyItemData(item, block, size);
    return block;
}

}  // namespace SECSII
