/*
 * Owning wrappers over automation strings and variants, plus a read-only view of one-dimensional
 * arrays. Bstr and Variant own their content and deep-copy it through the platform allocator,
 * throwing std::bad_alloc on failure. They move by detaching, which leaves the source empty. The
 * factories build a Variant of one type and take ownership of any string or array handed to them.
 * VectorView checks an array's shape, keeps it locked for the view's lifetime, and reads its
 * elements as numbers or as raw integer bits.
 */
#include <tolva/platform/text.h>
#include <tolva/platform/variant.h>

#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/automation_internal.h"

namespace Tolva::Platform {

std::string BstrToCodePage(BSTR text) {
    return Utf16ToCodePage(BstrView(text));
}

// ---- Bstr ----

namespace {

BSTR CopyOrThrow(BSTR text) {
    // Copies by byte length, so the copy keeps the exact bytes, including odd lengths and embedded
    // nulls. A null source gives a null copy without error.
    if (text == nullptr)
        return nullptr;
    BSTR copy = TolvaPlatform_SysAllocStringByteLen(reinterpret_cast<const char*>(text),
                                                    TolvaPlatform_SysStringByteLen(text));
    if (copy == nullptr)
        throw std::bad_alloc();
    return copy;
}

BSTR AllocOrThrow(std::u16string_view text) {
    // A BSTR's byte length must fit in 32 bits, so more than UINT32_MAX / 2 UTF-16 units is
    // treated as an allocation failure.
    if (text.size() > UINT32_MAX / 2)
        throw std::bad_alloc();
    BSTR out = TolvaPlatform_SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
    if (out == nullptr)
        throw std::bad_alloc();
    return out;
}

}  // namespace

Bstr::Bstr(std::u16string_view text) : text_(AllocOrThrow(text)) {}

Bstr Bstr::FromCodePage(std::string_view text) {
    return Bstr(CodePageToUtf16(text));
}

// Takes ownership of an existing BSTR without copying; the destructor frees it.
Bstr Bstr::Attach(BSTR text) noexcept {
    Bstr b;
    b.text_ = text;
    return b;
}

Bstr::Bstr(const Bstr& other) : text_(CopyOrThrow(other.text_)) {}

Bstr& Bstr::operator=(const Bstr& other) {
    if (this != &other) {
        // The copy is made before the old string is freed, so a throwing copy leaves this object
        // unchanged.
        BSTR copy = CopyOrThrow(other.text_);
        TolvaPlatform_SysFreeString(text_);
        text_ = copy;
    }
    return *this;
}

Bstr::Bstr(Bstr&& other) noexcept : text_(other.Detach()) {}

Bstr& Bstr::operator=(Bstr&& other) noexcept {
    // The self-move check keeps the string from being freed and then taken back as a dangling
    // pointer.
    if (this != &other) {
        TolvaPlatform_SysFreeString(text_);
        text_ = other.Detach();
    }
    return *this;
}

Bstr::~Bstr() {
    TolvaPlatform_SysFreeString(text_);
}

BSTR Bstr::Detach() noexcept {
    BSTR text = text_;
    text_ = nullptr;
    return text;
}

// ---- Variant ----

namespace {

void CopyInto(VARIANT* dest, const VARIANT& src) {
    const HRESULT hr = TolvaPlatform_VariantCopy(dest, &src);
    // Out-of-memory becomes std::bad_alloc; any other failure becomes std::invalid_argument.
    if (hr == E_OUTOFMEMORY)
        throw std::bad_alloc();
    if (FAILED(hr))
        throw std::invalid_argument("variant cannot be copied");
}

}  // namespace

Variant::Variant() noexcept {
    TolvaPlatform_VariantInit(this);
}

Variant::Variant(const VARIANT& other) : Variant() {
    CopyInto(this, other);
}

Variant::Variant(const Variant& other) : Variant() {
    CopyInto(this, other);
}

Variant& Variant::operator=(const Variant& other) {
    CopyInto(this, other);
    return *this;
}

// The source's content is taken bitwise and the source is reset to empty, so nothing is copied or
// freed.
Variant::Variant(Variant&& other) noexcept : VARIANT(other.Detach()) {}

Variant& Variant::operator=(Variant&& other) noexcept {
    if (this != &other) {
        Clear();
        static_cast<VARIANT&>(*this) = other.Detach();
    }
    return *this;
}

Variant::~Variant() {
    Clear();
}

void Variant::Clear() noexcept {
    // If clearing fails, the variant is reset to empty anyway, so it is left empty either way.
    if (FAILED(TolvaPlatform_VariantClear(this)))
        TolvaPlatform_VariantInit(this);
}

// Hands the raw content to the caller, who then owns any string or array in it.
VARIANT Variant::Detach() noexcept {
    VARIANT content = *this;
    TolvaPlatform_VariantInit(this);
    return content;
}

// Each factory starts from an empty variant and sets the tag and the matching union field; e.g.
// I4(7) gives vt VT_I4 with lVal 7.
#define TOLVA_SCALAR_FACTORY(Name, Type, Vt, Field) \
    Variant Variant::Name(Type value) {             \
        Variant v;                                  \
        v.vt = Vt;                                  \
        v.Field = value;                            \
        return v;                                   \
    }
TOLVA_SCALAR_FACTORY(UI1, uint8_t, VT_UI1, bVal)
TOLVA_SCALAR_FACTORY(I2, int16_t, VT_I2, iVal)
TOLVA_SCALAR_FACTORY(UI2, uint16_t, VT_UI2, uiVal)
TOLVA_SCALAR_FACTORY(I4, int32_t, VT_I4, lVal)
TOLVA_SCALAR_FACTORY(UI4, uint32_t, VT_UI4, ulVal)
TOLVA_SCALAR_FACTORY(I8, int64_t, VT_I8, llVal)
TOLVA_SCALAR_FACTORY(R4, float, VT_R4, fltVal)
TOLVA_SCALAR_FACTORY(R8, double, VT_R8, dblVal)
#undef TOLVA_SCALAR_FACTORY

Variant Variant::I1(int8_t value) {
    Variant v;
    v.vt = VT_I1;
    v.cVal = static_cast<char>(value);
    return v;
}

Variant Variant::Bool(bool value) {
    Variant v;
    v.vt = VT_BOOL;
    // Booleans use VARIANT_TRUE and VARIANT_FALSE rather than 1 and 0.
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

Variant Variant::String(std::u16string_view text) {
    return TakeBstr(AllocOrThrow(text));
}

Variant Variant::CodePageString(std::string_view text) {
    return TakeBstr(AllocOrThrow(CodePageToUtf16(text)));
}

// Takes ownership of text; the variant frees it when cleared.
Variant Variant::TakeBstr(BSTR text) noexcept {
    Variant v;
    v.vt = VT_BSTR;
    v.bstrVal = text;
    return v;
}

Variant Variant::TakeArray(VARTYPE element_vt, SAFEARRAY* array) noexcept {
    Variant v;
    v.vt = VT_ARRAY | element_vt;
    v.parray = array;
    return v;
}

Variant Variant::Vector(VARTYPE element_vt, uint32_t count) {
    SAFEARRAY* array = TolvaPlatform_SafeArrayCreateVector(element_vt, 0, count);
    // A null array is told apart by element size: a type with no size cannot form an array and
    // gives invalid_argument, and any other null means out of memory. The vector's lower bound is
    // 0.
    if (array == nullptr) {
        if (TolvaPlatform_VarTypeSize(element_vt) == 0)
            throw std::invalid_argument("no array of this element type");
        throw std::bad_alloc();
    }
    return TakeArray(element_vt, array);
}

void Variant::FillVector(const void* data, size_t bytes, size_t element_size) {
    // element_size must match the array's cbElements; e.g. filling a VT_R8 vector needs 8. The
    // caller keeps bytes within the array's size.
    if (element_size != parray->cbElements)
        throw std::invalid_argument("element size differs from the array's");
    if (bytes > 0)
        std::memcpy(parray->pvData, data, bytes);
}

// ---- VectorView ----

VectorView::VectorView(const VARIANT& holder) {
    const VARIANT* v = &holder;
    // One level of by-reference variant is followed, so a VT_BYREF | VT_VARIANT that wraps an
    // array is read through.
    if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr)
        v = v->pvarVal;
    // A variant that is not a valid array type returns here with array_ still unset, so the view
    // reads as empty.
    if (!(v->vt & VT_ARRAY) || !Automation::IsValidVarType(v->vt))
        return;
    SAFEARRAY* array = nullptr;
    if (v->vt & VT_BYREF) {
        if (v->pparray == nullptr)
            return;
        array = *v->pparray;
    } else {
        array = v->parray;
    }
    if (array == nullptr)
        return;
    // From here on the element type is known, and problem_ says why an array was refused: more
    // than one dimension, or a failed soundness check or lock.
    element_vt_ = v->vt & VT_TYPEMASK;
    if (array->cDims != 1) {
        problem_ = Problem::NotOneDimension;
        return;
    }
    if (!Automation::ArrayIsSound(*array, element_vt_)) {
        problem_ = Problem::Malformed;
        return;
    }
    if (FAILED(TolvaPlatform_SafeArrayLock(array))) {
        problem_ = Problem::Malformed;
        return;
    }
    // array_ is set only after a successful lock, so the destructor unlocks exactly when a lock
    // was taken.
    array_ = array;
    problem_ = Problem::None;
}

VectorView::~VectorView() {
    if (array_ != nullptr)
        TolvaPlatform_SafeArrayUnlock(array_);
}

uint32_t VectorView::Count() const noexcept {
    // An empty or refused view reports zero elements, lower bound 0 and null data.
    return array_ ? array_->rgsabound[0].cElements : 0;
}

int32_t VectorView::LowerBound() const noexcept {
    return array_ ? array_->rgsabound[0].lLbound : 0;
}

const void* VectorView::Data() const noexcept {
    return array_ ? array_->pvData : nullptr;
}

void* VectorView::MutableData() const noexcept {
    return array_ ? array_->pvData : nullptr;
}

namespace {

// The low 64 bits of trunc(x), without the undefined conversion of a double
// outside the integer range.
uint64_t TruncatedBits(double x) {
    if (!std::isfinite(x))
        return 0;
    constexpr double kTwo64 = 18446744073709551616.0;
    // Example: -3.7 truncates to -3, fmod keeps -3, and the result is 2^64 - 3, the
    // two's-complement bits of -3. NaN and infinities give 0.
    const double m = std::fmod(std::trunc(x), kTwo64);  // exact, |m| < 2^64
    if (m < 0)
        return uint64_t{0} - static_cast<uint64_t>(-m);  // two's complement
    return static_cast<uint64_t>(m);
}

}  // namespace

bool VectorView::ElementAt(uint32_t i, Automation::Number* n) const noexcept {
    if (array_ == nullptr || i >= Count())
        return false;
    // The cell is i times the element size from the start of the data, so i is zero-based whatever
    // the lower bound is.
    const auto* cell =
        static_cast<const unsigned char*>(array_->pvData) + size_t{i} * array_->cbElements;
    if (!Automation::ReadElement(element_vt_, cell, n))
        return false;
    if (element_vt_ == VT_BOOL)
        n->integer = n->integer != 0 ? 1 : 0;  // the tables take true as 1
    return true;
}

bool VectorView::IntegerBitsAt(uint32_t i, uint64_t* bits) const noexcept {
    Automation::Number n;
    if (bits == nullptr || !ElementAt(i, &n))
        return false;
    *bits = n.is_float ? TruncatedBits(n.real) : static_cast<uint64_t>(n.integer);
    return true;
}

bool VectorView::NumberAt(uint32_t i, double* value) const noexcept {
    Automation::Number n;
    if (value == nullptr || !ElementAt(i, &n))
        return false;
    *value = n.is_float ? n.real : static_cast<double>(n.integer);
    return true;
}

}  // namespace Tolva::Platform
