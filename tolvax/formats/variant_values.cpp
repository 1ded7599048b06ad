/*
 * Converts tag item values to and from automation VARIANTs. ToVariant reads a CItemValue's raw
 * element bytes and chooses the VARIANT's shape from the item type: numbers become one-dimensional
 * arrays, a list becomes a one-element VT_I4 array holding its member count, and text becomes a
 * string. FromVariant goes the other way. It checks the type, the requested length and the
 * VARIANT's shape, then produces length × element-size bytes in host order, or a result code.
 * Elements are read with memcpy, so byte spans need no particular alignment.
 */
#include "tolvax/formats/variant_values.h"

#include <tolva/tolvax.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <span>
#include <string_view>

namespace TolvaX::detail {

using Tolva::Platform::Bstr;
using Tolva::Platform::Variant;
using Tolva::Platform::VectorView;

namespace {

// Reads element i from bytes that may be unaligned. The caller must ensure that (i + 1) *
// sizeof(T) fits in data; ToVariant's clamped count keeps this true.
template <typename T>
T ElementAt(std::span<const uint8_t> data, size_t i) {
    T v;
    std::memcpy(&v, data.data() + i * sizeof(T), sizeof(T));
    return v;
}

// One array of count elements of type To, made from the value's elements
// of type From.
template <typename From, typename To, typename Convert>
Variant MakeVector(VARTYPE vt, std::span<const uint8_t> data, size_t count, Convert convert) {
    // The array has count elements of vt. The To type written through pvData must match that vt's
    // element layout.
    Variant out = Variant::Vector(vt, static_cast<uint32_t>(count));
    auto* elements = static_cast<To*>(out.parray->pvData);
    for (size_t i = 0; i < count; ++i)
        elements[i] = convert(ElementAt<From>(data, i));
    return out;
}

template <typename T>
Variant Same(VARTYPE vt, std::span<const uint8_t> data, size_t count) {
    return MakeVector<T, T>(vt, data, count, [](T v) { return v; });
}

// A double into single precision; beyond its range an infinity, never an
// undefined conversion.
float ToSingle(double d) {
    // Infinities and NaN fail isfinite and go to the plain cast. Any finite value beyond FLT_MAX
    // becomes an infinity, so 1e39 gives +HUGE_VALF and -1e39 gives -HUGE_VALF.
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX))
        return d > 0 ? HUGE_VALF : -HUGE_VALF;
    return static_cast<float>(d);
}

// The string of a VT_BSTR or VT_BYREF|VT_BSTR (also behind VT_BYREF|VT_VARIANT).
bool StringOf(const VARIANT& value, BSTR* text) {
    const VARIANT* v = &value;
    // Only one level of VT_BYREF|VT_VARIANT is followed. With a null pvarVal, the outer value
    // matches neither case below and the function returns false.
    if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr)
        v = v->pvarVal;
    if (v->vt == VT_BSTR) {
        *text = v->bstrVal;
        return true;
    }
    if (v->vt == (VT_BYREF | VT_BSTR)) {
        *text = v->pbstrVal != nullptr ? *v->pbstrVal : nullptr;
        return true;
    }
    return false;
}

}  // namespace

Variant ToVariant(const CItemValue& value) {
    const long type = static_cast<long>(value.Type());
    const std::span<const uint8_t> data = value.Data();
    const unsigned int size = ElementSize(type);
    // Elements actually held (always the count for values made here).
    const size_t count = type == LIST_TYPE || size == 0
                             ? 0
                             : std::min(static_cast<size_t>(value.Count()), data.size() / size);
    switch (type) {
        case LIST_TYPE: {
            // A list shows only how many members it has: a list of 3 becomes the VT_I4 array {3}.
            const int32_t members = static_cast<int32_t>(value.Count());
            return Variant::VectorOf<int32_t>(VT_I4, std::span<const int32_t>(&members, 1));
        }
        case BINARY_TYPE:
        case UINT_1_TYPE:
            return Same<uint8_t>(VT_UI1, data, count);
        case BOOLEAN_TYPE:
            return MakeVector<uint8_t, VARIANT_BOOL>(
                VT_BOOL, data, count, [](uint8_t b) { return b ? VARIANT_TRUE : VARIANT_FALSE; });
        case ASCII_TYPE:
        case JIS_TYPE: {
            std::string_view text(reinterpret_cast<const char*>(data.data()), count);
            // The text ends at the first NUL. When find returns npos, substr keeps the whole view.
            text = text.substr(0, text.find('\0'));
            return Variant::CodePageString(text);
        }
        case CHAR_2_TYPE: {
            std::u16string text(count, u'\0');
            for (size_t i = 0; i < count; ++i)
                text[i] = ElementAt<char16_t>(data, i);
            // The min also covers npos, which leaves the length unchanged when there is no NUL.
            text.resize(std::min(text.size(), text.find(u'\0')));
            return Variant::String(text);
        }
        case INT_1_TYPE:
            // Widened to VT_I2 with the sign kept, so the byte 0xFF becomes -1.
            return MakeVector<int8_t, int16_t>(VT_I2, data, count,
                                               [](int8_t v) { return static_cast<int16_t>(v); });
        case INT_2_TYPE:
        // Unsigned values travel as the same bits in the signed array type, so a U2 value of 65535
        // reads as -1.
        case UINT_2_TYPE:
            return Same<int16_t>(VT_I2, data, count);
        case INT_4_TYPE:
        case UINT_4_TYPE:
            return Same<int32_t>(VT_I4, data, count);
        case FT_4_TYPE:
            return Same<float>(VT_R4, data, count);
        case FT_8_TYPE:
            return Same<double>(VT_R8, data, count);
        // Unknown types give an empty Variant rather than an error.
        default:
            return Variant();
    }
}

FromVariantResult FromVariant(long type, long length, const VARIANT& value) {
    FromVariantResult r;
    switch (type) {
        case LIST_TYPE:
            // A list takes nothing from the VARIANT: rc stays 0 and there is no data.
            return r;
        case ASCII_TYPE:
        case JIS_TYPE: {
            BSTR text = nullptr;
            if (!StringOf(value, &text)) {
                r.rc = UnsupporttedVariantType;
                return r;
            }
            // A zero length or a null string is a success that sets no data.
            if (length == 0 || text == nullptr)
                return r;
            const std::string converted = Tolva::Platform::BstrToCodePage(text);
            r.bytes.assign(converted.begin(), converted.end());
            // The NUL is part of the bytes, so their size is the converted length plus 1.
            r.bytes.push_back(0);
            r.hasData = true;
            return r;
        }
        case CHAR_2_TYPE:
            // Two-byte character items cannot be set from a VARIANT.
            r.rc = UnsupporttedItemType;
            return r;
        case BINARY_TYPE:
        case BOOLEAN_TYPE:
        case UINT_1_TYPE:
        case UINT_2_TYPE:
        case INT_1_TYPE:
        case INT_2_TYPE:
        case INT_4_TYPE:
        case UINT_4_TYPE:
        case FT_4_TYPE:
        case FT_8_TYPE:
            break;
        default:
            r.rc = ItemTypeError;
            return r;
    }

    VectorView view(value);
    // The view is false when the VARIANT is not an array it can read element by element.
    if (!view) {
        r.rc = UnsupporttedVariantType;
        return r;
    }
    // The order of these checks decides the code. Length 0 gives TgtSrcArgumentError; length -1
    // with a non-empty array gives LengthSettingValueIllegal; length -1 with an empty array gives
    // TgtSrcArgumentError.
    if (length == 0 || view.Count() == 0) {
        r.rc = TgtSrcArgumentError;
        return r;
    }
    if (length < 0) {
        r.rc = LengthSettingValueIllegal;
        return r;
    }
    // The caller's array must hold every element asked for.
    if (static_cast<unsigned long>(length) > view.Count()) {
        // For example, length 4 with a 3-element array fails here. Elements beyond length in a
        // longer array are ignored.
        r.rc = MemSizeArgumentError;
        return r;
    }
    const unsigned int size = ElementSize(type);
    const auto count = static_cast<uint32_t>(length);
    // For example, a 2-byte type with length 3 needs 6 bytes.
    r.bytes.resize(static_cast<size_t>(count) * size);
    uint8_t* out = r.bytes.data();
    for (uint32_t i = 0; i < count; ++i, out += size) {
        if (type == FT_4_TYPE || type == FT_8_TYPE) {
            double number = 0;
            // Floating types are read as double whatever the array's element type; FT_4 is then
            // narrowed by ToSingle.
            if (!view.NumberAt(i, &number)) {
                r.rc = UnsupporttedVariantType;
                return r;
            }
            if (type == FT_4_TYPE) {
                const float single = ToSingle(number);
                std::memcpy(out, &single, sizeof single);
            } else {
                std::memcpy(out, &number, sizeof number);
            }
            continue;
        }
        uint64_t bits = 0;
        // Integer elements keep only their low bytes, so 300 stored into a 1-byte type becomes 44
        // (300 - 256).
        if (!view.IntegerBitsAt(i, &bits)) {
            r.rc = UnsupporttedVariantType;
            return r;
        }
        // The low bits of the element, in host order.
        const auto b8 = static_cast<uint8_t>(bits);
        const auto b16 = static_cast<uint16_t>(bits);
        const auto b32 = static_cast<uint32_t>(bits);
        switch (size) {
            case 1:
                std::memcpy(out, &b8, 1);
                break;
            case 2:
                std::memcpy(out, &b16, 2);
                break;
            // Any size other than 1 or 2 writes four bytes; floating types never reach this
            // switch.
            default:
                std::memcpy(out, &b32, 4);
                break;
        }
    }
    // hasData is set only after every element has converted. Earlier failures return with partly
    // filled bytes and hasData false.
    r.hasData = true;
    return r;
}

}  // namespace TolvaX::detail
