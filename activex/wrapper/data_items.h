// SECS-II items in automation byte arrays: the four data-item methods of the
// wrapper control. The arrays come from scripts: every offset, length and
// element count is checked against the array before a byte is read, and a
// body is only a one-dimensional VT_UI1 array with lower bound 0 (directly,
// through VT_BYREF, or in a VARIANT referred to by VT_BYREF|VT_VARIANT).
#pragma once

#include <tolva/platform/automation.h>
#include <tolva/records.h>

#include <cstdint>

namespace Tolva::Wrapper {

// Results of DataItemIn and DataItemInSkip below 0.
inline constexpr int32_t kNegativeOffset = -1;
inline constexpr int32_t kUnknownItem = -2;
inline constexpr int32_t kOtherType = -3;  // DataItemIn: the item has another type
inline constexpr int32_t kOffsetPastEnd = -4;
inline constexpr int32_t kIntegersPastEnd = -5;
inline constexpr int32_t kFloatsPastEnd = -6;
inline constexpr int32_t kTextPastEnd = -7;
inline constexpr int32_t kWideText = -8;
// DataItemInSkip: the offset is not within the array.
inline constexpr int32_t kSkipOffsetPastEnd = -3;
// DataItemInSkip: an item stepped over, or a step still to go, lies past the end.
inline constexpr int32_t kSkipPastEnd = -4;

// The type of the item at offset: one of the 14 types the methods handle, or
// UNKNOWN_TYPE (also for an offset outside the array or no body at all).
SECSII_DATA_TYPE GetDataItemType(const VARIANT& raw, int32_t offset);

// Reads the item at offset, which must be of the given type. On success *len
// receives its element count (members of a list, bytes of text) and *data
// its value (cleared first), and the offset of the next item is returned; on
// failure a negative code, with *data as it was for -1 to -4 and empty after.
int32_t DataItemIn(const VARIANT& raw, int32_t offset, int32_t type, int32_t* len, VARIANT* data);

// The offset after stepping over `skip` items of the flat walk, or a negative code.
int32_t DataItemInSkip(const VARIANT& raw, int32_t offset, int32_t skip);

// Encodes one item of len elements of the given type from data and appends it
// to the body in *raw (an empty VARIANT becomes an empty body first). *appended
// receives the bytes appended, 0 when nothing was. TOLVA_E_UNSUPPORTED_ARRAY
// for an array of elements that do not convert; a failure to grow the body
// (memory, a locked array) comes back as its result.
HRESULT DataItemOut(VARIANT* raw, int32_t len, int32_t type, const VARIANT& data,
                    int32_t* appended);

}  // namespace Tolva::Wrapper
