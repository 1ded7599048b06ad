// A small control built as its own module, registered, created and driven
// the way the automation controls are: dual interface from one description,
// events and property notifications, persistence, a property page, an about
// box and design-time drawing.
#include <tolva/platform/connection.h>
#include <tolva/platform/dispatch.h>
#include <tolva/platform/persist.h>
#include <tolva/platform/registry.h>
#include <tolva/platform/ui_model.h>

#include <array>
#include <atomic>
#include <cstring>

#include "platform/demo_component.h"

using namespace Tolva::Platform;

namespace {

class Demo;

struct IDemo : IDispatch {
    using Base = IDispatch;
    static constexpr IID iid = kDemoInterface;

  protected:
    ~IDemo() = default;
};

const TypeLibDesc& Library();

class Demo final
    : public Object<Demo, DispatchImplementation<Demo, IDemo>, IConnectionPointContainer,
                    ITolvaPersistStream, ITolvaControl, ITolvaProvideClassInfo> {
  public:
    // Events_ serves sinks of the kDemoEvents interface and notify_ serves IPropertyNotifySink
    // sinks; the two points are built with different boolean arguments. Each construction adds one
    // to g_live, which TolvaDemo_LiveObjects reports.
    Demo()
        : events_(Identity(), this, kDemoEvents, true),
          notify_(Identity(), this, IPropertyNotifySink::iid, false) {
        ++g_live;
    }
    // Both connection points drop their sinks before the instance count falls, so g_live reaches
    // zero only after the last object has released its sinks.
    ~Demo() override {
        events_.UnadviseAll();
        notify_.UnadviseAll();
        --g_live;
    }

    // The dispatch layer uses Library() and its first interface, IDemo, whose entries map each
    // DISPID and invoke kind to one of the bound member functions below.
    static DispatchInfo DispatchDescription() { return {&Library(), &Library().interfaces[0]}; }

    // Properties.
    HRESULT GetCount(CallArgs& a) { return Put(a.Result(), Variant::I4(count_)); }
    // A negative count is refused: the lambda returns false, so Change returns S_FALSE before
    // marking dirty or notifying, and putting -3 leaves count_ unchanged.
    HRESULT PutCount(CallArgs& a) {
        return Change(kCount, [&] {
            if (a.I4(0) < 0)
                return false;
            count_ = a.I4(0);
            return true;
        });
    }
    HRESULT GetLabel(CallArgs& a) { return Put(a.Result(), Variant::CodePageString(label_)); }
    // The BSTR argument is stored in code-page form, and GetLabel returns it through a code-page
    // string variant.
    HRESULT PutLabel(CallArgs& a) {
        return Change(kLabel, [&] {
            label_ = BstrToCodePage(a.Bstr(0));
            return true;
        });
    }
    HRESULT GetRatio(CallArgs& a) { return Put(a.Result(), Variant::R4(ratio_)); }
    // Any float is accepted, so this put fails only when a sink refuses the edit.
    HRESULT PutRatio(CallArgs& a) {
        return Change(kRatio, [&] {
            ratio_ = a.R4(0);
            return true;
        });
    }
    HRESULT GetColor(CallArgs& a) { return Put(a.Result(), Variant::I4(color_)); }
    // Only 0 and 1 are accepted, the DEMO_RED and DEMO_GREEN values of DEMO_COLOR in Library();
    // putting 2 returns S_FALSE and keeps the old colour.
    HRESULT PutColor(CallArgs& a) {
        return Change(kColor, [&] {
            if (a.I4(0) != 0 && a.I4(0) != 1)
                return false;
            color_ = a.I4(0);
            return true;
        });
    }

    // Methods.
    HRESULT Subtract(CallArgs& a) {
        // The difference is computed in 64 bits and then narrowed, which keeps the low 32 bits, so
        // 2147483647 - (-1) comes back as -2147483648.
        return Put(a.Result(), Variant::I4(static_cast<int32_t>(int64_t{a.I4(0)} - a.I4(1))));
    }
    // Appends count bytes of value to the byte array in *data; *appended gets count.
    HRESULT Append(CallArgs& a) {
        VARIANT* data = a.VariantRef(0);
        const int32_t count = a.I4(1);
        // Only the low 8 bits of the value are kept, so 257 writes bytes of 1.
        const uint8_t value = static_cast<uint8_t>(a.I4(2));
        int32_t* appended = a.Ref<int32_t>(3);
        *appended = 0;
        // A negative count returns S_OK with *appended already 0 and the data left as it was.
        if (count < 0)
            return S_OK;
        // An empty variant is first replaced by a zero-length byte vector, so the first call can
        // start from nothing.
        if (data->vt == VT_EMPTY)
            *static_cast<Variant*>(data) = Variant::Vector(VT_UI1, 0);
        // Any other variant type is rejected here, after *appended has been set to 0.
        if (data->vt != (VT_ARRAY | VT_UI1))
            return E_INVALIDARG;
        const uint32_t old = data->parray->rgsabound[0].cElements;
        // The new bound is the old length plus count, with a lower bound of 0; with 3 existing
        // bytes and count 2 the array grows to 5 and bytes 3 and 4 receive the value.
        const SAFEARRAYBOUND bound{old + static_cast<uint32_t>(count), 0};
        // If the resize fails, its HRESULT is returned and *appended stays 0.
        const HRESULT hr = TolvaPlatform_SafeArrayRedim(data->parray, &bound);
        if (FAILED(hr))
            return hr;
        std::memset(static_cast<uint8_t*>(data->parray->pvData) + old, value,
                    static_cast<size_t>(count));
        *appended = count;
        return S_OK;
    }
    HRESULT Fire(CallArgs& a) {
        ComPtr<IUnknown> alive(Identity());  // a sink may release us from inside
        Variant code = Variant::I4(a.I4(0));
        // The text argument is copied as given, while data always carries the fixed two-byte
        // vector {1, 2}.
        Variant text(a.Value(1));
        Variant data = Variant::VectorOf<uint8_t>(VT_UI1, std::array<uint8_t, 2>{1, 2});
        // The arguments are listed in the order code, text, data, matching the parameters of
        // Happened in _IDemoEvents.
        VARIANT args[] = {code, text, data};
        events_.FireEvent(kHappened, args);
        return S_OK;
    }
    // Fail always returns the same failing HRESULT and ignores its arguments.
    HRESULT Fail(CallArgs&) { return static_cast<HRESULT>(0x8000470D); }
    HRESULT About(CallArgs&) {
        static const DialogModel about{"About Demo",
                                       34,
                                       22,
                                       158,
                                       69,
                                       "System",
                                       10,
                                       {{TOLVA_CONTROL_ICON, -1, "", 102},
                                        {TOLVA_CONTROL_STATIC, -1, "Demo Control 1.0"},
                                        {TOLVA_CONTROL_BUTTON, 1, "OK"}}};
        // The site is copied under the lock and the dialog is shown outside it, so a concurrent
        // SetSite is not blocked while the dialog is open.
        ComPtr<ITolvaSite> site;
        {
            std::lock_guard<std::mutex> hold(site_lock_);
            site = site_;
        }
        ShowDialogOn(site.get(), about, nullptr);
        return S_OK;
    }

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IUnknown** e) override {
        // Enumeration is not supported, but the out pointer is still cleared when the caller
        // supplies one.
        if (e)
            *e = nullptr;
        return E_NOTIMPL;
    }
    HRESULT FindConnectionPoint(const IID& riid, IConnectionPoint** point) override {
        // Only the two points owned by this object are searched: the event source and the property
        // notification point.
        return FindConnectionPointAmong({&events_, &notify_}, riid, point);
    }

    // ITolvaPersistStream
    HRESULT GetClassID(CLSID* clsid) override {
        *clsid = kDemoClass;
        return S_OK;
    }
    HRESULT IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
    // The stream holds cx and cy as unsigned 32-bit values, followed by the properties in
    // kPersisted order.
    HRESULT Load(const VARIANT* bytes) override {
        std::vector<uint8_t> data;
        HRESULT hr = VariantBytes(*bytes, &data);
        if (FAILED(hr))
            return hr;
        PropertyReader in(data);
        uint32_t cx = 0, cy = 0;
        // Data too short for the two extent values fails with STG_E_READFAULT before extent_ is
        // changed.
        if (!in.U32(&cx) || !in.U32(&cy))
            return STG_E_READFAULT;
        // These casts undo the unsigned casts in Save, so negative extents round-trip unchanged.
        extent_ = {static_cast<int32_t>(cx), static_cast<int32_t>(cy)};
        hr = LoadProperties(this, kPersisted, in);
        // Dirty_ is cleared whatever LoadProperties returned, and that result is passed back to
        // the caller.
        dirty_ = false;
        return hr;
    }
    HRESULT Save(VARIANT* bytes, int32_t clear_dirty) override {
        PropertyWriter out;
        out.U32(static_cast<uint32_t>(extent_.cx));
        out.U32(static_cast<uint32_t>(extent_.cy));
        // The layout written here must stay in step with Load: first the extent, then the
        // properties in kPersisted order.
        HRESULT hr = SaveProperties(this, kPersisted, out);
        if (FAILED(hr))
            return hr;
        hr = BytesToVariant(out.Bytes(), bytes);
        // The dirty flag is cleared only when the bytes were produced and the caller asked for it
        // with a nonzero clear_dirty.
        if (SUCCEEDED(hr) && clear_dirty)
            dirty_ = false;
        return hr;
    }
    // The four properties go back to the same defaults as the member initializers, while extent_
    // and dirty_ are left alone.
    HRESULT InitNew() override {
        count_ = 0;
        label_.clear();
        ratio_ = 0.5f;
        color_ = 0;
        return S_OK;
    }

    // ITolvaControl
    HRESULT SetSite(ITolvaSite* site) override {
        std::lock_guard<std::mutex> hold(site_lock_);
        // The site is replaced under site_lock_, the same lock About takes to read it.
        site_ = ComPtr<ITolvaSite>(site);
        return S_OK;
    }
    HRESULT GetExtent(TOLVA_SIZE* size) override {
        *size = extent_;
        return S_OK;
    }
    HRESULT SetExtent(const TOLVA_SIZE* size) override {
        extent_ = *size;
        // The extent is part of the saved stream, so changing it marks the object dirty.
        dirty_ = true;
        return S_OK;
    }
    HRESULT Draw(ITolvaDrawSurface* surface, const TOLVA_RECT* r) override {
        surface->Rectangle(r);
        // The text is placed at the centre of the rectangle; for a rectangle of 0,0,100,50 it is
        // drawn at (50,25), centred horizontally with its baseline on y.
        const int32_t x = (r->left + r->right) / 2;
        const int32_t y = (r->top + r->bottom) / 2;
        surface->Text(x, y, TOLVA_ALIGN_CENTER | TOLVA_ALIGN_BASELINE, "Demo");
        return S_OK;
    }
    HRESULT GetPages(uint32_t* count, CLSID* pages, uint32_t capacity) override {
        *count = 1;
        if (capacity >= 1 && pages != nullptr)
            pages[0] = kDemoPage;
        return S_OK;
    }
    HRESULT MapPropertyToPage(DISPID property, CLSID* page) override {
        *page = property == kCount || property == kLabel ? kDemoPage : CLSID{};
        return property == kCount || property == kLabel ? S_OK : S_FALSE;
    }

    // ITolvaProvideClassInfo
    HRESULT GetClassInfo(ITolvaTypeInfo** info) override {
        return CreateTypeInfo(Library(), kDemoClass, info);
    }
    HRESULT GetGUID(uint32_t kind, GUID* guid) override {
        // Only the default-source dispatch query is answered, and it returns the same events
        // interface that the coclass marks as its default source.
        if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID)
            return E_INVALIDARG;
        *guid = kDemoEvents;
        return S_OK;
    }

    // This is a count of live Demo instances, raised in the constructor and lowered in the
    // destructor.
    static std::atomic<int> g_live;

  private:
    // Detach moves the variant's contents into *result, which the dispatch caller then owns.
    static HRESULT Put(VARIANT* result, Variant value) {
        *result = value.Detach();
        return S_OK;
    }
    // The put sequence of a bindable, request-edit property.
    template <typename Store>
    HRESULT Change(DISPID id, Store store) {
        if (!notify_.RequestEdit(id))
            return S_FALSE;
        if (!store())
            return S_FALSE;
        dirty_ = true;
        notify_.Changed(id);
        return S_OK;
    }

    // Save and Load both walk this list, so the stream order is Count, Label, Ratio, Color;
    // reordering it would misread data that is already stored.
    static constexpr DISPID kPersisted[] = {kCount, kLabel, kRatio, kColor};

    ConnectionPoint events_;
    ConnectionPoint notify_;
    int32_t count_ = 0;
    std::string label_;
    float ratio_ = 0.5f;
    int32_t color_ = 0;
    bool dirty_ = false;
    // With no stream loaded and no SetExtent call, the control reports an extent of 100 by 50.
    TOLVA_SIZE extent_{100, 50};
    std::mutex site_lock_;
    ComPtr<ITolvaSite> site_;  // guarded by site_lock_
};

std::atomic<int> Demo::g_live{0};

// This parameter description is shared by the Count put entry.
const ParamDesc kValueI4{"value", VT_I4};

// The table describes one enum, two interfaces and one coclass. Each property has a get entry and
// a put entry with the same DISPID, and only Count's entries carry the bindable and request-edit
// flags. The coclass lists IDemo as its default interface and _IDemoEvents as its default source.
const TypeLibDesc& Library() {
    static const TypeLibDesc lib{
        .name = "DEMOLib",
        .libid = kDemoLibrary,
        .major = 1,
        .minor = 0,
        .lcid = 0x409,
        .help = "Demo 1.0 Type Library",
        .enums = {{"DEMO_COLOR",
                   kDemoColorEnum,
                   "Colours",
                   {{"DEMO_RED", 0, "Red"}, {"DEMO_GREEN", 1, "Green"}}}},
        .interfaces =
            {{"IDemo",
              kDemoInterface,
              "IDemo Interface",
              TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE,
              {
                  {kCount,
                   "Count",
                   INVOKE_PROPERTYGET,
                   VT_I4,
                   {},
                   FUNCFLAG_FBINDABLE | FUNCFLAG_FREQUESTEDIT,
                   "property Count",
                   Bind<&Demo::GetCount>},
                  {kCount,
                   "Count",
                   INVOKE_PROPERTYPUT,
                   VT_EMPTY,
                   {kValueI4},
                   FUNCFLAG_FBINDABLE | FUNCFLAG_FREQUESTEDIT,
                   "property Count",
                   Bind<&Demo::PutCount>},
                  {kLabel,
                   "Label",
                   INVOKE_PROPERTYGET,
                   VT_BSTR,
                   {},
                   0,
                   "property Label",
                   Bind<&Demo::GetLabel>},
                  {kLabel,
                   "Label",
                   INVOKE_PROPERTYPUT,
                   VT_EMPTY,
                   {{"value", VT_BSTR}},
                   0,
                   "property Label",
                   Bind<&Demo::PutLabel>},
                  {kRatio,
                   "Ratio",
                   INVOKE_PROPERTYGET,
                   VT_R4,
                   {},
                   0,
                   "property Ratio",
                   Bind<&Demo::GetRatio>},
                  {kRatio,
                   "Ratio",
                   INVOKE_PROPERTYPUT,
                   VT_EMPTY,
                   {{"value", VT_R4}},
                   0,
                   "property Ratio",
                   Bind<&Demo::PutRatio>},
                  {kColor,
                   "Color",
                   INVOKE_PROPERTYGET,
                   VT_I4,
                   {},
                   0,
                   "property Color",
                   Bind<&Demo::GetColor>,
                   "DEMO_COLOR"},
                  {kColor,
                   "Color",
                   INVOKE_PROPERTYPUT,
                   VT_EMPTY,
                   {{"value", VT_I4, PARAMFLAG_FIN, "DEMO_COLOR"}},
                   0,
                   "property Color",
                   Bind<&Demo::PutColor>},
                  {kSubtract,
                   "Subtract",
                   INVOKE_FUNC,
                   VT_I4,
                   {{"a", VT_I4}, {"b", VT_I4}},
                   0,
                   "method Subtract",
                   Bind<&Demo::Subtract>,
                   "",
                   "difference"},
                  {kAppend,
                   "Append",
                   INVOKE_FUNC,
                   VT_EMPTY,
                   {{"data", VT_BYREF | VT_VARIANT, PARAMFLAG_FIN | PARAMFLAG_FOUT},
                    {"count", VT_I4},
                    {"value", VT_I4},
                    {"appended", VT_BYREF | VT_I4, PARAMFLAG_FOUT}},
                   0,
                   "method Append",
                   Bind<&Demo::Append>},
                  {kFire,
                   "Fire",
                   INVOKE_FUNC,
                   VT_EMPTY,
                   {{"code", VT_I4}, {"text", VT_BSTR}},
                   0,
                   "method Fire",
                   Bind<&Demo::Fire>},
                  {kFail, "Fail", INVOKE_FUNC, VT_EMPTY, {}, 0, "method Fail", Bind<&Demo::Fail>},
                  {DISPID_ABOUTBOX,
                   "AboutBox",
                   INVOKE_FUNC,
                   VT_EMPTY,
                   {},
                   0,
                   "method AboutBox",
                   Bind<&Demo::About>},
              }},
             {"_IDemoEvents",
              kDemoEvents,
              "_IDemoEvents Interface",
              TYPEFLAG_FDISPATCHABLE,
              {{kHappened,
                "Happened",
                INVOKE_FUNC,
                VT_EMPTY,
                {{"code", VT_I4}, {"text", VT_BSTR}, {"data", VT_VARIANT}},
                0,
                "method Happened"}}}},
        .coclasses = {{"Demo",
                       kDemoClass,
                       "Demo Class",
                       TYPEFLAG_FCANCREATE | TYPEFLAG_FCONTROL,
                       {{kDemoInterface, IMPLTYPEFLAG_FDEFAULT},
                        {kDemoEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}}}},
    };
    return lib;
}

// Each edit and dropdown field binds a control id to a property DISPID with a display format; the
// group box has id -1 and binds no property.
const PageDesc kPage{
    kDemoPage,
    "Demo Settings",
    "Help File Name",
    "Your Help String",
    {200, 80},
    {
        {-1, TOLVA_CONTROL_GROUP, "Colour"},
        {301, TOLVA_CONTROL_DROPDOWN, "", kColor, FieldFormat::Selection, {"Red", "Green"}},
        {302, TOLVA_CONTROL_EDIT, "Count", kCount, FieldFormat::Integer},
        {303, TOLVA_CONTROL_EDIT, "Label", kLabel, FieldFormat::Text},
        {304, TOLVA_CONTROL_EDIT, "Ratio", kRatio, FieldFormat::OneDecimal},
    },
    {304, 302, 303, 301},
};

// This is the factory for the kDemoPage entry in kClasses.
HRESULT CreatePage(const IID& iid, void** object) {
    return CreatePropertyPage(kPage, iid, object);
}

// GetClassObjectFrom looks up the requested CLSID in this table to find its factory.
const ClassEntry kClasses[] = {{kDemoClass, &CreateAs<Demo>}, {kDemoPage, &CreatePage}};

// Register and unregister both build their list here, so they touch the same entries: the control
// class, the page class and the type library, all tied to this module's path.
std::vector<RegistryEntry> Entries() {
    // The module path is found from the address of a function in this module.
    const std::string module = ModulePathOf(reinterpret_cast<const void*>(&CreatePage));
    std::vector<RegistryEntry> all = ClassEntries({kDemoClass,
                                                   "TolvaDemo.Demo.1",
                                                   "TolvaDemo.Demo",
                                                   "Demo Class",
                                                   "Apartment",
                                                   {"Insertable"},
                                                   {"Programmable", "Control", "Insertable"},
                                                   {{"ToolboxBitmap32", "", "%MODULE%, 101"},
                                                    {"MiscStatus", "", "0"},
                                                    {"MiscStatus\\1", "", "132497"},
                                                    {"TypeLib", "", GuidToString(kDemoLibrary)},
                                                    {"Version", "", "1.0"}}},
                                                  module);
    std::vector<RegistryEntry> page = ClassEntries({kDemoPage,
                                                    "TolvaDemo.DemoPage.1",
                                                    "TolvaDemo.DemoPage",
                                                    "DemoPage Class",
                                                    "Apartment",
                                                    {},
                                                    {"Programmable"}},
                                                   module);
    all.insert(all.end(), page.begin(), page.end());
    std::vector<RegistryEntry> lib =
        TypeLibEntries(kDemoLibrary, 1, 0, "Demo 1.0 Type Library", 0, module);
    all.insert(all.end(), lib.begin(), lib.end());
    return all;
}

}  // namespace

extern "C" {

TOLVA_EXPORT HRESULT TolvaModule_GetClassObject(const CLSID* clsid, const IID* iid, void** object) {
    // Null pointers are rejected before they are dereferenced; everything else is delegated to the
    // class table.
    if (clsid == nullptr || iid == nullptr)
        return E_INVALIDARG;
    return GetClassObjectFrom(kClasses, *clsid, *iid, object);
}

TOLVA_EXPORT HRESULT TolvaModule_GetTypeLib(const GUID* libid, ITolvaTypeLib** lib) {
    // Only this module's library id is served; a null or different id gets
    // TYPE_E_LIBNOTREGISTERED.
    if (libid == nullptr || !(*libid == kDemoLibrary))
        return TYPE_E_LIBNOTREGISTERED;
    return CreateTypeLib(Library(), lib);
}

TOLVA_EXPORT HRESULT TolvaModule_RegisterServer() {
    // Any exception thrown while building or writing the entries is turned into E_OUTOFMEMORY, so
    // none crosses the C boundary.
    try {
        return WriteRegistryEntries(Entries());
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

TOLVA_EXPORT HRESULT TolvaModule_UnregisterServer() {
    try {
        return RemoveRegistryEntries(Entries());
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// This reports the current number of Demo objects, so a caller can check that every created
// instance was released.
TOLVA_EXPORT int TolvaDemo_LiveObjects() {
    return Demo::g_live.load();
}
}
