// C++ owners of the automation values, and a checked view of a caller's array.
//
// Constructors that allocate throw std::bad_alloc; code behind a C interface
// or a dispatch call catches it there.
#pragma once

#include <tolva/export.h>
#include <tolva/platform/automation.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Tolva::Platform {

namespace Automation {
struct Number;
}

// The units of a BSTR; a null BSTR is empty.
inline std::u16string_view BstrView(BSTR text) {
    return {text, TolvaPlatform_SysStringLen(text)};
}
// The BSTR in the process code page (units above 0xFF become '?').
TOLVA_EXPORT std::string BstrToCodePage(BSTR text);

// Owns one BSTR. Null is a valid, empty value.
class TOLVA_EXPORT Bstr {
  public:
    Bstr() noexcept = default;
    explicit Bstr(std::u16string_view text);
    static Bstr FromCodePage(std::string_view text);
    static Bstr Attach(BSTR text) noexcept;
    Bstr(const Bstr& other);
    Bstr& operator=(const Bstr& other);
    Bstr(Bstr&& other) noexcept;
    Bstr& operator=(Bstr&& other) noexcept;
    ~Bstr();

    BSTR get() const noexcept { return text_; }
    BSTR Detach() noexcept;
    uint32_t Length() const noexcept { return TolvaPlatform_SysStringLen(text_); }
    std::u16string_view View() const noexcept { return BstrView(text_); }
    std::string ToCodePage() const { return BstrToCodePage(text_); }

  private:
    BSTR text_ = nullptr;
};

// A VARIANT that clears itself. Being a VARIANT, its address goes wherever a
// VARIANT* is asked for.
class TOLVA_EXPORT Variant : public VARIANT {
  public:
    Variant() noexcept;
    // Deep copies; std::bad_alloc when out of memory, std::invalid_argument for
    // a type that cannot be copied.
    explicit Variant(const VARIANT& other);
    Variant(const Variant& other);
    Variant& operator=(const Variant& other);
    Variant(Variant&& other) noexcept;
    Variant& operator=(Variant&& other) noexcept;
    ~Variant();

    static Variant I1(int8_t value);
    static Variant UI1(uint8_t value);
    static Variant I2(int16_t value);
    static Variant UI2(uint16_t value);
    static Variant I4(int32_t value);
    static Variant UI4(uint32_t value);
    static Variant I8(int64_t value);
    static Variant R4(float value);
    static Variant R8(double value);
    static Variant Bool(bool value);
    static Variant String(std::u16string_view text);
    static Variant CodePageString(std::string_view text);
    // Takes ownership of the string or array.
    static Variant TakeBstr(BSTR text) noexcept;
    static Variant TakeArray(VARTYPE element_vt, SAFEARRAY* array) noexcept;
    // VT_ARRAY|element_vt, one dimension, lower bound 0, count zeroed elements.
    static Variant Vector(VARTYPE element_vt, uint32_t count);
    // A vector holding a copy of the values; sizeof(T) must be the element size.
    template <typename T>
    static Variant VectorOf(VARTYPE element_vt, std::span<const T> values) {
        Variant v = Vector(element_vt, static_cast<uint32_t>(values.size()));
        v.FillVector(values.data(), values.size_bytes(), sizeof(T));
        return v;
    }

    // Frees the content; VT_EMPTY afterwards.
    void Clear() noexcept;
    // Hands the content over; this variant is empty afterwards.
    VARIANT Detach() noexcept;

  private:
    void FillVector(const void* data, size_t bytes, size_t element_size);
};

// Checked access to the one-dimensional array that a caller's VARIANT holds
// (directly or through VT_BYREF). The view locks the array while it lives, so
// it can be neither destroyed nor resized under the reader.
class TOLVA_EXPORT VectorView {
  public:
    enum class Problem {
        None,
        NotAnArray,  // no VT_ARRAY in the type, or a null array
        NotOneDimension,
        Malformed,  // element size, recorded type or data disagree with the type
    };

    explicit VectorView(const VARIANT& holder);
    VectorView(const VectorView&) = delete;
    VectorView& operator=(const VectorView&) = delete;
    ~VectorView();

    explicit operator bool() const noexcept { return problem_ == Problem::None; }
    Problem Fault() const noexcept { return problem_; }

    VARTYPE ElementType() const noexcept { return element_vt_; }
    uint32_t Count() const noexcept;
    int32_t LowerBound() const noexcept;
    const void* Data() const noexcept;
    void* MutableData() const noexcept;
    SAFEARRAY* Array() const noexcept { return array_; }

    // Element i (counted from the first) as an integer, in the manner of the
    // conversion tables: I1, I2, I4 and I8 sign-extended; UI1, UI2 and UI4
    // zero-extended; R4 and R8 truncated toward zero (the low 64 bits of that
    // integer; NaN and infinities give 0); BOOL 1 for true, 0 for false.
    // False for strings, variants and an index outside the array.
    bool IntegerBitsAt(uint32_t i, uint64_t* bits) const noexcept;
    // Element i as a number (UI4 unsigned, BOOL 1.0 or 0.0). False as above.
    bool NumberAt(uint32_t i, double* value) const noexcept;

  private:
    bool ElementAt(uint32_t i, Automation::Number* n) const noexcept;

    SAFEARRAY* array_ = nullptr;
    VARTYPE element_vt_ = VT_EMPTY;
    Problem problem_ = Problem::NotAnArray;
};

}  // namespace Tolva::Platform
