/*
 * Encodes VARIANT values into a flat byte stream and decodes them back, and uses that stream to
 * save and restore a dispatch object's properties. PropertyWriter appends to bytes_, and
 * PropertyReader consumes its bytes_ from the cursor at_. SaveProperties reads each DISPID in the
 * given order through GetProperty and writes it. LoadProperties reads values in the same order and
 * assigns them with PutProperty, so the stream carries no IDs and both sides need the same order.
 * BytesToVariant and VariantBytes move raw bytes into and out of a VT_UI1 SAFEARRAY variant.
 */
#include <tolva/platform/persist.h>
#include <tolva/platform/variant.h>

#include <cstring>
#include <new>

namespace Tolva::Platform {

// Values are appended byte for byte from memory, so the stream's layout is the host's; the
// assertion holds that layout to little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the stream is written in host order");

void PropertyWriter::Put(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
}

void PropertyWriter::U32(uint32_t value) {
    Put(&value, sizeof value);
}

void PropertyWriter::I32(int32_t value) {
    Put(&value, sizeof value);
}

// Each value is its VARTYPE followed by a payload. A BSTR payload is a 32-bit byte count and then
// that many bytes. For other types the payload is the first TolvaPlatform_VarTypeSize(vt) bytes of
// the data union, taken through llVal, and VT_EMPTY has no payload. Types with no reported size,
// and VT_VARIANT, are refused with DISP_E_BADVARTYPE before anything is appended.
HRESULT PropertyWriter::Value(const VARIANT& value) {
    const VARTYPE vt = value.vt;
    if (vt == VT_BSTR) {
        const uint32_t bytes = TolvaPlatform_SysStringByteLen(value.bstrVal);
        Put(&vt, sizeof vt);
        Put(&bytes, sizeof bytes);
        Put(value.bstrVal, bytes);
        return S_OK;
    }
    const uint32_t size = vt == VT_EMPTY ? 0 : TolvaPlatform_VarTypeSize(vt);
    if (vt != VT_EMPTY && (size == 0 || vt == VT_VARIANT))
        return DISP_E_BADVARTYPE;
    Put(&vt, sizeof vt);
    Put(&value.llVal, size);
    return S_OK;
}

// Copies exactly size bytes or nothing: a short stream returns false without moving at_. The size
// > 0 test keeps memcpy away from data() of an empty vector.
bool PropertyReader::Take(void* data, size_t size) {
    if (size > Remaining())
        return false;
    if (size > 0)
        std::memcpy(data, bytes_.data() + at_, size);
    at_ += size;
    return true;
}

bool PropertyReader::U32(uint32_t* value) {
    return Take(value, sizeof *value);
}

bool PropertyReader::I32(int32_t* value) {
    return Take(value, sizeof *value);
}

// Decodes one value as PropertyWriter::Value lays it out. On any failure at_ goes back to start,
// so the stream looks unconsumed, and *value is untouched. The old contents of *value are cleared
// only once the new value is complete.
HRESULT PropertyReader::Value(VARIANT* value) {
    if (value == nullptr)
        return E_POINTER;
    const size_t start = at_;
    VARTYPE vt = 0;
    if (!Take(&vt, sizeof vt))
        return STG_E_READFAULT;
    VARIANT v{};
    v.vt = vt;
    if (vt == VT_BSTR) {
        uint32_t bytes = 0;
        // The count is checked against what remains before allocating, so a damaged count such as
        // 0xFFFFFFFF with 10 bytes left fails here.
        if (!Take(&bytes, sizeof bytes) || bytes > Remaining()) {
            at_ = start;
            return STG_E_READFAULT;
        }
        v.bstrVal = TolvaPlatform_SysAllocStringByteLen(
            reinterpret_cast<const char*>(bytes_.data() + at_), bytes);
        if (v.bstrVal == nullptr) {
            at_ = start;
            return E_OUTOFMEMORY;
        }
        at_ += bytes;
    } else {
        const uint32_t size = vt == VT_EMPTY ? 0 : TolvaPlatform_VarTypeSize(vt);
        if ((vt != VT_EMPTY && (size == 0 || vt == VT_VARIANT)) || !Take(&v.llVal, size)) {
            at_ = start;
            return STG_E_READFAULT;
        }
    }
    // If clearing the old value fails, the new one, which may own a BSTR, is freed so that nothing
    // leaks.
    const HRESULT hr = TolvaPlatform_VariantClear(value);
    if (FAILED(hr)) {
        TolvaPlatform_VariantClear(&v);
        at_ = start;
        return hr;
    }
    *value = v;
    return S_OK;
}

// The result lands in a Variant first, so the caller's value is cleared and replaced only after
// Invoke succeeds; Detach hands the result's ownership to *value.
HRESULT GetProperty(IDispatch* object, DISPID id, VARIANT* value) {
    if (object == nullptr || value == nullptr)
        return E_POINTER;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    Variant result;
    const HRESULT hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                                      &none, &result, nullptr, nullptr);
    if (FAILED(hr))
        return hr;
    const HRESULT cleared = TolvaPlatform_VariantClear(value);
    if (FAILED(cleared))
        return cleared;
    *value = result.Detach();
    return hr;
}

HRESULT PutProperty(IDispatch* object, DISPID id, const VARIANT& value) {
    if (object == nullptr)
        return E_POINTER;
    VARIANT arg = value;  // borrowed: the callee does not free arguments
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&arg, &named, 1, 1};
    return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr,
                          nullptr, nullptr);
}

HRESULT SaveProperties(IDispatch* object, std::span<const DISPID> order, PropertyWriter& out) {
    try {
        for (DISPID id : order) {
            Variant value;
            HRESULT hr = GetProperty(object, id, &value);
            if (FAILED(hr))
                return hr;
            hr = out.Value(value);
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// A failing Value leaves the reader at that value; a failing PutProperty leaves it past the value
// it just read.
HRESULT LoadProperties(IDispatch* object, std::span<const DISPID> order, PropertyReader& in) {
    try {
        for (DISPID id : order) {
            Variant value;
            HRESULT hr = in.Value(&value);
            if (FAILED(hr))
                return hr;
            hr = PutProperty(object, id, value);
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT BytesToVariant(std::span<const uint8_t> bytes, VARIANT* out) {
    if (out == nullptr)
        return E_POINTER;
    // The SAFEARRAY element count is 32-bit, so larger spans cannot be represented.
    if (bytes.size() > UINT32_MAX)
        return E_OUTOFMEMORY;
    SAFEARRAY* array =
        TolvaPlatform_SafeArrayCreateVector(VT_UI1, 0, static_cast<uint32_t>(bytes.size()));
    if (array == nullptr)
        return E_OUTOFMEMORY;
    if (!bytes.empty())
        std::memcpy(array->pvData, bytes.data(), bytes.size());
    VARIANT v{};
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = array;
    const HRESULT hr = TolvaPlatform_VariantClear(out);
    if (FAILED(hr)) {
        TolvaPlatform_VariantClear(&v);
        return hr;
    }
    *out = v;
    return S_OK;
}

HRESULT VariantBytes(const VARIANT& holder, std::vector<uint8_t>* bytes) {
    if (bytes == nullptr)
        return E_POINTER;
    // Cleared first so that every failure returns an empty vector.
    bytes->clear();
    VectorView view(holder);
    if (!view || view.ElementType() != VT_UI1)
        return E_INVALIDARG;
    try {
        const auto* data = static_cast<const uint8_t*>(view.Data());
        bytes->assign(data, data + view.Count());
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace Tolva::Platform
