/*
 * Implements the automation control that wraps one session. Property accessors read and write a
 * settings copy under state_lock_, and they ask property-notify sinks before a change and tell
 * them after it. Initialize hands a snapshot of those settings to Tolva_Initialize. The session
 * handle is an atomic that is always taken with exchange, so Initialize, Destroy and the
 * destructor never destroy the same handle twice. Session events reach EventCallback, which finds
 * the control by its LiveControls identifier and fires TolvaEvent to sinks. Dispatch handlers
 * unpack CallArgs into the typed methods, and persistence writes the extent followed by the
 * properties.
 */
#include "activex/wrapper/control.h"

#include <tolva/configuration.h>
#include <tolva/platform/persist.h>
#include <tolva/platform/ui_model.h>
#include <tolva/platform/variant.h>

#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "activex/wrapper/data_items.h"
#include "activex/wrapper/library.h"
#include "activex/wrapper/properties.h"

using namespace Tolva::Platform;
using Tolva::Wrapper::FindProperty;
using Tolva::Wrapper::Kind;
using Tolva::Wrapper::Property;

namespace {

// The controls a session callback may reach, by identifier. The session is
// given an identifier, never the control's address: a callback that comes
// after the control began to go away finds nothing, and one that finds the
// control holds a reference for the time of the event.
class LiveControls {
  public:
    // The counter only grows, so an identifier freed by Remove is never handed to a later control.
    // A late callback carrying an old identifier therefore finds nothing, even after new controls
    // have been added.
    static long Add(CTolvaWrapper* control) {
        Table& t = Instance();
        std::lock_guard<std::mutex> hold(t.lock);
        const long id = t.next++;
        t.controls.emplace(id, control);
        return id;
    }
    static void Remove(long id) {
        Table& t = Instance();
        std::lock_guard<std::mutex> hold(t.lock);
        t.controls.erase(id);
    }
    // The lookup and TryAddRef happen under the same lock as Remove, so a destructor's Remove
    // cannot slip in between finding the entry and taking the reference. An entry whose TryAddRef
    // fails is treated as absent. Attach wraps the pointer that TryAddRef already counted and adds
    // no second reference.
    static ComPtr<CTolvaWrapper> Acquire(long id) {
        Table& t = Instance();
        std::lock_guard<std::mutex> hold(t.lock);
        const auto it = t.controls.find(id);
        if (it == t.controls.end() || !it->second->TryAddRef())
            return nullptr;
        return ComPtr<CTolvaWrapper>::Attach(it->second);
    }

  private:
    struct Table {
        std::mutex lock;
        long next = 1;                                      // under lock
        std::unordered_map<long, CTolvaWrapper*> controls;  // under lock
    };
    // The table is allocated once and deliberately leaked, so no static destructor runs at unload
    // while a driver thread may still call Acquire.
    static Table& Instance() {
        // Never destroyed: a driver thread may still deliver while the process unloads.
        static Table* table = new Table;
        return *table;
    }
};

// The callback installed in every session the controls create.
long EventCallback(long identifier, long session, unsigned long event, EventData* data, void*) {
    // The identifier is the id_ that InitializeSession installed with the callback. The acquired
    // reference keeps the control alive until RaiseEvent returns. The callback returns 1 on every
    // path, including when the control is gone or when raising the event threw.
    try {
        if (const ComPtr<CTolvaWrapper> control = LiveControls::Acquire(identifier))
            control->RaiseEvent(session, event, data);
    } catch (...) {
        // Nothing may unwind into the session's delivery.
    }
    return 1;
}

// Detach moves ownership of the value into the result slot, so the local Variant frees nothing the
// caller now holds.
HRESULT SetResult(CallArgs& args, Variant value) {
    *args.Result() = value.Detach();
    return S_OK;
}

// One inch is 2540 hundredths of a millimetre, so 2 x 2540 = 5080 wide and 1 x 2540 = 2540 high.
const TOLVA_SIZE kDefaultExtent{5080, 2540};  // 2 x 1 inches in 0.01 mm

// The name is read on first use and kept for the life of the process, so Draw never sees a later
// change to the configuration.
const std::string& CompanyName() {
    static const std::string company = CConfiguration::Instance().CompanyName();
    return company;
}

}  // namespace

// Members are built in declaration order, so id_ is registered in LiveControls before the
// connection points exist. events_ serves sinks of the TolvaEvent interface and notify_ serves
// IPropertyNotifySink. Settings and extent start from the same defaults that InitNew restores.
CTolvaWrapper::CTolvaWrapper()
    : id_(LiveControls::Add(this)),
      events_(Identity(), this, DIID__ITolvaWrapperEvents, true),
      notify_(Identity(), this, IPropertyNotifySink::iid, false),
      settings_(Tolva::Wrapper::DefaultSettings()),
      extent_(kDefaultExtent) {}

// Remove comes first, so no callback can acquire this control while the session is torn down.
// Taking the handle with exchange(0) means a concurrent Destroy finds 0 and does not destroy it
// again.
CTolvaWrapper::~CTolvaWrapper() {
    LiveControls::Remove(id_);
    if (const long session = session_.exchange(0))
        Tolva_Destroy(session);
    events_.UnadviseAll();
    notify_.UnadviseAll();
}

// Reads the atomic handle, so any thread may call it. It returns the session handle, not id_.
long CTolvaWrapper::GetID() const {
    return session_.load();
}

// Dispatch is described by the first interface listed in the wrapper library.
DispatchInfo CTolvaWrapper::DispatchDescription() {
    const TypeLibDesc& lib = Tolva::Wrapper::WrapperLibrary();
    return {&lib, &lib.interfaces[0]};
}

// ---- Properties ----

template <typename Store>
HRESULT CTolvaWrapper::Change(DISPID id, Store store) {
    // A sink that refuses the edit, or a store that rejects the value, yields S_FALSE and leaves
    // both dirty_ and the sinks untouched. The lock is released before Changed is called, so sinks
    // that call back into a getter do not deadlock on the leaf state_lock_.
    if (!notify_.RequestEdit(id))
        return S_FALSE;
    {
        std::lock_guard<std::mutex> hold(state_lock_);
        if (!store(settings_))
            return S_FALSE;
        dirty_ = true;
    }
    notify_.Changed(id);
    return S_OK;
}

// A property with a second field reads from that second field. PutInteger writes the same value to
// both fields, so the two agree after any put.
HRESULT CTolvaWrapper::GetInteger(DISPID id, int32_t* value) {
    const Property* p = FindProperty(id);
    if (value == nullptr)
        return E_POINTER;
    std::lock_guard<std::mutex> hold(state_lock_);
    *value = settings_.*(p->also ? p->also : p->field);
    return S_OK;
}

// Accepts is checked before either field is written, so a refused value changes neither field and
// Change returns S_FALSE.
HRESULT CTolvaWrapper::PutInteger(DISPID id, int32_t value) {
    const Property* p = FindProperty(id);
    return Change(id, [&](TolvaSettings& s) {
        if (!Tolva::Wrapper::Accepts(*p, value))
            return false;
        s.*(p->field) = value;
        if (p->also)
            s.*(p->also) = value;
        return true;
    });
}

HRESULT CTolvaWrapper::GetReal(DISPID id, float* value) {
    const Property* p = FindProperty(id);
    if (value == nullptr)
        return E_POINTER;
    std::lock_guard<std::mutex> hold(state_lock_);
    *value = settings_.*(p->real);
    return S_OK;
}

// Every float is stored without a range check. The result is S_OK unless a sink refuses the edit.
HRESULT CTolvaWrapper::PutReal(DISPID id, float value) {
    const Property* p = FindProperty(id);
    return Change(id, [&](TolvaSettings& s) {
        s.*(p->real) = value;
        return true;
    });
}

// The text field is a 20-char buffer that is not null-terminated when full, so strnlen caps the
// length at the buffer size. For example, a full field yields 20 characters. The copy is made
// under the lock and converted to a BSTR after the lock is released.
HRESULT CTolvaWrapper::GetText(DISPID id, BSTR* value) {
    const Property* p = FindProperty(id);
    if (value == nullptr)
        return E_POINTER;
    return Guarded([&] {
        std::string text;
        {
            std::lock_guard<std::mutex> hold(state_lock_);
            const char(&field)[20] = settings_.*(p->text);
            text.assign(field, strnlen(field, sizeof field));
        }
        *value = Bstr::FromCodePage(text).Detach();
        return S_OK;
    });
}

HRESULT CTolvaWrapper::PutText(DISPID id, BSTR value) {
    const Property* p = FindProperty(id);
    return Guarded([&] {
        // A null string is the empty text; a text longer than the field is
        // refused rather than cut into another address.
        const std::string text = BstrToCodePage(value);
        // The conversion to the code page happens before Change is called, so it runs before the
        // sinks are asked and without holding state_lock_.
        return Change(id, [&](TolvaSettings& s) {
            if (text.size() > Tolva::Wrapper::kTextFieldChars)
                return false;
            char(&field)[20] = s.*(p->text);
            // Zero-filling first means a shorter text leaves no tail of the old one. For example,
            // writing abc over abcdef leaves only abc followed by zeros.
            std::memset(field, 0, sizeof field);
            std::memcpy(field, text.data(), text.size());
            return true;
        });
    });
}

// Each use defines a get and put pair that forwards to GetInteger or PutInteger with the matching
// DISPID_TW_ identifier, which selects the property's field.
#define TOLVA_INTEGER_PROPERTY(Name, Type)           \
    HRESULT CTolvaWrapper::get_##Name(Type* value) { \
        return GetInteger(DISPID_TW_##Name, value);  \
    }                                                \
    HRESULT CTolvaWrapper::put_##Name(Type value) {  \
        return PutInteger(DISPID_TW_##Name, value);  \
    }
TOLVA_INTEGER_PROPERTY(lCOMM_Mode, COMMMODE)
TOLVA_INTEGER_PROPERTY(lLogEnable, int32_t)
TOLVA_INTEGER_PROPERTY(T3, int32_t)
TOLVA_INTEGER_PROPERTY(T4, int32_t)
TOLVA_INTEGER_PROPERTY(T5, int32_t)
TOLVA_INTEGER_PROPERTY(T6, int32_t)
TOLVA_INTEGER_PROPERTY(T7, int32_t)
TOLVA_INTEGER_PROPERTY(T8, int32_t)
TOLVA_INTEGER_PROPERTY(SECS_Connect_Mode, SECS_COMM_MODE)
TOLVA_INTEGER_PROPERTY(nLocalPort, int32_t)
TOLVA_INTEGER_PROPERTY(nRemotePort, int32_t)
TOLVA_INTEGER_PROPERTY(lDeviceID, int32_t)
TOLVA_INTEGER_PROPERTY(lLinkTestPeriod, int32_t)
TOLVA_INTEGER_PROPERTY(lCOMPort, int32_t)
TOLVA_INTEGER_PROPERTY(lBaudRate, int32_t)
TOLVA_INTEGER_PROPERTY(HSMS_Connect_Mode, HSMS_COMM_MODE)
TOLVA_INTEGER_PROPERTY(RTY, int32_t)
TOLVA_INTEGER_PROPERTY(lFlowControlEnable, int32_t)
#undef TOLVA_INTEGER_PROPERTY

HRESULT CTolvaWrapper::get_T1(float* value) {
    return GetReal(DISPID_TW_T1, value);
}
HRESULT CTolvaWrapper::put_T1(float value) {
    return PutReal(DISPID_TW_T1, value);
}
HRESULT CTolvaWrapper::get_T2(float* value) {
    return GetReal(DISPID_TW_T2, value);
}
HRESULT CTolvaWrapper::put_T2(float value) {
    return PutReal(DISPID_TW_T2, value);
}
HRESULT CTolvaWrapper::get_szLocalIP(BSTR* value) {
    return GetText(DISPID_TW_szLocalIP, value);
}
HRESULT CTolvaWrapper::put_szLocalIP(BSTR value) {
    return PutText(DISPID_TW_szLocalIP, value);
}
HRESULT CTolvaWrapper::get_szRemoteIP(BSTR* value) {
    return GetText(DISPID_TW_szRemoteIP, value);
}
HRESULT CTolvaWrapper::put_szRemoteIP(BSTR value) {
    return PutText(DISPID_TW_szRemoteIP, value);
}

// Without a session the value stays 0: the session layer leaves it unwritten.
HRESULT CTolvaWrapper::get_SystemBytes(int32_t* value) {
    if (value == nullptr)
        return E_POINTER;
    unsigned long bytes = 0;
    // The count is read into an unsigned long and passed through uint32_t before the signed store,
    // so counts above INT32_MAX keep their bit pattern. For example, 0xFFFFFFFF reads back as -1.
    Tolva_GetSystemBtyes(session_.load(), &bytes);
    *value = static_cast<int32_t>(static_cast<uint32_t>(bytes));
    return S_OK;
}

// The signed value is reinterpreted as unsigned, so -1 is sent as 0xFFFFFFFF. It goes to the
// current handle, which is 0 without a session, and S_OK is returned in every case.
HRESULT CTolvaWrapper::put_SystemBytes(int32_t value) {
    Tolva_SetSystemBtyes(session_.load(), static_cast<uint32_t>(value));
    return S_OK;
}

// ---- Session ----

HRESULT CTolvaWrapper::InitializeSession(int32_t* error_code) {
    // Any earlier session is destroyed first, so re-initializing always builds a fresh session
    // from the current settings.
    if (const long old = session_.exchange(0))
        Tolva_Destroy(old);
    // The settings are copied under the lock and the session is created from the copy, so no lock
    // is held during Tolva_Initialize and a concurrent put cannot change the settings mid-call.
    TolvaSettings settings;
    {
        std::lock_guard<std::mutex> hold(state_lock_);
        settings = settings_;
    }
    long session = 0;
    long code = 0;
    const long made = Tolva_Initialize(&settings, 0, &session, &code);
    *error_code = static_cast<int32_t>(code);
    // When creation fails, the reported code still reaches error_code, and the result is S_FALSE
    // rather than a failing HRESULT.
    if (made == 0) {
        // The session layer still hands out a session without a driver; it
        // is destroyed at once, as the next Initialize would do anyway.
        if (session != 0)
            Tolva_Destroy(session);
        return S_FALSE;
    }
    // The callback is installed before the handle is published, and it carries id_ instead of
    // this, so every event is routed through LiveControls.
    Tolva_InstallActiveXCallback(session, id_, &EventCallback);
    // Two Initialize calls at once leave one session, never an unreachable one.
    if (const long other = session_.exchange(session))
        Tolva_Destroy(other);
    return S_OK;
}

std::optional<int32_t> CTolvaWrapper::StartSession() {
    const long session = session_.load();
    if (session == 0)
        return std::nullopt;
    return Tolva_Start(session) != 0 ? 1 : 0;
}

std::optional<int32_t> CTolvaWrapper::StopSession() {
    const long session = session_.load();
    if (session == 0)
        return std::nullopt;
    return Tolva_Stop(session) != 0 ? 1 : 0;
}

// Clearing the handle before destroying it means a second Destroy, or the destructor, finds 0. It
// then returns nullopt instead of destroying the session again.
std::optional<int32_t> CTolvaWrapper::DestroySession() {
    const long session = session_.exchange(0);
    if (session == 0)
        return std::nullopt;
    return Tolva_Destroy(session) != 0 ? 1 : 0;
}

HRESULT CTolvaWrapper::Initialize(int32_t* pErrorCode) {
    if (pErrorCode == nullptr)
        return E_POINTER;
    return Guarded([&] { return InitializeSession(pErrorCode); });
}

// Without a session *lRC keeps whatever the caller passed, and the result is still S_OK. Stop and
// Destroy behave the same way.
HRESULT CTolvaWrapper::Start(int32_t* lRC) {
    if (lRC == nullptr)
        return E_POINTER;
    if (const auto rc = StartSession())
        *lRC = *rc;
    return S_OK;
}

HRESULT CTolvaWrapper::Stop(int32_t* lRC) {
    if (lRC == nullptr)
        return E_POINTER;
    if (const auto rc = StopSession())
        *lRC = *rc;
    return S_OK;
}

HRESULT CTolvaWrapper::Destroy(int32_t* lRC) {
    if (lRC == nullptr)
        return E_POINTER;
    if (const auto rc = DestroySession())
        *lRC = *rc;
    return S_OK;
}

HRESULT CTolvaWrapper::SendSECSIIMessage(int32_t S, int32_t F, int32_t W_Bit,
                                         int32_t* ulSystemBytes, VARIANT RawData) {
    return Guarded([&] {
        // The body: the bytes of a one-dimensional byte array, or of whatever
        // converts to one; anything else sends the header alone.
        Variant body;
        // VT_EMPTY and VT_NULL skip the conversion and leave the body empty. A failed conversion
        // clears the body. In both cases the message goes out with a null body pointer and length
        // 0.
        if (RawData.vt != VT_EMPTY && RawData.vt != VT_NULL &&
            FAILED(TolvaPlatform_VariantChangeType(&body, &RawData, 0, VT_ARRAY | VT_UI1)))
            body.Clear();
        const VectorView bytes(body);
        // An array with no elements is also sent as a null pointer with length 0.
        const bool any = bytes && bytes.Count() > 0;
        // The system bytes travel in both directions. The caller's value goes in, or 0 when no
        // pointer is given, and whatever the session writes comes back through uint32_t, so the
        // bit pattern survives.
        unsigned long system_bytes =
            ulSystemBytes != nullptr ? static_cast<uint32_t>(*ulSystemBytes) : 0;
        Tolva_SendSECSIIMessage(session_.load(), S, F, W_Bit, &system_bytes,
                                any ? static_cast<unsigned char*>(bytes.MutableData()) : nullptr,
                                any ? bytes.Count() : 0);
        if (ulSystemBytes != nullptr)
            *ulSystemBytes = static_cast<int32_t>(static_cast<uint32_t>(system_bytes));
        return S_OK;
    });
}

// ---- Data items ----

HRESULT CTolvaWrapper::DataItemInSkip(VARIANT* pRawData, int32_t lCurOffset, int32_t lSkipItems,
                                      int32_t* lNewOffset) {
    if (pRawData == nullptr || lNewOffset == nullptr)
        return E_POINTER;
    *lNewOffset = Tolva::Wrapper::DataItemInSkip(*pRawData, lCurOffset, lSkipItems);
    return S_OK;
}

HRESULT CTolvaWrapper::DataItemIn(VARIANT* pRawData, int32_t lCurOffset, int32_t lType,
                                  int32_t* pLen, VARIANT* pData, int32_t* lNewOffset) {
    if (pRawData == nullptr || pLen == nullptr || pData == nullptr || lNewOffset == nullptr)
        return E_POINTER;
    return Guarded([&] {
        *lNewOffset = Tolva::Wrapper::DataItemIn(*pRawData, lCurOffset, lType, pLen, pData);
        return S_OK;
    });
}

HRESULT CTolvaWrapper::DataItemOut(VARIANT* pRawData, int32_t lLen, int32_t lType, VARIANT* pData,
                                   int32_t* lOffset) {
    // The offset is zeroed before the helper runs, so it holds 0 even when the helper fails or
    // throws.
    if (pRawData == nullptr || pData == nullptr || lOffset == nullptr)
        return E_POINTER;
    *lOffset = 0;
    return Guarded(
        [&] { return Tolva::Wrapper::DataItemOut(pRawData, lLen, lType, *pData, lOffset); });
}

HRESULT CTolvaWrapper::GetDataItemType(VARIANT* pRawData, int32_t lCurOffset, int32_t* lItemType) {
    if (pRawData == nullptr || lItemType == nullptr)
        return E_POINTER;
    *lItemType = Tolva::Wrapper::GetDataItemType(*pRawData, lCurOffset);
    return S_OK;
}

// ---- About box ----

HRESULT CTolvaWrapper::AboutBox() {
    // The site is copied under the lock and the dialog is shown after the lock is released,
    // because state_lock_ must never be held while calling out. The copied ComPtr keeps the site
    // alive even if SetSite replaces it meanwhile.
    ComPtr<ITolvaSite> site;
    {
        std::lock_guard<std::mutex> hold(state_lock_);
        site = site_;
    }
    return Guarded([&] {
        ShowDialogOn(site.get(), Tolva::Wrapper::AboutDialog(), nullptr);
        return S_OK;
    });
}

// ---- Events ----

void CTolvaWrapper::RaiseEvent(long session, unsigned long event, const EventData* data) {
    // These defaults describe an event without data: an empty byte vector, an empty int vector, an
    // empty string and zeros.
    Variant raw = Variant::Vector(VT_UI1, 0);
    Variant head = Variant::Vector(VT_I4, 0);
    Variant text = Variant::String(u"");
    int32_t stream = 0, function = 0, wbit = 0, system_bytes = 0;
    if (data != nullptr) {
        stream = static_cast<int32_t>(data->Stream);
        function = static_cast<int32_t>(data->Function);
        wbit = data->WBit;
        system_bytes = static_cast<int32_t>(data->SystemBytes);
        // The body is copied only when its pointer is non-null and its length is positive.
        // Otherwise the empty vector stays.
        if (data->Body != nullptr && data->BodyLength > 0)
            raw = Variant::VectorOf<uint8_t>(VT_UI1, std::span(data->Body, data->BodyLength));
        // The header always has ten elements, so a record without a header yields ten zeros.
        int32_t header[10] = {};
        if (data->Header != nullptr) {
            for (int i = 0; i < 10; ++i)
                header[i] = data->Header[i];
        }
        head = Variant::VectorOf<int32_t>(VT_I4, header);
        // A record without text gives a null string.
        text = data->Text != nullptr ? Variant::CodePageString(data->Text)
                                     : Variant::TakeBstr(nullptr);
    }
    // Sinks receive the arguments in this order: session, event, stream, function, W-bit, system
    // bytes, body, header, text. The session is passed as a 64-bit integer.
    Variant args[] = {Variant::I8(session), Variant::I4(static_cast<int32_t>(event)),
                      Variant::I4(stream),  Variant::I4(function),
                      Variant::I4(wbit),    Variant::I4(system_bytes),
                      std::move(raw),       std::move(head),
                      std::move(text)};
    // borrowed is filled from args and is not cleared here, so args must stay alive until
    // FireEvent returns.
    VARIANT borrowed[std::size(args)];
    for (size_t i = 0; i < std::size(args); ++i)
        borrowed[i] = args[i];
    events_.FireEvent(DISPID_TW_TolvaEvent, borrowed);
}

// ---- IConnectionPointContainer ----

HRESULT CTolvaWrapper::EnumConnectionPoints(IUnknown** enumerator) {
    // Enumeration is not offered. The out pointer is still nulled, so a caller never reads an
    // unset value.
    if (enumerator != nullptr)
        *enumerator = nullptr;
    return E_NOTIMPL;
}

// Only two points can be found: events_ for TolvaEvent and notify_ for property notifications.
HRESULT CTolvaWrapper::FindConnectionPoint(const IID& riid, IConnectionPoint** point) {
    return FindConnectionPointAmong({&events_, &notify_}, riid, point);
}

// ---- ITolvaPersistStream ----

HRESULT CTolvaWrapper::GetClassID(CLSID* clsid) {
    if (clsid == nullptr)
        return E_POINTER;
    *clsid = CLSID_TolvaWrapper;
    return S_OK;
}

HRESULT CTolvaWrapper::IsDirty() {
    std::lock_guard<std::mutex> hold(state_lock_);
    return dirty_ ? S_OK : S_FALSE;
}

// The layout is the extent's cx and cy as 32-bit values, then the properties in kPersistedOrder,
// matching Save. A stream too short for the extent fails with STG_E_READFAULT before anything
// changes.
HRESULT CTolvaWrapper::Load(const VARIANT* bytes) {
    if (bytes == nullptr)
        return E_POINTER;
    return Guarded([&] {
        std::vector<uint8_t> data;
        HRESULT hr = VariantBytes(*bytes, &data);
        if (FAILED(hr))
            return hr;
        PropertyReader in(data);
        uint32_t cx = 0, cy = 0;
        if (!in.U32(&cx) || !in.U32(&cy))
            return STG_E_READFAULT;
        {
            std::lock_guard<std::mutex> hold(state_lock_);
            extent_ = {static_cast<int32_t>(cx), static_cast<int32_t>(cy)};
        }
        // By this point the extent is already stored, and dirty_ is cleared whatever result
        // LoadProperties returns.
        hr = LoadProperties(this, Tolva::Wrapper::kPersistedOrder, in);
        std::lock_guard<std::mutex> hold(state_lock_);
        dirty_ = false;
        return hr;
    });
}

// The write order must match Load: cx, cy, then the properties in kPersistedOrder. dirty_ is
// cleared only when the bytes reached the variant and clear_dirty is nonzero.
HRESULT CTolvaWrapper::Save(VARIANT* bytes, int32_t clear_dirty) {
    if (bytes == nullptr)
        return E_POINTER;
    return Guarded([&] {
        PropertyWriter out;
        TOLVA_SIZE extent;
        {
            std::lock_guard<std::mutex> hold(state_lock_);
            extent = extent_;
        }
        out.U32(static_cast<uint32_t>(extent.cx));
        out.U32(static_cast<uint32_t>(extent.cy));
        HRESULT hr = SaveProperties(this, Tolva::Wrapper::kPersistedOrder, out);
        if (FAILED(hr))
            return hr;
        hr = BytesToVariant(out.Bytes(), bytes);
        if (SUCCEEDED(hr) && clear_dirty) {
            std::lock_guard<std::mutex> hold(state_lock_);
            dirty_ = false;
        }
        return hr;
    });
}

// Restores the constructor's settings and extent. The session and the site are left as they are.
HRESULT CTolvaWrapper::InitNew() {
    std::lock_guard<std::mutex> hold(state_lock_);
    settings_ = Tolva::Wrapper::DefaultSettings();
    extent_ = kDefaultExtent;
    dirty_ = false;
    return S_OK;
}

// ---- ITolvaControl ----

HRESULT CTolvaWrapper::SetSite(ITolvaSite* site) {
    std::lock_guard<std::mutex> hold(state_lock_);
    site_ = ComPtr<ITolvaSite>(site);
    return S_OK;
}

HRESULT CTolvaWrapper::GetExtent(TOLVA_SIZE* size) {
    if (size == nullptr)
        return E_POINTER;
    std::lock_guard<std::mutex> hold(state_lock_);
    *size = extent_;
    return S_OK;
}

// Any size is accepted and marks the control dirty, so the next Save writes the new extent.
HRESULT CTolvaWrapper::SetExtent(const TOLVA_SIZE* size) {
    if (size == nullptr)
        return E_POINTER;
    std::lock_guard<std::mutex> hold(state_lock_);
    extent_ = *size;
    dirty_ = true;
    return S_OK;
}

// Design time: a box with three centred lines around its middle.
HRESULT CTolvaWrapper::Draw(ITolvaDrawSurface* surface, const TOLVA_RECT* bounds) {
    if (surface == nullptr || bounds == nullptr)
        return E_POINTER;
    return Guarded([&] {
        surface->Rectangle(bounds);
        // The midpoint is summed in 64 bits so that left + right cannot overflow. For example,
        // 2,000,000,000 + 2,000,000,000 exceeds INT32_MAX, but halved it fits again.
        const int32_t x = static_cast<int32_t>((int64_t{bounds->left} + bounds->right) / 2);
        const int32_t y = static_cast<int32_t>((int64_t{bounds->top} + bounds->bottom) / 2);
        constexpr uint32_t kAlign = TOLVA_ALIGN_CENTER | TOLVA_ALIGN_BASELINE;
        surface->Text(x, y - 20, kAlign, "Tolvalink");
        surface->Text(x, y, kAlign, "Ver.2.3.5A");
        surface->Text(x, y + 20, kAlign, CompanyName().c_str());
        return S_OK;
    });
}

// *count is always 2, even when capacity is smaller or pages is null. A caller can therefore pass
// capacity 0 to learn the count, then call again with room for both.
HRESULT CTolvaWrapper::GetPages(uint32_t* count, CLSID* pages, uint32_t capacity) {
    if (count == nullptr)
        return E_POINTER;
    const CLSID all[] = {CLSID_SECSSettingsPage, CLSID_HSMSSettingsPage};
    *count = 2;
    for (uint32_t i = 0; i < 2 && i < capacity && pages != nullptr; ++i)
        pages[i] = all[i];
    return S_OK;
}

// Properties not listed below, such as T3, lDeviceID, lLogEnable or SystemBytes, get a zero CLSID
// and S_FALSE.
HRESULT CTolvaWrapper::MapPropertyToPage(DISPID property, CLSID* page) {
    if (page == nullptr)
        return E_POINTER;
    switch (property) {
        case DISPID_TW_T1:
        case DISPID_TW_T2:
        case DISPID_TW_T4:
        case DISPID_TW_SECS_Connect_Mode:
        case DISPID_TW_lCOMPort:
        case DISPID_TW_lBaudRate:
        case DISPID_TW_RTY:
            *page = CLSID_SECSSettingsPage;
            return S_OK;
        case DISPID_TW_T5:
        case DISPID_TW_T6:
        case DISPID_TW_T7:
        case DISPID_TW_T8:
        case DISPID_TW_szLocalIP:
        case DISPID_TW_nLocalPort:
        case DISPID_TW_szRemoteIP:
        case DISPID_TW_nRemotePort:
        case DISPID_TW_lLinkTestPeriod:
        case DISPID_TW_HSMS_Connect_Mode:
            *page = CLSID_HSMSSettingsPage;
            return S_OK;
        default:
            *page = CLSID{};
            return S_FALSE;
    }
}

// ---- ITolvaProvideClassInfo ----

HRESULT CTolvaWrapper::GetClassInfo(ITolvaTypeInfo** info) {
    return CreateTypeInfo(Tolva::Wrapper::WrapperLibrary(), CLSID_TolvaWrapper, info);
}

HRESULT CTolvaWrapper::GetGUID(uint32_t kind, GUID* guid) {
    if (guid == nullptr)
        return E_POINTER;
    // Only the default source interface is answered; every other kind is E_INVALIDARG.
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID)
        return E_INVALIDARG;
    *guid = DIID__ITolvaWrapperEvents;
    return S_OK;
}

// ---- Dispatch handlers ----

HRESULT CTolvaWrapper::DispatchGet(DISPID id, CallArgs& args) {
    // The property's kind picks the typed getter. The integer, real and system-bytes getters fail
    // only on a null pointer, which cannot happen here, so their results are ignored. A text
    // failure is passed on.
    switch (FindProperty(id)->kind) {
        case Kind::Integer: {
            int32_t v = 0;
            GetInteger(id, &v);
            return SetResult(args, Variant::I4(v));
        }
        case Kind::Real: {
            float v = 0;
            GetReal(id, &v);
            return SetResult(args, Variant::R4(v));
        }
        case Kind::Text: {
            BSTR v = nullptr;
            const HRESULT hr = GetText(id, &v);
            if (FAILED(hr))
                return hr;
            return SetResult(args, Variant::TakeBstr(v));
        }
        case Kind::SystemBytes: {
            int32_t v = 0;
            get_SystemBytes(&v);
            return SetResult(args, Variant::I4(v));
        }
    }
    // This is reached only for a kind outside the four handled above.
    return E_UNEXPECTED;
}

HRESULT CTolvaWrapper::DispatchPut(DISPID id, CallArgs& args) {
    // Each kind reads argument 0 in its own type before storing it.
    switch (FindProperty(id)->kind) {
        case Kind::Integer:
            return PutInteger(id, args.I4(0));
        case Kind::Real:
            return PutReal(id, args.R4(0));
        case Kind::Text:
            return PutText(id, args.Bstr(0));
        case Kind::SystemBytes:
            return put_SystemBytes(args.I4(0));
    }
    return E_UNEXPECTED;
}

HRESULT CTolvaWrapper::DispatchSend(CallArgs& args) {
    // Argument 3 is taken by reference, so the system bytes written by the session reach the
    // caller.
    return SendSECSIIMessage(args.I4(0), args.I4(1), args.I4(2), args.Ref<int32_t>(3),
                             args.Value(4));
}

HRESULT CTolvaWrapper::DispatchInitialize(CallArgs& args) {
    int32_t code = 0;
    const HRESULT hr = Initialize(&code);
    if (FAILED(hr))
        return hr;
    // The session's error code becomes the result even when Initialize returned S_FALSE. Only a
    // failing HRESULT skips it.
    SetResult(args, Variant::I4(code));
    return hr;
}

// Without a session the result stays empty, as the caller's lRC stays unwritten.
HRESULT CTolvaWrapper::DispatchStart(CallArgs& args) {
    if (const auto rc = StartSession())
        SetResult(args, Variant::I4(*rc));
    return S_OK;
}

HRESULT CTolvaWrapper::DispatchStop(CallArgs& args) {
    if (const auto rc = StopSession())
        SetResult(args, Variant::I4(*rc));
    return S_OK;
}

HRESULT CTolvaWrapper::DispatchDestroy(CallArgs& args) {
    if (const auto rc = DestroySession())
        SetResult(args, Variant::I4(*rc));
    return S_OK;
}

HRESULT CTolvaWrapper::DispatchItemInSkip(CallArgs& args) {
    int32_t offset = 0;
    // The helper's HRESULT is ignored. The result is the offset it wrote, or 0 if it refused the
    // call.
    DataItemInSkip(args.VariantRef(0), args.I4(1), args.I4(2), &offset);
    return SetResult(args, Variant::I4(offset));
}

HRESULT CTolvaWrapper::DispatchItemIn(CallArgs& args) {
    int32_t offset = 0;
    const HRESULT hr = DataItemIn(args.VariantRef(0), args.I4(1), args.I4(2), args.Ref<int32_t>(3),
                                  args.VariantRef(4), &offset);
    if (FAILED(hr))
        return hr;
    return SetResult(args, Variant::I4(offset));
}

HRESULT CTolvaWrapper::DispatchItemOut(CallArgs& args) {
    int32_t appended = 0;
    // The result is the offset DataItemOut reports, which it presets to 0.
    const HRESULT hr =
        DataItemOut(args.VariantRef(0), args.I4(1), args.I4(2), args.VariantRef(3), &appended);
    if (FAILED(hr))
        return hr;
    return SetResult(args, Variant::I4(appended));
}

HRESULT CTolvaWrapper::DispatchItemType(CallArgs& args) {
    // Starting at UNKNOWN_TYPE means a refused call returns that value rather than an unset one.
    int32_t type = UNKNOWN_TYPE;
    GetDataItemType(args.VariantRef(0), args.I4(1), &type);
    return SetResult(args, Variant::I4(type));
}

HRESULT CTolvaWrapper::DispatchAboutBox(CallArgs&) {
    return AboutBox();
}
