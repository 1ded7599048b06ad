// Type information objects over a TypeLibDesc.
#include <tolva/platform/dispatch.h>
#include <tolva/platform/registry.h>
#include <tolva/platform/text.h>

#include <cstring>
#include <new>

#include "platform/component_internal.h"

namespace Tolva::Platform {
namespace {

// Converts the code-page text to UTF-16 and allocates a BSTR of exactly that many units; a null
// result means the allocation failed, and callers map it to E_OUTOFMEMORY.
BSTR NewString(const std::string& text) {
    const std::u16string units = CodePageToUtf16(text);
    return TolvaPlatform_SysAllocStringLen(units.data(), static_cast<uint32_t>(units.size()));
}

// Gives each requested string or none; E_OUTOFMEMORY frees what was made.
HRESULT GiveStrings(std::initializer_list<std::pair<BSTR*, const std::string*>> outs) {
    // Every requested output is nulled first, so the cleanup loop below can free each non-null
    // slot without touching whatever the caller left there. A null out pointer means that string
    // is not wanted, and its text is never read.
    for (const auto& [out, text] : outs) {
        if (out != nullptr)
            *out = nullptr;
    }
    for (const auto& [out, text] : outs) {
        if (out == nullptr)
            continue;
        *out = NewString(*text);
        // One failed allocation frees every string already given and resets all outputs, so the
        // caller gets all requested strings or none. Example: name is allocated, then doc fails,
        // so name is freed, both are null and E_OUTOFMEMORY is returned.
        if (*out == nullptr) {
            for (const auto& [o, t] : outs) {
                if (o != nullptr) {
                    TolvaPlatform_SysFreeString(*o);
                    *o = nullptr;
                }
            }
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

// Describes one entry of a TypeLibDesc, chosen by a flat index that numbers enums first, then
// interfaces, then coclasses. Exactly one of enum_, interface_ and class_ is set, and every method
// branches on which one. The object only borrows the description through a reference, so the
// TypeLibDesc must outlive it.
class TypeInfoObject final : public Object<TypeInfoObject, ITolvaTypeInfo> {
  public:
    // Example with 2 enums and 3 interfaces: index 1 is enums[1], index 4 is interfaces[2] and
    // index 5 is coclasses[0]. The index is not range-checked here; the callers in this file pass
    // only indexes below the entry total.
    TypeInfoObject(const TypeLibDesc& lib, uint32_t index) : lib_(lib), index_(index) {
        const size_t enums = lib.enums.size();
        const size_t interfaces = lib.interfaces.size();
        if (index < enums)
            enum_ = &lib.enums[index];
        else if (index < enums + interfaces)
            interface_ = &lib.interfaces[index - enums];
        else
            class_ = &lib.coclasses[index - enums - interfaces];
    }

    HRESULT GetTypeAttr(TOLVA_TYPEATTR* attr) override {
        if (attr == nullptr)
            return E_POINTER;
        *attr = {};
        if (enum_ != nullptr) {
            attr->guid = enum_->guid;
            attr->typekind = TKIND_ENUM;
            // Counts are narrowed to 16 bits to fit the attribute fields.
            attr->cVars = static_cast<uint16_t>(enum_->values.size());
        } else if (interface_ != nullptr) {
            attr->guid = interface_->iid;
            // Interfaces are reported as dispatch interfaces whose members are functions; enums
            // report their values as variables, and coclasses report their implemented interfaces.
            attr->typekind = TKIND_DISPATCH;
            attr->cFuncs = static_cast<uint16_t>(interface_->members.size());
            attr->wTypeFlags = interface_->flags;
        } else {
            attr->guid = class_->clsid;
            attr->typekind = TKIND_COCLASS;
            attr->cImplTypes = static_cast<uint16_t>(class_->interfaces.size());
            attr->wTypeFlags = class_->flags;
        }
        return S_OK;
    }

    HRESULT GetDocumentation(DISPID member, BSTR* name, BSTR* doc) override {
        // MEMBERID_NIL asks for the type's own name and help, taken from whichever description is
        // set. Any other id is looked up only among interface members, so enums and coclasses have
        // no member documentation.
        if (member == MEMBERID_NIL) {
            const std::string& n = enum_        ? enum_->name
                                   : interface_ ? interface_->name
                                                : class_->name;
            const std::string& h = enum_        ? enum_->help
                                   : interface_ ? interface_->help
                                                : class_->help;
            return GiveStrings({{name, &n}, {doc, &h}});
        }
        if (interface_ != nullptr) {
            // A linear search in which the first member with the id wins, so a repeated id hides
            // the later members.
            for (const MemberDesc& m : interface_->members) {
                if (m.id == member)
                    return GiveStrings({{name, &m.name}, {doc, &m.help}});
            }
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }

    HRESULT GetFuncDesc(uint32_t index, TOLVA_FUNCDESC* desc) override {
        if (desc == nullptr)
            return E_POINTER;
        // Only interfaces have functions; an enum or coclass answers TYPE_E_ELEMENTNOTFOUND for
        // any index.
        if (interface_ == nullptr || index >= interface_->members.size())
            return TYPE_E_ELEMENTNOTFOUND;
        const MemberDesc& m = interface_->members[index];
        *desc = {};
        desc->memid = m.id;
        desc->invkind = m.kind;
        desc->wFuncFlags = m.flags;
        desc->vtResult = m.result;
        // The count includes a hidden return-value parameter when HasRetval holds. Example: a
        // method with two declared parameters returning VT_I4 reports cParams 3, and GetParamDesc
        // answers index 2 with that return slot.
        desc->cParams = static_cast<uint16_t>(m.params.size() + (HasRetval(m) ? 1 : 0));
        // If a string allocation fails, desc keeps its numeric fields but both strings are null.
        return GiveStrings({{&desc->name, &m.name}, {&desc->docString, &m.help}});
    }

    HRESULT GetParamDesc(uint32_t func, uint32_t param, TOLVA_PARAMDESC* desc) override {
        if (desc == nullptr)
            return E_POINTER;
        if (interface_ == nullptr || func >= interface_->members.size())
            return TYPE_E_ELEMENTNOTFOUND;
        const MemberDesc& m = interface_->members[func];
        *desc = {};
        // Declared parameters come first. A type name is given only when one is set; otherwise a
        // null output is passed, so GiveStrings skips it and typeName stays null.
        if (param < m.params.size()) {
            const ParamDesc& p = m.params[param];
            desc->vt = p.vt;
            desc->wParamFlags = p.flags;
            return GiveStrings({{&desc->name, &p.name},
                                {p.type_name.empty() ? nullptr : &desc->typeName, &p.type_name}});
        }
        // The index just past the declared parameters is the synthesized [out, retval] slot. Its
        // type is the result type marked by-reference, since the caller receives the value through
        // a pointer.
        if (param == m.params.size() && HasRetval(m)) {
            desc->vt = m.result | VT_BYREF;
            desc->wParamFlags = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
            return GiveStrings(
                {{&desc->name, &m.result_name},
                 {m.result_type_name.empty() ? nullptr : &desc->typeName, &m.result_type_name}});
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }

    HRESULT GetVarDesc(uint32_t index, TOLVA_VARDESC* desc) override {
        if (desc == nullptr)
            return E_POINTER;
        // Only enums carry variables, one per enum value, in declaration order.
        if (enum_ == nullptr || index >= enum_->values.size())
            return TYPE_E_ELEMENTNOTFOUND;
        const EnumValue& v = enum_->values[index];
        *desc = {};
        desc->value = v.value;
        return GiveStrings({{&desc->name, &v.name}, {&desc->docString, &v.help}});
    }

    HRESULT GetImplType(uint32_t index, IID* iid_out, int32_t* flags) override {
        // Both outputs are required here, unlike the optional outputs of the documentation
        // methods.
        if (iid_out == nullptr || flags == nullptr)
            return E_POINTER;
        if (class_ == nullptr || index >= class_->interfaces.size())
            return TYPE_E_ELEMENTNOTFOUND;
        *iid_out = class_->interfaces[index].iid;
        *flags = class_->interfaces[index].flags;
        return S_OK;
    }

    HRESULT GetContainingTypeLib(ITolvaTypeLib** lib, uint32_t* index) override {
        // The index is given back even when no library is wanted. A wanted library is a new
        // wrapper over the same description, made by CreateTypeLib.
        if (index != nullptr)
            *index = index_;
        if (lib == nullptr)
            return S_OK;
        return CreateTypeLib(lib_, lib);
    }

  private:
    // Methods return their value through an [out, retval] parameter; property
    // gets have the value as their result.
    static bool HasRetval(const MemberDesc& m) {
        // Example: a method (INVOKE_FUNC) returning VT_BSTR gets a retval parameter; a property
        // get with the same result does not, and neither does a method whose result is VT_EMPTY.
        return m.kind == INVOKE_FUNC && m.result != VT_EMPTY;
    }

    const TypeLibDesc& lib_;
    const uint32_t index_;
    const EnumDesc* enum_ = nullptr;
    const InterfaceDesc* interface_ = nullptr;
    const CoClassDesc* class_ = nullptr;
};

// Exposes a TypeLibDesc as a type library whose entries follow the same flat order as
// TypeInfoObject, handing out a fresh info object on each request. It borrows the description,
// which must outlive the library and every info object made from it.
class TypeLibObject final : public Object<TypeLibObject, ITolvaTypeLib> {
  public:
    explicit TypeLibObject(const TypeLibDesc& lib) : lib_(lib) {}

    HRESULT GetTypeInfoCount(uint32_t* count) override {
        if (count == nullptr)
            return E_POINTER;
        *count = static_cast<uint32_t>(Total());
        return S_OK;
    }

    HRESULT GetTypeInfo(uint32_t index, ITolvaTypeInfo** info) override {
        if (info == nullptr)
            return E_POINTER;
        *info = nullptr;
        if (index >= Total())
            return TYPE_E_ELEMENTNOTFOUND;
        *info = MakeObject<TypeInfoObject>(lib_, index).Detach();
        return S_OK;
    }

    HRESULT GetTypeInfoOfGuid(const GUID& guid, ITolvaTypeInfo** info) override {
        // Lookup by GUID goes to CreateTypeInfo, which scans enums, interfaces and coclasses in
        // that order and so returns the first match if a GUID repeats.
        return CreateTypeInfo(lib_, guid, info);
    }

    HRESULT GetLibAttr(TOLVA_TLIBATTR* attr) override {
        if (attr == nullptr)
            return E_POINTER;
        *attr = {};
        attr->guid = lib_.libid;
        attr->lcid = lib_.lcid;
        attr->wMajorVerNum = lib_.major;
        attr->wMinorVerNum = lib_.minor;
        attr->wLibFlags = lib_.flags;
        return S_OK;
    }

    HRESULT GetDocumentation(int32_t index, BSTR* name, BSTR* doc, BSTR* help_file) override {
        static const std::string kNone;
        // Index -1 asks for the library's own strings. For an entry, the name and doc come from
        // its info object, and the help file is given as an empty string.
        if (index == -1)
            return GiveStrings(
                {{name, &lib_.name}, {doc, &lib_.help}, {help_file, &lib_.help_file}});
        if (index < 0 || static_cast<size_t>(index) >= Total())
            return TYPE_E_ELEMENTNOTFOUND;
        ComPtr<ITolvaTypeInfo> info;
        // The entry is read through a temporary info object, which the ComPtr releases on return.
        HRESULT hr = GetTypeInfo(static_cast<uint32_t>(index), info.Receive());
        if (FAILED(hr))
            return hr;
        hr = info->GetDocumentation(MEMBERID_NIL, name, doc);
        if (SUCCEEDED(hr) && help_file != nullptr) {
            *help_file = NewString(kNone);
            if (*help_file == nullptr)
                hr = E_OUTOFMEMORY;
        }
        return hr;
    }

    HRESULT FindTypeInfo(const OLECHAR* name, ITolvaTypeInfo** info) override {
        if (name == nullptr || info == nullptr)
            return E_POINTER;
        *info = nullptr;
        // Local names are searched first, in flat index order, through NameEquals. Only if none
        // matches are the imports tried, each loaded from the registry by libid and version. An
        // import that fails to load is skipped, and the first import that finds the name wins.
        for (size_t i = 0; i < Total(); ++i) {
            if (NameEquals(name, NameAt(i)))
                return GetTypeInfo(static_cast<uint32_t>(i), info);
        }
        for (const TypeLibRef& ref : lib_.imports) {
            ComPtr<ITolvaTypeLib> imported;
            if (FAILED(TolvaPlatform_LoadRegTypeLib(&ref.libid, ref.major, ref.minor,
                                                    imported.Receive())))
                continue;
            if (SUCCEEDED(imported->FindTypeInfo(name, info)))
                return S_OK;
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }

  private:
    // The entry total; the same enum, interface, coclass order defines indexes here, in NameAt and
    // in TypeInfoObject.
    size_t Total() const {
        return lib_.enums.size() + lib_.interfaces.size() + lib_.coclasses.size();
    }
    // Maps a flat index to its entry's name; i must be below Total(). Example with 2 enums and 3
    // interfaces: i=4 gives interfaces[2] and i=6 gives coclasses[1].
    const std::string& NameAt(size_t i) const {
        if (i < lib_.enums.size())
            return lib_.enums[i].name;
        i -= lib_.enums.size();
        if (i < lib_.interfaces.size())
            return lib_.interfaces[i].name;
        return lib_.coclasses[i - lib_.interfaces.size()].name;
    }

    const TypeLibDesc& lib_;
};

}  // namespace

// Makes a new library object with one reference owned by the caller; *out is null on any failure.
HRESULT CreateTypeLib(const TypeLibDesc& lib, ITolvaTypeLib** out) {
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    try {
        *out = MakeObject<TypeLibObject>(lib).Detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CreateTypeInfo(const TypeLibDesc& lib, const GUID& guid, ITolvaTypeInfo** out) {
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    // index counts every entry passed so far across the three lists, so on a match it equals the
    // flat index TypeInfoObject expects. Example: with 2 enums, a match on the second interface
    // gives index 3.
    uint32_t index = 0;
    auto make = [&]() -> HRESULT {
        try {
            *out = MakeObject<TypeInfoObject>(lib, index).Detach();
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    };
    for (const EnumDesc& e : lib.enums) {
        if (e.guid == guid)
            return make();
        ++index;
    }
    for (const InterfaceDesc& i : lib.interfaces) {
        if (i.iid == guid)
            return make();
        ++index;
    }
    for (const CoClassDesc& c : lib.coclasses) {
        if (c.clsid == guid)
            return make();
        ++index;
    }
    return TYPE_E_ELEMENTNOTFOUND;
}

}  // namespace Tolva::Platform
