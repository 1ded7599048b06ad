// Dispatch from one declarative description.
//
// A control describes its type library once (TypeLibDesc): enumerations,
// interfaces with their members (name, DISPID, kind, parameter types, help
// string, handler) and classes. The same description answers GetIDsOfNames,
// checks and converts the arguments of Invoke, and is the type information
// that clients read at run time.
#pragma once

#include <tolva/export.h>
#include <tolva/platform/component.h>
#include <tolva/platform/variant.h>

#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace Tolva::Platform {

class CallArgs;

// Runs one member on the object: self is the object that DispatchImplementation
// was made for. A failure result becomes DISP_E_EXCEPTION with the result in
// the exception record; exceptions are caught (std::bad_alloc: E_OUTOFMEMORY,
// others E_FAIL).
using Handler = HRESULT (*)(void* self, CallArgs& args);

struct ParamDesc {
    std::string name;
    VARTYPE vt = VT_I4;  // VT_BYREF|... for a pointer parameter
    uint16_t flags = PARAMFLAG_FIN;
    std::string type_name = {};  // enumeration the value belongs to, if any
};

// A method, a property get or a property put. A property's get and put are two
// members with the same DISPID and name. A put has one parameter: the value.
// The return value (result) of a method is its [out, retval] parameter; it is
// not listed among params.
struct MemberDesc {
    DISPID id = 0;
    std::string name;
    uint16_t kind = INVOKE_FUNC;  // INVOKE_FUNC, INVOKE_PROPERTYGET, INVOKE_PROPERTYPUT
    VARTYPE result = VT_EMPTY;    // VT_EMPTY: none
    std::vector<ParamDesc> params = {};
    uint16_t flags = 0;  // FUNCFLAG_
    std::string help = {};
    Handler handler = nullptr;
    std::string result_type_name = {};  // enumeration of the result, if any
    std::string result_name = {};       // name of the [out, retval] parameter
};

struct EnumValue {
    std::string name;
    int32_t value = 0;
    std::string help = {};
};

struct EnumDesc {
    std::string name;
    GUID guid{};
    std::string help = {};
    std::vector<EnumValue> values = {};
};

struct InterfaceDesc {
    std::string name;
    IID iid{};
    std::string help = {};
    uint16_t flags = TYPEFLAG_FDISPATCHABLE;  // | TYPEFLAG_FDUAL, TYPEFLAG_FHIDDEN
    std::vector<MemberDesc> members = {};
};

struct ImplementedInterface {
    IID iid{};
    int32_t flags = 0;  // IMPLTYPEFLAG_
};

struct CoClassDesc {
    std::string name;
    CLSID clsid{};
    std::string help = {};
    uint16_t flags = TYPEFLAG_FCANCREATE;
    std::vector<ImplementedInterface> interfaces = {};
};

struct TypeLibRef {
    GUID libid{};
    uint16_t major = 1;
    uint16_t minor = 0;
};

// Static data of a control module: it must outlive every object made from it
// (modules stay loaded once loaded).
struct TypeLibDesc {
    std::string name;
    GUID libid{};
    uint16_t major = 1;
    uint16_t minor = 0;
    uint32_t lcid = 0;
    std::string help = {};
    std::string help_file = {};
    uint16_t flags = 0;  // LIBFLAG_
    std::vector<TypeLibRef> imports = {};
    std::vector<EnumDesc> enums = {};
    std::vector<InterfaceDesc> interfaces = {};
    std::vector<CoClassDesc> coclasses = {};

    const InterfaceDesc* FindInterface(const IID& iid) const;
    const CoClassDesc* FindClass(const CLSID& clsid) const;
};

// The arguments of one call, in declaration order, already checked and
// converted to the declared types.
class TOLVA_EXPORT CallArgs {
  public:
    size_t Count() const noexcept { return values_.size(); }

    // A by-value parameter, converted to its declared type.
    const VARIANT& Value(size_t i) const noexcept { return values_[i]; }
    int32_t I4(size_t i) const noexcept { return values_[i].lVal; }
    int16_t I2(size_t i) const noexcept { return values_[i].iVal; }
    float R4(size_t i) const noexcept { return values_[i].fltVal; }
    double R8(size_t i) const noexcept { return values_[i].dblVal; }
    bool Bool(size_t i) const noexcept { return values_[i].boolVal != VARIANT_FALSE; }
    BSTR Bstr(size_t i) const noexcept { return values_[i].bstrVal; }  // may be null

    // A pointer parameter: a VARIANT* for VT_BYREF|VT_VARIANT, else a pointer to
    // the declared type (int32_t* for VT_BYREF|VT_I4, BSTR* for ...|VT_BSTR).
    VARIANT* VariantRef(size_t i) const noexcept { return static_cast<VARIANT*>(refs_[i]); }
    template <typename T>
    T* Ref(size_t i) const noexcept {
        return static_cast<T*>(refs_[i]);
    }

    // The return value; VT_EMPTY on entry.
    VARIANT* Result() noexcept { return &result_; }

  private:
    friend struct DispatchCall;
    std::vector<Variant> values_;
    std::vector<void*> refs_;
    Variant result_;
};

// Makes a Handler from a member function HRESULT C::f(CallArgs&).
template <auto Method>
HRESULT Bind(void* self, CallArgs& args) {
    return [&]<typename C>(HRESULT (C::*)(CallArgs&)) {
        return (static_cast<C*>(self)->*Method)(args);
    }(Method);
}

// The dispatch logic over one interface description; used by
// DispatchImplementation and usable on its own.
TOLVA_EXPORT HRESULT DispatchGetIDsOfNames(const InterfaceDesc& desc, const IID& riid,
                                           OLECHAR** names, uint32_t count, DISPID* ids);
// Arguments arrive last first (rgvarg[0] is the last). Errors: DISP_E_MEMBERNOTFOUND
// (no member of that DISPID and kind), DISP_E_BADPARAMCOUNT, DISP_E_NONAMEDARGS
// (named arguments other than the value of a put), DISP_E_PARAMNOTOPTIONAL (a put
// without its named value), DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW with
// *arg_error = the argument's index in rgvarg, DISP_E_EXCEPTION when the member
// fails. A pointer parameter takes a reference of its type (VT_BYREF|T) or a
// reference to a VARIANT, which receives the value afterwards; a VARIANT*
// parameter given a value that is no reference gets the rgvarg entry itself.
// result, when given, receives the return value without being cleared first.
TOLVA_EXPORT HRESULT DispatchInvoke(const InterfaceDesc& desc, void* self, DISPID member,
                                    const IID& riid, uint16_t flags, DISPPARAMS* params,
                                    VARIANT* result, EXCEPINFO* exception, uint32_t* arg_error);

// Type information objects over a description.
TOLVA_EXPORT HRESULT CreateTypeLib(const TypeLibDesc& lib, ITolvaTypeLib** out);
// The type information of the enumeration, interface or class with that GUID.
TOLVA_EXPORT HRESULT CreateTypeInfo(const TypeLibDesc& lib, const GUID& guid, ITolvaTypeInfo** out);

// Implements the four IDispatch slots of Dual (IDispatch or an interface
// derived from it) from the description Derived::DispatchDescription(), which
// returns {library, interface}. Handlers receive the Derived object.
struct DispatchInfo {
    const TypeLibDesc* library;
    const InterfaceDesc* interface;
};

template <typename Derived, typename Dual = IDispatch>
class DispatchImplementation : public Dual {
  public:
    HRESULT GetTypeInfoCount(uint32_t* count) override {
        if (count == nullptr)
            return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(uint32_t index, uint32_t, ITolvaTypeInfo** info) override {
        if (info == nullptr)
            return E_POINTER;
        *info = nullptr;
        if (index != 0)
            return DISP_E_BADINDEX;
        const DispatchInfo d = Derived::DispatchDescription();
        return CreateTypeInfo(*d.library, d.interface->iid, info);
    }
    HRESULT GetIDsOfNames(const IID& riid, OLECHAR** names, uint32_t count, uint32_t,
                          DISPID* ids) override {
        return DispatchGetIDsOfNames(*Derived::DispatchDescription().interface, riid, names, count,
                                     ids);
    }
    HRESULT Invoke(DISPID member, const IID& riid, uint32_t, uint16_t flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* exception, uint32_t* arg_error) override {
        return DispatchInvoke(*Derived::DispatchDescription().interface,
                              static_cast<Derived*>(this), member, riid, flags, params, result,
                              exception, arg_error);
    }

  protected:
    ~DispatchImplementation() = default;
};

// Calls a member by name through IDispatch: the convenience of a scripting
// host for C++ callers and tests. args in declaration order.
TOLVA_EXPORT HRESULT InvokeByName(IDispatch* object, const std::u16string& name, uint16_t flags,
                                  std::span<VARIANT> args, VARIANT* result,
                                  uint32_t* arg_error = nullptr, HRESULT* member_error = nullptr);

}  // namespace Tolva::Platform
