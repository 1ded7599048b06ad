// Two TolvaWrapper controls, an equipment and a host, over loopback. They are
// made by ProgID from the class registry and set up by property name, as a
// script does; the equipment answers S1F1 W from inside its TolvaEvent.
#include <tolva/platform/dispatch.h>
#include <tolva/platform/registry.h>
#include <tolva/platform/socket.h>
#include <tolva/platform/variant.h>
#include <tolva/tolva_wrapper.h>

#include <cstdio>
#include <string>

using namespace Tolva::Platform;

namespace {

// The _ITolvaWrapperEvents sink: TolvaEvent(lID, lMsgID, S, F, W_Bit,
// ulSystemBytes, RawData, Head, pEventText), on the thread the session
// delivers on (here: main, inside its message loop).
class Events final : public Object<Events, IDispatch> {
  public:
    explicit Events(ITolvaWrapper* control) : control_(control) {}
    int connected = 0, replies = 0;

    HRESULT QueryMore(const IID& riid, void** object) {
        if (!(riid == DIID__ITolvaWrapperEvents))
            return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IDispatch*>(this);
        return S_OK;
    }
    HRESULT GetTypeInfoCount(uint32_t* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(uint32_t, uint32_t, ITolvaTypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const IID&, OLECHAR**, uint32_t, uint32_t, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT Invoke(DISPID id, const IID&, uint32_t, uint16_t, DISPPARAMS* params, VARIANT*,
                   EXCEPINFO*, uint32_t*) override {
        if (id != DISPID_TW_TolvaEvent || params->cArgs != 9)
            return S_OK;
        // rgvarg holds the last argument first: arg(k) is argument k in declaration order.
        auto arg = [params](int k) -> const VARIANT& { return params->rgvarg[8 - k]; };
        const int32_t event = arg(1).lVal, function = arg(3).lVal;
        if (event == TOLVA_EVENT_CONNECTED)
            ++connected;
        if (event == TOLVA_EVENT_RECV_MSG && function == 1) {
            // S1F2 <L[2] <A "ETCH01"> <A "2.3">>, built in a byte array.
            Variant body, none, model = Variant::CodePageString("ETCH01"),
                                revision = Variant::CodePageString("2.3");
            int32_t added = 0;
            control_->DataItemOut(&body, 2, LIST_TYPE, &none, &added);
            control_->DataItemOut(&body, 6, ASCII_TYPE, &model, &added);
            control_->DataItemOut(&body, 3, ASCII_TYPE, &revision, &added);
            int32_t systemBytes = arg(5).lVal;
            control_->SendSECSIIMessage(1, 2, 0, &systemBytes, body);
        } else if (event == TOLVA_EVENT_RECV_MSG && function == 2) {
            Variant raw(arg(6)), text;
            int32_t members = 0, length = 0, offset = 0;
            control_->DataItemIn(&raw, 0, LIST_TYPE, &members, &text, &offset);
            control_->DataItemIn(&raw, offset, ASCII_TYPE, &length, &text, &offset);
            std::printf("host: S1F2 from %s\n", BstrToCodePage(text.bstrVal).c_str());
            ++replies;
        }
        return S_OK;
    }

  private:
    ITolvaWrapper* control_;
};

HRESULT Put(IDispatch* control, const std::u16string& name, Variant value) {
    VARIANT args[1] = {value};
    Variant ignored;
    return InvokeByName(control, name, DISPATCH_PROPERTYPUT, args, &ignored);
}

ComPtr<ITolvaWrapper> Create(int32_t mode, uint16_t port) {
    ComPtr<ITolvaWrapper> control;
    TolvaPlatform_CreateInstanceByProgID(TOLVA_WRAPPER_PROGID, &ITolvaWrapper::iid,
                                         reinterpret_cast<void**>(control.Receive()));
    if (!control)
        return control;
    Put(control.get(), u"lCOMM_Mode", Variant::I4(HSMS_MODE));
    Put(control.get(), u"HSMS_Connect_Mode", Variant::I4(mode));
    Put(control.get(), u"szLocalIP", Variant::CodePageString("127.0.0.1"));
    Put(control.get(), u"szRemoteIP", Variant::CodePageString("127.0.0.1"));
    Put(control.get(), u"nLocalPort", Variant::I4(port));
    Put(control.get(), u"nRemotePort", Variant::I4(port));
    Put(control.get(), u"lLogEnable", Variant::I4(0));
    for (const char16_t* timer : {u"T3", u"T5", u"T6", u"T7", u"T8"})
        Put(control.get(), timer, Variant::I4(2));
    return control;
}

uint32_t Advise(ITolvaWrapper* control, Events* sink) {
    ComPtr<IConnectionPoint> point;
    uint32_t cookie = 0;
    ComPtr<IUnknown>(control).As<IConnectionPointContainer>()->FindConnectionPoint(
        DIID__ITolvaWrapperEvents, point.Receive());
    point->Advise(sink->Identity(), &cookie);
    return cookie;
}

template <typename Done>
bool PumpUntil(Done done) {
    for (int i = 0; i < 1000 && !done(); ++i)
        TolvaPlatform_PumpMessages(10);
    return done();
}

}  // namespace

int main(int argc, char** argv) {
    // argv[1]: the absolute path of libtolvaactivex.so; argv[2]: a class
    // registry file of this run (by default it is the user's own).
    if (argc < 3 || TolvaPlatform_SetClassRegistryPath(argv[2]) != S_OK ||
        TolvaPlatform_RegisterModule(argv[1]) != S_OK)
        return 1;
    auto probe = Socket::CreateTcp();  // a port nobody listens on
    probe->Bind("127.0.0.1", 0);
    const uint16_t port = probe->LocalPort();
    probe.reset();

    ComPtr<ITolvaWrapper> equipment = Create(HSMS_PASSIVE_MODE, port);
    ComPtr<ITolvaWrapper> host = Create(HSMS_ACTIVE_MODE, port);
    if (!equipment || !host)
        return 1;
    ComPtr<Events> equipmentEvents = MakeObject<Events>(equipment.get());
    ComPtr<Events> hostEvents = MakeObject<Events>(host.get());
    Advise(equipment.get(), equipmentEvents.get());
    Advise(host.get(), hostEvents.get());

    int32_t error = -1, started = 0;
    for (ITolvaWrapper* control : {equipment.get(), host.get()}) {
        if (control->Initialize(&error) != S_OK || error != 0 || control->Start(&started) != S_OK ||
            started != 1)
            return 1;
    }
    if (!PumpUntil([&] { return equipmentEvents->connected + hostEvents->connected == 2; }))
        return 1;

    int32_t systemBytes = 0;
    Variant empty;
    host->SendSECSIIMessage(1, 1, 1, &systemBytes, empty);
    if (!PumpUntil([&] { return hostEvents->replies == 1; }))
        return 1;

    int32_t rc = 0;
    host->Destroy(&rc);
    equipment->Destroy(&rc);
    TolvaPlatform_UnregisterModule(argv[1]);
    return 0;
}
