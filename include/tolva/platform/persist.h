// Properties as a byte stream: typed values written and read back in a given
// order, little-endian. A VARIANT is its VARTYPE (16 bits) and its value:
// I1/UI1 1 byte, I2/UI2/BOOL 2, I4/UI4/R4 4, I8/R8 8, a BSTR its byte length
// (32 bits) and its UTF-16 units, VT_EMPTY nothing. Arrays are not persisted.
#pragma once

#include <tolva/export.h>
#include <tolva/platform/component.h>

#include <cstdint>
#include <span>
#include <vector>

namespace Tolva::Platform {

class TOLVA_EXPORT PropertyWriter {
  public:
    void U32(uint32_t value);
    void I32(int32_t value);
    // DISP_E_BADVARTYPE for a type that is not persisted (nothing written).
    HRESULT Value(const VARIANT& value);
    const std::vector<uint8_t>& Bytes() const noexcept { return bytes_; }

  private:
    void Put(const void* data, size_t size);
    std::vector<uint8_t> bytes_;
};

// Reads a caller's bytes; never past their end.
class TOLVA_EXPORT PropertyReader {
  public:
    explicit PropertyReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    bool U32(uint32_t* value);
    bool I32(int32_t* value);
    // STG_E_READFAULT for a value cut short or of a type that is not persisted.
    HRESULT Value(VARIANT* value);
    size_t Remaining() const noexcept { return bytes_.size() - at_; }

  private:
    bool Take(void* data, size_t size);
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

// Writes each property, read through its DISPID (property get), in the order given.
TOLVA_EXPORT HRESULT SaveProperties(IDispatch* object, std::span<const DISPID> order,
                                    PropertyWriter& out);
// Reads a value per DISPID and puts it (property put), in the order given. A
// refused put (S_FALSE) leaves that property and goes on; a failed one stops.
TOLVA_EXPORT HRESULT LoadProperties(IDispatch* object, std::span<const DISPID> order,
                                    PropertyReader& in);

// The byte forms of ITolvaPersistStream: a new VT_ARRAY|VT_UI1 of the bytes,
// and a view of the bytes such a VARIANT holds (empty span and E_INVALIDARG
// for anything else).
TOLVA_EXPORT HRESULT BytesToVariant(std::span<const uint8_t> bytes, VARIANT* out);
TOLVA_EXPORT HRESULT VariantBytes(const VARIANT& holder, std::vector<uint8_t>* bytes);

// Property get and put by DISPID through IDispatch.
TOLVA_EXPORT HRESULT GetProperty(IDispatch* object, DISPID id, VARIANT* value);
TOLVA_EXPORT HRESULT PutProperty(IDispatch* object, DISPID id, const VARIANT& value);

}  // namespace Tolva::Platform
