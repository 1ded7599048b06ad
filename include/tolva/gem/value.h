// A SECS-II item as a value: its format and either its elements or its
// members. GEM's variables, report data, command parameters and every message
// body it builds or reads are Values.
//
// Elements are held as they travel (most significant byte first), so
// encoding is a header and a copy, and reading one converts on demand.
#pragma once

#include <tolva/export.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tolva::Gem {

// The format byte with its length bits clear.
enum class Format : uint8_t {
    L = 0x00,
    B = 0x20,
    Boolean = 0x24,
    A = 0x40,
    J = 0x44,
    W = 0x48,
    I8 = 0x60,
    I1 = 0x64,
    I2 = 0x68,
    I4 = 0x70,
    F8 = 0x80,
    F4 = 0x90,
    U8 = 0xA0,
    U1 = 0xA4,
    U2 = 0xA8,
    U4 = 0xB0,
};

// "U4", "Boolean", ...; FormatFromName also takes "BOOLEAN" and lower case.
TOLVA_EXPORT std::string_view FormatName(Format format);
TOLVA_EXPORT std::optional<Format> FormatFromName(std::string_view name);
// Bytes per element; 1 for L.
TOLVA_EXPORT unsigned ElementSize(Format format);
TOLVA_EXPORT bool IsInteger(Format format);
TOLVA_EXPORT bool IsSigned(Format format);
TOLVA_EXPORT bool IsFloat(Format format);
inline bool IsText(Format f) {
    return f == Format::A || f == Format::J;
}

class TOLVA_EXPORT Value {
  public:
    // Deepest nesting Decode accepts: GEM bodies go a handful of levels deep.
    static constexpr unsigned kMaxDepth = 64;
    // Largest item: three length bytes.
    static constexpr size_t kMaxItemBytes = 0xFFFFFF;

    // An empty list.
    Value() = default;

    static Value List(std::vector<Value> members = {});
    static Value List(std::initializer_list<Value> members);
    static Value Text(std::string_view text, Format format = Format::A);
    static Value Binary(std::initializer_list<uint8_t> bytes);
    static Value Binary(const uint8_t* bytes, size_t count);
    static Value Bool(bool value);
    static Value U1(uint8_t v) { return Unsigned(Format::U1, v); }
    static Value U2(uint16_t v) { return Unsigned(Format::U2, v); }
    static Value U4(uint32_t v) { return Unsigned(Format::U4, v); }
    static Value U8(uint64_t v) { return Unsigned(Format::U8, v); }
    static Value I1(int8_t v) { return Signed(Format::I1, v); }
    static Value I2(int16_t v) { return Signed(Format::I2, v); }
    static Value I4(int32_t v) { return Signed(Format::I4, v); }
    static Value I8(int64_t v) { return Signed(Format::I8, v); }
    static Value F4(float v);
    static Value F8(double v);
    // One element of an integer format (B and Boolean count as unsigned);
    // the value is cut to the element's width: check with Fits first.
    static Value Unsigned(Format format, uint64_t v);
    static Value Signed(Format format, int64_t v);
    // An item of the format with no elements (zero-length), as the standard
    // answers for an unknown identifier.
    static Value Empty(Format format);
    // Elements given in wire order (count elements of the format's size).
    static Value FromWire(Format format, const uint8_t* bytes, size_t byteCount);

    // Whether the number fits an element of the format without change.
    static bool Fits(Format format, int64_t v);
    static bool FitsUnsigned(Format format, uint64_t v);

    Format format() const { return format_; }
    bool IsList() const { return format_ == Format::L; }
    // Elements, or members of a list.
    size_t Count() const;
    bool Empty() const { return Count() == 0; }

    // List members (empty for other formats).
    const std::vector<Value>& Members() const { return members_; }
    std::vector<Value>& Members() { return members_; }
    const Value& operator[](size_t i) const { return members_[i]; }
    void Append(Value member) { members_.push_back(std::move(member)); }

    // Element i as a number; nullopt for a list, text or an index outside.
    // Integers read from any integer, Boolean or B item; ToDouble also from
    // floats.
    std::optional<int64_t> ToInt(size_t i = 0) const;
    std::optional<uint64_t> ToUnsigned(size_t i = 0) const;
    std::optional<double> ToDouble(size_t i = 0) const;
    // The one element of an integer item as an identifier (unsigned, or signed
    // and not negative); nullopt for anything else.
    std::optional<uint64_t> ToId() const;
    // A/J bytes as they stand (empty for other formats).
    std::string ToText() const;
    // The element bytes in wire order.
    const std::vector<uint8_t>& Wire() const { return bytes_; }

    // SML-like one-line text: <U4 7>, <L <A "x"> <B 0x01>>.
    std::string ToSml() const;

    // Appends the encoded item to out. False when an item would exceed
    // kMaxItemBytes (out is then unchanged).
    bool EncodeTo(std::vector<uint8_t>& out) const;
    std::vector<uint8_t> Encode() const;
    // Reads exactly one item from the bytes, none left over. False for an item
    // cut short, an unknown format code, a length that is no whole number of
    // elements, deeper nesting than kMaxDepth, or trailing bytes.
    static bool Decode(const uint8_t* data, size_t size, Value& out);

    friend bool operator==(const Value& a, const Value& b);

  private:
    Format format_ = Format::L;
    std::vector<uint8_t> bytes_;  // elements, wire order; not for lists
    std::vector<Value> members_;  // lists only
};

// Writes items straight into a body, for messages built on a hot path.
class TOLVA_EXPORT BodyWriter {
  public:
    explicit BodyWriter(std::vector<uint8_t>& out) : out_(out) {}
    void ListHeader(size_t members) { Header(Format::L, members); }
    void Item(const Value& v) { v.EncodeTo(out_); }
    void Unsigned(Format format, uint64_t v);
    void Text(std::string_view text);
    void Header(Format format, size_t length);

  private:
    std::vector<uint8_t>& out_;
};

}  // namespace Tolva::Gem
