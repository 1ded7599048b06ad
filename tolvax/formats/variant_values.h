// Tag values as automation values, both ways.
#pragma once

#include <tolva/platform/variant.h>
#include <tolva/tolvax/item_value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace TolvaX::detail {

// The value as a VARIANT: arrays for numbers and lists (the count), a string
// for A, J and W. Throws std::bad_alloc.
Tolva::Platform::Variant ToVariant(const CItemValue& value);

// What a VARIANT gives for a value of type and length: the elements to set,
// or a result code. For L nothing is read; for A and J the text with its
// terminating NUL (no data for length 0 or a null string).
struct FromVariantResult {
    long rc = 0;
    bool hasData = false;
    std::vector<uint8_t> bytes;
};
FromVariantResult FromVariant(long type, long length, const VARIANT& value);

}  // namespace TolvaX::detail
