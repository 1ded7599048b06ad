#include <tolva/tolvax.h>
#include <tolva/tolvax/item_value.h>

#include <cstring>

namespace TolvaX {

long CItemValue::SetType(unsigned long type) {
    if (!IsItemType(static_cast<long>(type)))
        return TypeSettingValueIllegal;
    type_ = type;
    return Success;
}

long CItemValue::SetCount(long count) {
    if (count < 0)
        return LengthSettingValueIllegal;
    count_ = count;
    return Success;
}

long CItemValue::SetData(const void* data, size_t size) {
    if (data == nullptr)
        return SourceDataIllegal;
    if (type_ < 1 || count_ < 1)
        return InternalDataError;
    const size_t bytes = ByteSize();
    if (bytes > size)
        return MemSizeArgumentError;
    const auto* first = static_cast<const uint8_t*>(data);
    data_.assign(first, first + bytes);
    return Success;
}

long CItemValue::SetLevel(long level) {
    if (level < 1)
        return LevelSettingValueIllegal;
    level_ = level;
    return Success;
}

size_t CItemValue::ByteSize() const noexcept {
    return static_cast<size_t>(count_) * ElementSize(static_cast<long>(type_));
}

void CItemValue::Assign(const std::string& name, unsigned long type, long count,
                        std::span<const uint8_t> data) {
    name_ = name;
    type_ = type;
    count_ = count;
    if (type == LIST_TYPE)
        data_.clear();
    else
        data_.assign(data.begin(), data.end());
}

CItemValue CItemValue::Copy() const {
    CItemValue copy(name_);
    copy.type_ = type_;
    copy.count_ = count_;
    if (type_ != LIST_TYPE && count_ >= 1)
        copy.data_ = data_;
    return copy;
}

}  // namespace TolvaX
