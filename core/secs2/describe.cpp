// One-line text of an item: "<U1[2] 1 2>", "<A[3] \"abc\">", "<L[2] >".
#include <tolva/platform/text.h>
#include <tolva/secs2/decoder.h>
#include <tolva/secs2/item_format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace SECSII {

namespace {

template <typename T>
T Element(const unsigned char* data, size_t index) {
    // memcpy reads an element at any alignment, in host order, since DescriptItem's data has
    // already been converted.
    T value;
    std::memcpy(&value, data + index * sizeof(T), sizeof(T));
    return value;
}

void AppendInteger(std::string& text, auto value) {
    // 24 characters hold any 64-bit integer with its sign.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, result.ptr);
}

// "%.2f" of the C locale, whatever locale the application set.
void AppendFixed(std::string& text, double value) {
    // Room for the largest double in fixed notation with two decimals; 2.5 gives "2.50".
    char digits[400];
    const auto result =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 2);
    text.append(digits, result.ptr);
}

void AppendHexByte(std::string& text, unsigned char value) {
    static const char kDigits[] = "0123456789ABCDEF";
    // Upper-case digits: 42 gives "0x2A".
    const char piece[] = {'0', 'x', kDigits[value >> 4], kDigits[value & 0xF]};
    text.append(piece, sizeof piece);
}

// The element at index of an integer item whose elements are of elementSize
// bytes, as the type of that size among T1 to T8.
template <typename T1, typename T2, typename T4, typename T8>
void AppendIntegerElement(std::string& text, const unsigned char* data, size_t index,
                          unsigned int elementSize) {
    switch (elementSize) {
        case 1:
            AppendInteger(text, Element<T1>(data, index));
            break;
        case 2:
            AppendInteger(text, Element<T2>(data, index));
            break;
        case 4:
            AppendInteger(text, Element<T4>(data, index));
            break;
        // Any element size other than 1, 2 or 4 reads 8 bytes.
        default:
            AppendInteger(text, Element<T8>(data, index));
            break;
    }
}

// Appends the length elements, separator between them.
void AppendElements(std::string& text, const ItemFormat& format, size_t length,
                    const unsigned char* data, std::string_view separator) {
    for (size_t i = 0; i < length; ++i) {
        if (i > 0)
            text += separator;
        switch (format.kind) {
            case ValueKind::Binary:
                AppendHexByte(text, data[i]);
                break;
            case ValueKind::Boolean:
                // Any nonzero byte is True.
                text += data[i] != 0 ? "True" : "False";
                break;
            case ValueKind::Signed:
                AppendIntegerElement<int8_t, int16_t, int32_t, int64_t>(text, data, i,
                                                                        format.elementSize);
                break;
            case ValueKind::Unsigned:
                AppendIntegerElement<uint8_t, uint16_t, uint32_t, uint64_t>(text, data, i,
                                                                            format.elementSize);
                break;
            case ValueKind::Float:
                // 4-byte elements are read as float, any other size as double.
                if (format.elementSize == 4) {
                    AppendFixed(text, Element<float>(data, i));
                } else {
                    AppendFixed(text, Element<double>(data, i));
                }
                break;
            default:
                // An unhandled kind ends the loop, keeping the elements already appended.
                return;
        }
    }
}

}  // namespace

long CDecoder::DescriptItem(const unsigned char* item, std::string& text) {
    // A null item returns 0 and leaves text untouched.
    if (item == nullptr)
        return 0;
    // The copy is in host order; list and unknown items give null here, which the unique_ptr then
    // holds.
    std::unique_ptr<unsigned char, decltype(&std::free)> data(DuplicateItemData(item), &std::free);
    return DescriptItem(ItemType(item), ItemLength(item), data.get(), DataSize(item), text);
}

long CDecoder::DescriptItem(tag_ItemType type, unsigned int length, const unsigned char* data,
                            unsigned int size, std::string& text) {
    if (type == ITEM_UNKNOWN) {
        // An unknown type replaces text; every other result is appended to it.
        text = "<unkown item format>";
        return 1;
    }
    const ItemFormat* format = FindFormat(type);
    if (format == nullptr) {
        text += "<Unkown>";
        return 2;
    }
    text += '<';
    text += format->name;
    text += '[';
    // length is the element count from ItemLength, not the data size in bytes.
    AppendInteger(text, length);
    text += "] ";
    text += DescriptItemData(type, length, data, size, " ");
    text += '>';
    return 0;
}

long CDecoder::DescriptItemData(tag_ItemType type, unsigned int length, const unsigned char* data,
                                unsigned int /*size*/, std::string_view separator,
                                std::string& text) {
    if (type == ITEM_UNKNOWN) {
        text.clear();
        return 1;
    }
    if (type == ITEM_L) {
        text.clear();
        return 0;
    }
    // Null data returns 0 and leaves text as it was.
    if (data == nullptr)
        return 0;
    const ItemFormat* format = FindFormat(type);
    if (format == nullptr)
        return 0;
    switch (format->kind) {
        case ValueKind::Text: {
            const auto* chars = reinterpret_cast<const char*>(data);
            // Text stops at the first NUL inside length bytes: "ab\0c" with length 4 shows as
            // "ab".
            const size_t n = std::find(chars, chars + length, '\0') - chars;
            // Text and wide text replace the contents of text; other kinds append to it.
            text = '"';
            text.append(chars, n);
            text += '"';
            return 0;
        }
        case ValueKind::WideText: {
            // length counts 16-bit units here; reading stops at the first zero unit, then the rest
            // is converted to the code page.
            std::u16string units;
            units.reserve(length);
            for (size_t i = 0; i < length; ++i) {
                const auto unit = Element<char16_t>(data, i);
                if (unit == 0)
                    break;
                units += unit;
            }
            text = '"' + Tolva::Platform::Utf16ToCodePage(units) + '"';
            return 0;
        }
        default:
            AppendElements(text, *format, length, data, separator);
            return 0;
    }
}

std::string CDecoder::DescriptItemData(tag_ItemType type, unsigned int length,
                                       const unsigned char* data, unsigned int size,
                                       std::string_view separator) {
    std::string text;
    // Only an unknown type gives a nonzero result and so an empty string; size is ignored by the
    // call.
    if (DescriptItemData(type, length, data, size, separator, text) != 0)
        return {};
    return text;
}

}  // namespace SECSII
