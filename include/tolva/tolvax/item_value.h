// CItemValue: one concrete item value of the format layer (a tag value, or an
// item of a message being built or recognised), and the item types the layer
// accepts.
#pragma once

#include <tolva/export.h>
#include <tolva/records.h>
#include <tolva/secs2/item_format.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace TolvaX {

// True for the fourteen SECSII_DATA_TYPE codes of this layer: every format
// except the 8-byte integers.
constexpr bool IsItemType(long type) noexcept {
    const SECSII::ItemFormat* f = SECSII::FindDataType(type);
    return f != nullptr && !f->coreOnly;
}

// Bytes per element of an accepted type; a list counts 4 bytes per member
// (one member reference). 0 for any other code.
constexpr unsigned int ElementSize(long type) noexcept {
    if (!IsItemType(type))
        return 0;
    return type == LIST_TYPE ? 4u : SECSII::FindDataType(type)->elementSize;
}

// Type, element count and elements in host byte order. A list holds its
// count only. Not synchronised: values live in tags and messages that the
// facade's lock guards.
class TOLVA_EXPORT CItemValue {
  public:
    CItemValue() = default;
    explicit CItemValue(std::string name) : name_(std::move(name)) {}

    // 17 for a code that is not one of the fourteen; the type is kept then.
    long SetType(unsigned long type);
    // 16 for a negative count.
    long SetCount(long count);
    // Copies count x element size bytes from data, of which size bytes are
    // readable: 13 for null data, 15 when the type or the count is below 1,
    // 24 when size is too small.
    long SetData(const void* data, size_t size);
    // 18 below 1.
    long SetLevel(long level);

    const std::string& Name() const noexcept { return name_; }
    void SetName(std::string name) { name_ = std::move(name); }
    unsigned long Type() const noexcept { return type_; }
    long Count() const noexcept { return count_; }
    long Level() const noexcept { return level_; }
    // Element bytes (empty for a list and for a value without data).
    std::span<const uint8_t> Data() const noexcept { return data_; }
    // Count x element size (count x 4 for a list).
    size_t ByteSize() const noexcept;

    // Replaces name, type, count and data at once (data holds the elements;
    // it is not read for a list). For values built inside the layer.
    void Assign(const std::string& name, unsigned long type, long count,
                std::span<const uint8_t> data);

    // A new value with the same name, type and count and, unless a list or
    // empty, a copy of the data; level 1.
    CItemValue Copy() const;

  private:
    std::string name_;
    unsigned long type_ = 0;
    long count_ = 0;
    std::vector<uint8_t> data_;
    long level_ = 1;
};

}  // namespace TolvaX
