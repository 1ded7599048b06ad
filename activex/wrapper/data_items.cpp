/*
 * Reads, skips and appends SECS-II data items in a script's byte array, called the body here. Body
 * wraps that array in a VectorView and answers the bound questions. TypeAt, HeaderInside and
 * ItemInside guard reads in GetDataItemType, DataItemIn and DataItemInSkip. Decoded bytes become
 * script values through Widen, float vectors or code-page strings, and Replace frees a target
 * VARIANT before storing into it. DataItemOut works the other way: Encode checks the script's
 * value and turns it into one encoded item, and Append grows the caller's array, moving the body
 * to a new array when it cannot be resized in place.
 */
#include "activex/wrapper/data_items.h"

#include <tolva/platform/variant.h>
#include <tolva/tolva.h>
#include <tolva/tolva_wrapper.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace Tolva::Wrapper {

namespace {

using Platform::Variant;
using Platform::VectorView;

constexpr uint32_t kMaxItemBytes = 0xFFFFFF;  // what three length bytes carry
// Offsets are automation longs: a body is never longer than they reach.
constexpr uint32_t kMaxBodyBytes = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

// A caller's body array, locked while the object lives.
class Body {
  public:
    explicit Body(const VARIANT& raw) : view_(raw) {}
    // Size() calls Valid() on every use, so an invalid body reports size 0 and every HeaderInside
    // or ItemInside check on it fails.
    bool Valid() const {
        return view_ && view_.ElementType() == VT_UI1 && view_.LowerBound() == 0 &&
               view_.Count() <= kMaxBodyBytes;
    }
    uint32_t Size() const { return Valid() ? view_.Count() : 0; }
    // Plain pointer arithmetic with no bound check. Callers test the offset first; OffsetOf uses
    // only the base address.
    unsigned char* At(uint32_t offset) const {
        return static_cast<unsigned char*>(view_.MutableData()) + offset;
    }
    // Whether the item at offset has its format and length bytes inside the body.
    bool HeaderInside(uint32_t offset) const {
        // Written as a subtraction so offset plus header size cannot wrap. With Size 10 and offset
        // 8, a format byte whose low two bits are 3 needs 4 header bytes, but only 2 remain, so
        // the result is false.
        return offset < Size() && HeaderSize(offset) <= Size() - offset;
    }
    // The low two bits of the format byte count the length bytes (0 to 3). Adding the format byte
    // itself gives a header of 1 to 4 bytes.
    uint32_t HeaderSize(uint32_t offset) const { return 1 + (*At(offset) & 3u); }
    // Whether the whole item (header, and data unless it is a list) is inside.
    bool ItemInside(uint32_t offset) const {
        if (!HeaderInside(offset))
            return false;
        // Widened to 64 bits so header plus data cannot overflow before the comparison. The length
        // is read from header bytes that HeaderInside has just shown to be inside the body.
        const uint64_t data = static_cast<uint64_t>(Tolva_GetDataItemBytes(At(offset)));
        return HeaderSize(offset) + data <= Size() - offset;
    }

  private:
    VectorView view_;
};

// Only these 14 types are reported. Any other format makes TypeAt give UNKNOWN_TYPE, so DataItemIn
// and DataItemInSkip refuse to start at such an item.
bool Handled(long type) {
    switch (type) {
        case LIST_TYPE:
        case BINARY_TYPE:
        case BOOLEAN_TYPE:
        case ASCII_TYPE:
        case JIS_TYPE:
        case CHAR_2_TYPE:
        case INT_1_TYPE:
        case INT_2_TYPE:
        case INT_4_TYPE:
        case FT_8_TYPE:
        case FT_4_TYPE:
        case UINT_1_TYPE:
        case UINT_2_TYPE:
        case UINT_4_TYPE:
            return true;
        default:
            return false;
    }
}

SECSII_DATA_TYPE TypeAt(const Body& body, int32_t offset) {
    // Only the format byte is read, so an offset inside the array is enough here even when the
    // item's length or data runs past the end. Negative offsets are turned away before the
    // unsigned cast.
    if (!body.Valid() || offset < 0 || static_cast<uint32_t>(offset) >= body.Size())
        return UNKNOWN_TYPE;
    const long type = Tolva_GetDataItemType(body.At(static_cast<uint32_t>(offset)));
    return Handled(type) ? static_cast<SECSII_DATA_TYPE>(type) : UNKNOWN_TYPE;
}

int32_t OffsetOf(const Body& body, const unsigned char* position) {
    // Positions passed in lie within, or at the end of, a body of at most kMaxBodyBytes bytes, so
    // the difference fits in int32.
    return static_cast<int32_t>(position - body.At(0));
}

// Decoded elements in host order as 32-bit integers, extended as the type says.
std::vector<int32_t> Widen(int32_t type, const std::vector<unsigned char>& data, size_t count) {
    // memcpy reads the packed decoded bytes without alignment or aliasing issues. INT_1 byte 0xFF
    // gives -1, while UINT_1 or BINARY 0xFF gives 255. UINT_4 keeps its bits, so 0xFFFFFFFF reads
    // as -1.
    std::vector<int32_t> out(count);
    for (size_t i = 0; i < count; ++i) {
        switch (type) {
            case INT_1_TYPE:
                out[i] = static_cast<int8_t>(data[i]);
                break;
            case INT_2_TYPE: {
                int16_t v;
                std::memcpy(&v, data.data() + 2 * i, 2);
                out[i] = v;
                break;
            }
            case UINT_2_TYPE: {
                uint16_t v;
                std::memcpy(&v, data.data() + 2 * i, 2);
                out[i] = v;
                break;
            }
            case INT_4_TYPE:
            case UINT_4_TYPE:
                std::memcpy(&out[i], data.data() + 4 * i, 4);
                break;
            default:  // B, Boolean and U1: the byte as it stands
                out[i] = data[i];
                break;
        }
    }
    return out;
}

void Replace(VARIANT* target, Variant value) {
    // Clearing first frees any old string or array in the target. The contents of value are then
    // taken out into *target.
    if (FAILED(TolvaPlatform_VariantClear(target)))
        TolvaPlatform_VariantInit(target);  // a type nobody here can free is dropped
    *target = value.Detach();
}

// The VARIANT that holds the body: one VT_BYREF|VT_VARIANT is followed.
VARIANT* Holder(VARIANT* raw) {
    return raw->vt == (VT_BYREF | VT_VARIANT) && raw->pvarVal != nullptr ? raw->pvarVal : raw;
}

// Grows the body by the bytes. Arrays this library did not make cannot be
// resized in place: the body then moves to a new array.
HRESULT Append(VARIANT* raw, const unsigned char* bytes, uint32_t count) {
    VARIANT* holder = Holder(raw);
    // The array pointer sits either in the VARIANT or behind VT_BYREF. Writing through slot lets a
    // replacement array reach the caller's own variable.
    SAFEARRAY** slot = (holder->vt & VT_BYREF) ? holder->pparray : &holder->parray;
    SAFEARRAY* array = *slot;
    const uint32_t old = array->rgsabound[0].cElements;
    // Checked as a subtraction so old + count stays within the int32 offset range. With old at
    // kMaxBodyBytes - 10, 11 more bytes fail with E_OUTOFMEMORY.
    if (count > kMaxBodyBytes - old)
        return E_OUTOFMEMORY;
    const SAFEARRAYBOUND bound{old + count, 0};
    HRESULT hr = TolvaPlatform_SafeArrayRedim(array, &bound);
    // Only E_INVALIDARG leads to the copy. Old bytes are copied before the old array is destroyed.
    // If destroying fails, the new array is dropped so the caller keeps the original; any other
    // redim failure returns with the body untouched.
    if (hr == E_INVALIDARG) {
        SAFEARRAY* grown = TolvaPlatform_SafeArrayCreateVector(VT_UI1, 0, old + count);
        if (grown == nullptr)
            return E_OUTOFMEMORY;
        if (old > 0)
            std::memcpy(grown->pvData, array->pvData, old);
        hr = TolvaPlatform_SafeArrayDestroy(array);
        if (FAILED(hr)) {
            TolvaPlatform_SafeArrayDestroy(grown);
            return hr;
        }
        *slot = array = grown;
    } else if (FAILED(hr)) {
        return hr;
    }
    // The new bytes are written only after the array has its final size, just past the old end.
    std::memcpy(static_cast<unsigned char*>(array->pvData) + old, bytes, count);
    return S_OK;
}

// Bytes per element. Text, binary, boolean, 1-byte integers and anything unknown all count as 1.
uint32_t ElementSize(int32_t type) {
    switch (type) {
        case INT_2_TYPE:
        case UINT_2_TYPE:
            return 2;
        case INT_4_TYPE:
        case UINT_4_TYPE:
        case FT_4_TYPE:
            return 4;
        case FT_8_TYPE:
            return 8;
        default:
            return 1;
    }
}

// Array element types that ConvertElements can read as a number or as integer bits. Any other type
// makes Encode return TOLVA_E_UNSUPPORTED_ARRAY.
bool Convertible(VARTYPE element) {
    switch (element) {
        case VT_I1:
        case VT_UI1:
        case VT_I2:
        case VT_UI2:
        case VT_I4:
        case VT_UI4:
        case VT_I8:
        case VT_R4:
        case VT_R8:
        case VT_BOOL:
            return true;
        default:
            return false;
    }
}

// A double as the nearest float; beyond the float range an infinity, which
// the plain conversion would leave undefined.
float ToSingle(double value) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (value > kMax)
        return std::numeric_limits<float>::infinity();
    // For example, 1e39 gives +infinity and -1e39 gives -infinity; values within range go through
    // the plain cast.
    if (value < -kMax)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

// The first len elements of the array, converted to the item's elements in
// host order; false when the array holds fewer.
bool ConvertElements(const VectorView& source, int32_t type, uint32_t len,
                     std::vector<unsigned char>* out) {
    // Checked before sizing the output. On false the caller drops the item, so a partly filled
    // buffer is never sent.
    if (source.Count() < len)
        return false;
    const uint32_t size = ElementSize(type);
    out->resize(size_t{len} * size);
    unsigned char* at = out->data();
    for (uint32_t i = 0; i < len; ++i, at += size) {
        // Float items take a double from NumberAt. FT_4 narrows it through ToSingle, and FT_8
        // stores it as is.
        if (type == FT_4_TYPE || type == FT_8_TYPE) {
            double value = 0;
            if (!source.NumberAt(i, &value))
                return false;
            if (type == FT_4_TYPE) {
                const float single = ToSingle(value);
                std::memcpy(at, &single, 4);
            } else {
                std::memcpy(at, &value, 8);
            }
            continue;
        }
        // Integer types take raw bits and keep only the low bytes, so 300 written as UINT_1
        // becomes 44, and -1 as UINT_2 becomes 0xFFFF.
        uint64_t bits = 0;
        if (!source.IntegerBitsAt(i, &bits))
            return false;
        if (size == 1) {
            *at = static_cast<uint8_t>(bits);
        } else if (size == 2) {
            const auto v = static_cast<uint16_t>(bits);
            std::memcpy(at, &v, 2);
        } else {
            const auto v = static_cast<uint32_t>(bits);
            std::memcpy(at, &v, 4);
        }
    }
    return true;
}

// The encoded item, or nothing (empty) when the arguments give none.
HRESULT Encode(int32_t len, int32_t type, const VARIANT& data, std::vector<unsigned char>* item) {
    // An empty item with S_OK means nothing is appended. TOLVA_E_UNSUPPORTED_ARRAY is the only
    // failure result this function returns.
    std::vector<unsigned char> elements;
    switch (type) {
        case LIST_TYPE:
            // A list carries no elements: len is its member count, and only a negative count is
            // refused.
            if (len < 0)
                return S_OK;
            break;
        case ASCII_TYPE:
        case JIS_TYPE: {
            if (len == 0)
                break;
            const VARIANT* text = &data;
            // Text must be a BSTR or a reference to one; any other VARIANT yields no item.
            if (text->vt == (VT_BYREF | VT_BSTR)) {
                if (text->pbstrVal == nullptr)
                    return S_OK;
            } else if (text->vt != VT_BSTR) {
                return S_OK;
            }
            const std::string bytes =
                Platform::BstrToCodePage(text->vt == VT_BSTR ? text->bstrVal : *text->pbstrVal);
            // Fewer bytes than asked for would send what the caller never wrote.
            if (len < 0 || bytes.size() < static_cast<size_t>(len))
                return S_OK;
            // Only the first len bytes of the converted text are kept, so "HELLO" with len 3 sends
            // "HEL".
            elements.assign(bytes.begin(), bytes.begin() + len);
            break;
        }
        case BINARY_TYPE:
        case BOOLEAN_TYPE:
        case UINT_1_TYPE:
        case INT_1_TYPE:
        case INT_2_TYPE:
        case UINT_2_TYPE:
        case INT_4_TYPE:
        case UINT_4_TYPE:
        case FT_4_TYPE:
        case FT_8_TYPE: {
            const VectorView source(data);
            // The element-type check runs for any array, even when len is 0 or negative, so a
            // wrong array type is always reported. A value that is not an array passes this check;
            // it is turned away by the !source test below, unless len is 0.
            if (source.Fault() != VectorView::Problem::NotAnArray &&
                !Convertible(source.ElementType()))
                return TOLVA_E_UNSUPPORTED_ARRAY;
            if (len <= 0) {
                if (len < 0)
                    return S_OK;
                break;  // an empty item needs no elements
            }
            // For example, INT_4 with len 5,000,000 needs 20,000,000 bytes, more than the
            // 16,777,215 that three length bytes hold, so no item is made.
            if (!source || static_cast<uint64_t>(len) * ElementSize(type) > kMaxItemBytes)
                return S_OK;
            if (!ConvertElements(source, type, static_cast<uint32_t>(len), &elements))
                return S_OK;
            break;
        }
        default:  // CHAR_2_TYPE and everything unknown
            return S_OK;
    }
    // Four extra bytes cover the largest header, a format byte plus three length bytes.
    // Tolva_DataItemOut returns the count it wrote, and a result of zero or less leaves the item
    // empty.
    item->resize(4 + elements.size());
    const long written = Tolva_DataItemOut(item->data(), static_cast<unsigned long>(len), type,
                                           elements.empty() ? nullptr : elements.data());
    item->resize(written > 0 ? static_cast<size_t>(written) : 0);
    return S_OK;
}

}  // namespace

SECSII_DATA_TYPE GetDataItemType(const VARIANT& raw, int32_t offset) {
    const Body body(raw);
    return TypeAt(body, offset);
}

// Checks run in a fixed order, each with its own code: negative offset, unknown format, type
// mismatch, then position. *data is not touched until all four pass.
int32_t DataItemIn(const VARIANT& raw, int32_t offset, int32_t type, int32_t* len, VARIANT* data) {
    if (offset < 0)
        return kNegativeOffset;
    const Body body(raw);
    const SECSII_DATA_TYPE found = TypeAt(body, offset);
    if (found == UNKNOWN_TYPE)
        return kUnknownItem;
    if (type != found)
        return kOtherType;
    const auto at = static_cast<uint32_t>(offset);
    // A list needs only its header inside the body, since its members follow as separate items.
    if (at >= body.Size() || (type == LIST_TYPE && !body.HeaderInside(at)))
        return kOffsetPastEnd;

    data = Holder(data);
    // From here on *data stays empty unless a value is stored below, so codes -5 to -8 leave it
    // empty.
    Replace(data, Variant());
    unsigned char* const item = body.At(at);
    unsigned long count = 0;
    // TypeAt recognises CHAR_2 but it is never decoded: it fails with kWideText after *data has
    // been cleared.
    if (type == CHAR_2_TYPE)
        return kWideText;
    if (type == LIST_TYPE) {
        // A null data buffer is passed because only the member count is wanted from a list.
        const unsigned char* next = Tolva_DataItemIn(item, LIST_TYPE, &count, nullptr);
        *len = static_cast<int32_t>(count);
        return OffsetOf(body, next);
    }
    if (!body.ItemInside(at)) {
        switch (type) {
            case ASCII_TYPE:
            case JIS_TYPE:
                return kTextPastEnd;
            case FT_4_TYPE:
            case FT_8_TYPE:
                return kFloatsPastEnd;
            default:
                return kIntegersPastEnd;
        }
    }
    const auto bytes = static_cast<size_t>(Tolva_GetDataItemBytes(item));
    // A zero-length item is read without a buffer; *len becomes 0 and *data stays empty.
    if (bytes == 0) {
        const unsigned char* next = Tolva_DataItemIn(item, type, &count, nullptr);
        *len = 0;
        return OffsetOf(body, next);
    }
    // The buffer is sized from the item's own length bytes, which ItemInside has checked against
    // the body.
    std::vector<unsigned char> decoded(bytes, 0);
    const unsigned char* next = Tolva_DataItemIn(item, type, &count, decoded.data());
    switch (type) {
        case ASCII_TYPE:
        case JIS_TYPE: {
            // A zero byte ends the text; the count stays the item's.
            const size_t chars =
                strnlen(reinterpret_cast<const char*>(decoded.data()), static_cast<size_t>(count));
            Replace(data, Variant::CodePageString(std::string_view(
                              reinterpret_cast<const char*>(decoded.data()), chars)));
            break;
        }
        case FT_4_TYPE:
        case FT_8_TYPE: {
            const VARTYPE vt = type == FT_4_TYPE ? VT_R4 : VT_R8;
            Variant floats = Variant::Vector(vt, static_cast<uint32_t>(count));
            // The vector holds count elements of vt, the same size per element as the item's, so
            // the host-order bytes copy straight in.
            std::memcpy(floats.parray->pvData, decoded.data(), count * ElementSize(type));
            Replace(data, std::move(floats));
            break;
        }
        default: {
            // Binary, boolean and every integer type come back as a VT_I4 array.
            const std::vector<int32_t> values = Widen(type, decoded, count);
            Replace(data, Variant::VectorOf<int32_t>(VT_I4, values));
            break;
        }
    }
    *len = static_cast<int32_t>(count);
    return OffsetOf(body, next);
}

int32_t DataItemInSkip(const VARIANT& raw, int32_t offset, int32_t skip) {
    if (offset < 0)
        return kNegativeOffset;
    const Body body(raw);
    if (TypeAt(body, offset) == UNKNOWN_TYPE)
        return kUnknownItem;
    // A skip of 0 or less returns the starting offset unchanged once the start checks pass.
    auto at = static_cast<uint32_t>(offset);
    if (at >= body.Size())
        return kSkipOffsetPastEnd;
    for (int32_t i = 0; i < skip; ++i) {
        // Each step is taken only over an item that lies inside the body.
        const bool list = at < body.Size() && (*body.At(at) & 0xFC) == 0;
        if (list ? !body.HeaderInside(at) : !body.ItemInside(at))
            return kSkipPastEnd;
        at = static_cast<uint32_t>(OffsetOf(body, Tolva_DataItemInSkip(body.At(at), 1)));
    }
    return static_cast<int32_t>(at);
}

HRESULT DataItemOut(VARIANT* raw, int32_t len, int32_t type, const VARIANT& data,
                    int32_t* appended) {
    *appended = 0;
    VARIANT* holder = Holder(raw);
    // Order matters: an empty holder becomes an empty byte vector before the body check, so a
    // fresh VARIANT accepts items. A non-array, another element type or a nonzero lower bound
    // returns S_OK with nothing appended.
    if (holder->vt == VT_EMPTY)
        Replace(holder, Variant::Vector(VT_UI1, 0));
    if (!Body(*raw).Valid())
        return S_OK;
    std::vector<unsigned char> item;
    const HRESULT hr = Encode(len, type, data, &item);
    // An empty item means the arguments gave none; S_OK comes back with *appended still 0.
    if (FAILED(hr) || item.empty())
        return hr;
    const HRESULT grown = Append(raw, item.data(), static_cast<uint32_t>(item.size()));
    if (FAILED(grown))
        return grown;
    *appended = static_cast<int32_t>(item.size());
    return S_OK;
}

}  // namespace Tolva::Wrapper
