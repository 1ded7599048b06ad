/*
 * Implements IDispatch from static descriptions, in which an InterfaceDesc lists members that each
 * carry an id, a kind, parameter descriptions and a handler. DispatchGetIDsOfNames maps one member
 * name to its id, ignoring ASCII case. DispatchInvoke chooses the member for an id and flag set,
 * converts the caller's VARIANT arguments to the declared types in a CallArgs, runs the handler,
 * and copies by-reference values of another type back to the caller. InvokeByName is the client
 * side: it resolves a name on any IDispatch and calls Invoke with arguments given in natural
 * order.
 */
#include <tolva/platform/dispatch.h>

#include <cstring>
#include <new>
#include <optional>

#include "platform/automation_internal.h"
#include "platform/component_internal.h"

namespace Tolva::Platform {

const InterfaceDesc* TypeLibDesc::FindInterface(const IID& iid) const {
    for (const InterfaceDesc& i : interfaces) {
        if (i.iid == iid)
            return &i;
    }
    return nullptr;
}

const CoClassDesc* TypeLibDesc::FindClass(const CLSID& clsid) const {
    for (const CoClassDesc& c : coclasses) {
        if (c.clsid == clsid)
            return &c;
    }
    return nullptr;
}

// name must be non-null and zero-terminated. Only ASCII A-Z are folded, and every other character
// must match exactly. "Value" matches u"VALUE"; u"Val" against "Value" ends the loop at i == 3 and
// fails the final length check.
bool NameEquals(const OLECHAR* name, std::string_view ascii) {
    size_t i = 0;
    for (; name[i] != 0; ++i) {
        if (i >= ascii.size())
            return false;
        const char16_t a = name[i];
        // Going through unsigned char keeps bytes above 0x7F from sign-extending into large
        // char16_t values.
        const char16_t b = static_cast<unsigned char>(ascii[i]);
        auto fold = [](char16_t c) -> char16_t { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (fold(a) != fold(b))
            return false;
    }
    return i == ascii.size();
}

HRESULT DispatchGetIDsOfNames(const InterfaceDesc& desc, const IID& riid, OLECHAR** names,
                              uint32_t count, DISPID* ids) {
    if (names == nullptr || ids == nullptr || count == 0)
        return E_INVALIDARG;
    if (!(riid == IID_NULL))
        return DISP_E_UNKNOWNINTERFACE;
    // Every id is set to DISPID_UNKNOWN first, so the array is fully defined whatever is returned.
    for (uint32_t i = 0; i < count; ++i)
        ids[i] = DISPID_UNKNOWN;
    if (names[0] == nullptr)
        return DISP_E_UNKNOWNNAME;
    for (const MemberDesc& m : desc.members) {
        if (NameEquals(names[0], m.name)) {
            // With more than one name, ids[0] is still filled even though the call reports
            // DISP_E_UNKNOWNNAME.
            ids[0] = m.id;
            // Parameter names are not taken: calls pass arguments by position.
            return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
        }
    }
    return DISP_E_UNKNOWNNAME;
}

namespace {

// Several members may share an id, such as a property's get and put. Put flags always pick the put
// member. A method wins over a get only when one exists, so flags of DISPATCH_METHOD |
// DISPATCH_PROPERTYGET on a get-only id yield the getter.
const MemberDesc* ChooseMember(const InterfaceDesc& desc, DISPID id, uint16_t flags,
                               bool* id_known) {
    const MemberDesc* method = nullptr;
    const MemberDesc* get = nullptr;
    const MemberDesc* put = nullptr;
    for (const MemberDesc& m : desc.members) {
        if (m.id != id)
            continue;
        *id_known = true;
        if (m.kind == INVOKE_FUNC)
            method = &m;
        else if (m.kind == INVOKE_PROPERTYGET)
            get = &m;
        else if (m.kind == INVOKE_PROPERTYPUT)
            put = &m;
    }
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF))
        return put;
    if ((flags & DISPATCH_METHOD) && method != nullptr)
        return method;
    if (flags & DISPATCH_PROPERTYGET)
        return get;
    return nullptr;
}

// A pointer parameter that was given as a reference to a VARIANT holding
// another type: the value travels in a slot of the declared type and is
// written back after the call.
struct WriteBack {
    // The caller's inner VARIANT that receives the converted value after a successful call.
    VARIANT* target;
    // An index into slots rather than a pointer to a slot.
    size_t slot;
};

}  // namespace

struct DispatchCall {
    static HRESULT Run(const InterfaceDesc& desc, void* self, DISPID id, uint16_t flags,
                       DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                       uint32_t* arg_error);
};

HRESULT DispatchCall::Run(const InterfaceDesc& desc, void* self, DISPID id, uint16_t flags,
                          DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                          uint32_t* arg_error) {
    // Counts without arrays are refused before any member is looked up.
    if (params == nullptr || (params->cArgs > 0 && params->rgvarg == nullptr) ||
        (params->cNamedArgs > 0 && params->rgdispidNamedArgs == nullptr))
        return E_INVALIDARG;
    bool id_known = false;
    const MemberDesc* m = ChooseMember(desc, id, flags, &id_known);
    if (m == nullptr || m->handler == nullptr)
        return DISP_E_MEMBERNOTFOUND;
    if (m->kind == INVOKE_PROPERTYPUT) {
        // Automation passes a put's value as one named argument, DISPID_PROPERTYPUT. No named
        // argument at all gives PARAMNOTOPTIONAL; any other named argument gives NONAMEDARGS.
        if (params->cNamedArgs != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
            return params->cNamedArgs == 0 ? DISP_E_PARAMNOTOPTIONAL : DISP_E_NONAMEDARGS;
    } else if (params->cNamedArgs != 0) {
        return DISP_E_NONAMEDARGS;
    }
    const uint32_t n = params->cArgs;
    // There are no optional or default parameters, so the count must match exactly.
    if (n != m->params.size())
        return DISP_E_BADPARAMCOUNT;

    CallArgs args;
    args.values_.resize(n);
    args.refs_.assign(n, nullptr);
    std::vector<Variant> slots;  // by-reference values of another type
    slots.reserve(n);
    std::vector<WriteBack> write_backs;
    // arg_error is reported as a position in rgvarg, which holds arguments in reverse. With n = 3,
    // parameter 0 is rgvarg[2] and reports 2.
    auto refuse = [&](uint32_t i, HRESULT hr) {
        if (arg_error != nullptr)
            *arg_error = n - 1 - i;
        return hr;
    };
    for (uint32_t i = 0; i < n; ++i) {
        const ParamDesc& p = m->params[i];
        VARIANT& arg = params->rgvarg[n - 1 - i];
        // A by-value VARIANT parameter gets a copy with any indirection removed; any other type is
        // coerced. Overflow keeps its own code, and every other conversion failure except
        // out-of-memory becomes a type mismatch.
        if (!(p.vt & VT_BYREF)) {
            HRESULT hr = S_OK;
            if (p.vt == VT_VARIANT)
                hr = TolvaPlatform_VariantCopyInd(&args.values_[i], &arg);
            else
                hr = TolvaPlatform_VariantChangeType(&args.values_[i], &arg, 0, p.vt);
            if (hr == E_OUTOFMEMORY)
                return hr;
            if (FAILED(hr))
                return refuse(i, hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH);
            continue;
        }
        const VARTYPE base = p.vt & ~VT_BYREF;
        if ((arg.vt & VT_BYREF) && arg.byref == nullptr)
            return refuse(i, DISP_E_TYPEMISMATCH);  // a reference to nothing
        // The handler gets the caller's inner variant when given VT_BYREF|VT_VARIANT, and
        // otherwise the argument itself, so writes land where the caller sees them.
        if (base == VT_VARIANT) {
            args.refs_[i] =
                (arg.vt == (VT_BYREF | VT_VARIANT) && arg.pvarVal != nullptr) ? arg.pvarVal : &arg;
            continue;
        }
        // An exact type match passes the caller's pointer straight through, so nothing needs
        // writing back.
        if (arg.vt == p.vt) {
            args.refs_[i] = arg.byref;
            continue;
        }
        // Only a reference to a variant may carry a different type. A value given by value cannot
        // stand for a by-reference parameter.
        if (arg.vt != (VT_BYREF | VT_VARIANT))
            return refuse(i, DISP_E_TYPEMISMATCH);
        Variant& slot = slots.emplace_back();
        // An in-parameter's value is coerced into the slot. An out-only slot just takes the
        // declared type and starts empty.
        if (p.flags & PARAMFLAG_FIN) {
            const HRESULT hr = TolvaPlatform_VariantChangeType(&slot, arg.pvarVal, 0, base);
            if (FAILED(hr))
                return refuse(i, hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH);
        } else {
            slot.vt = base;
        }
        // llVal sits at the start of the value union, so this pointer serves whichever scalar or
        // pointer field the base type uses.
        args.refs_[i] = &slot.llVal;  // reserved above: the slot never moves
        write_backs.push_back({arg.pvarVal, slots.size() - 1});
    }

    HRESULT hr = S_OK;
    try {
        // Handler exceptions are turned into HRESULTs here, so they never cross the COM boundary.
        hr = m->handler(self, args);
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    } catch (...) {
        hr = E_FAIL;
    }
    // On any failure the write-backs are skipped, so the caller's by-reference variants keep their
    // old values, and only scode is set in the EXCEPINFO.
    if (FAILED(hr)) {
        if (exception != nullptr) {
            std::memset(exception, 0, sizeof *exception);
            exception->scode = hr;
        }
        return DISP_E_EXCEPTION;
    }
    // A target whose clear fails keeps its old value and does not receive the slot.
    for (const WriteBack& w : write_backs) {
        // The slot holds the declared type; the caller's variant takes it over.
        if (SUCCEEDED(TolvaPlatform_VariantClear(w.target)))
            *w.target = slots[w.slot].Detach();
    }
    // The result is moved out only when the caller asked for one.
    if (result != nullptr)
        *result = args.result_.Detach();
    return hr;
}

HRESULT DispatchInvoke(const InterfaceDesc& desc, void* self, DISPID member, const IID& riid,
                       uint16_t flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                       uint32_t* arg_error) {
    // riid must be IID_NULL. Allocation failures while the arguments are built are caught below.
    if (!(riid == IID_NULL))
        return DISP_E_UNKNOWNINTERFACE;
    try {
        return DispatchCall::Run(desc, self, member, flags, params, result, exception, arg_error);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT InvokeByName(IDispatch* object, const std::u16string& name, uint16_t flags,
                     std::span<VARIANT> args, VARIANT* result, uint32_t* arg_error,
                     HRESULT* member_error) {
    if (object == nullptr)
        return E_POINTER;
    try {
        // A copy, because GetIDsOfNames takes non-const OLECHAR pointers.
        std::u16string text = name;
        OLECHAR* names[] = {text.data()};
        DISPID id = DISPID_UNKNOWN;
        HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        if (FAILED(hr))
            return hr;
        // args are given first to last, and DISPPARAMS wants them reversed.
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        DISPID put = DISPID_PROPERTYPUT;
        DISPPARAMS params{reversed.data(), nullptr, static_cast<uint32_t>(reversed.size()), 0};
        // Property puts must name their value DISPID_PROPERTYPUT, as DispatchCall::Run requires.
        if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
            params.rgdispidNamedArgs = &put;
            params.cNamedArgs = 1;
        }
        EXCEPINFO exception{};
        hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &exception,
                            arg_error);
        // Values written back into the copies (a VARIANT* given by value) return to args.
        std::copy(reversed.rbegin(), reversed.rend(), args.begin());
        // member_error holds the handler's own failure code when Invoke reports DISP_E_EXCEPTION,
        // and S_OK in every other case.
        if (member_error != nullptr)
            *member_error = hr == DISP_E_EXCEPTION ? exception.scode : S_OK;
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace Tolva::Platform
