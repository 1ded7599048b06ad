// The module registered in a temporary class registry: its keys, creation by
// ProgID and CLSID, the registered type library as a client reads it, and
// unregistration giving the file back as it was.
#include <fstream>

#include "wrapper_fixture.h"

using namespace Tolva::Platform;
using namespace tolva_test;

namespace {

// Turns a BSTR from a type-information call into a code-page std::string by handing it to
// Bstr::Attach. Each BSTR out-parameter in this file goes through it once before its variable is
// filled again.
std::string Text(BSTR text) {
    return Bstr::Attach(text).ToCodePage();
}

// Each test in this fixture starts with the wrapper module registered. If registration does not
// return S_OK, the ASSERT in SetUp ends the test before its body runs.
class Registered : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(TolvaPlatform_RegisterModule(TOLVA_WRAPPER_MODULE), S_OK); }

    // The fixture's members are constructed before SetUp runs, so the temporary registry already
    // exists when the module registers into it. The tests read the raw file back through
    // registry.path().
    TempRegistry registry;
};

}  // namespace

// Checks the registration entries one at a time: the versioned and version-independent ProgIDs of
// the control, its CLSID subkeys, the two property pages, and the type library.
TEST_F(Registered, TheControlThePagesAndTheTypeLibraryAreWritten) {
    const std::string clsid = TOLVA_WRAPPER_CLSID_TEXT;
    // The address of TolvaModule_GetClassObject identifies the loaded module. Its path is what
    // InprocServer32, ToolboxBitmap32 and the linux64 type-library key must hold.
    const std::string module =
        ModulePathOf(reinterpret_cast<const void*>(&TolvaModule_GetClassObject));
    // Several expected values below are built from this path, so the test stops here if no path
    // was found.
    ASSERT_FALSE(module.empty());
    // Each row is a key relative to the registry root, a value name ("" selects the key's default
    // value) and the exact expected text. Rows written as "CLSID\\" TOLVA_... join string literals
    // at compile time, while rows built from the clsid variable need operator+.
    const struct {
        std::string key, name, value;
    } values[] = {
        {"TolvaActiveX.TolvaWrapper.1", "", "TolvaWrapper Class"},
        {"TolvaActiveX.TolvaWrapper.1\\CLSID", "", clsid},
        {"TolvaActiveX.TolvaWrapper", "", "TolvaWrapper Class"},
        {"TolvaActiveX.TolvaWrapper\\CLSID", "", clsid},
        {"TolvaActiveX.TolvaWrapper\\CurVer", "", "TolvaActiveX.TolvaWrapper.1"},
        {"CLSID\\" + clsid, "", "TolvaWrapper Class"},
        {"CLSID\\" + clsid + "\\ProgID", "", "TolvaActiveX.TolvaWrapper.1"},
        {"CLSID\\" + clsid + "\\VersionIndependentProgID", "", "TolvaActiveX.TolvaWrapper"},
        {"CLSID\\" + clsid + "\\InprocServer32", "", module},
        {"CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel", "Apartment"},
        {"CLSID\\" + clsid + "\\ToolboxBitmap32", "", module + ", 101"},
        {"CLSID\\" + clsid + "\\MiscStatus", "", "0"},
        {"CLSID\\" + clsid + "\\MiscStatus\\1", "", "132497"},
        {"CLSID\\" + clsid + "\\TypeLib", "", TOLVA_WRAPPER_LIBID_TEXT},
        {"CLSID\\" + clsid + "\\Version", "", "1.0"},
        {"TolvaActiveX.HSMSSettingsPage.1\\CLSID", "", TOLVA_HSMS_PAGE_CLSID_TEXT},
        {"TolvaActiveX.HSMSSettingsPage\\CurVer", "", "TolvaActiveX.HSMSSettingsPage.1"},
        {"CLSID\\" TOLVA_HSMS_PAGE_CLSID_TEXT, "", "HSMSSettingsPage Class"},
        {"CLSID\\" TOLVA_HSMS_PAGE_CLSID_TEXT "\\InprocServer32", "", module},
        {"TolvaActiveX.SECSSettingsPage.1", "", "SECSSettingsPage Class"},
        {"TolvaActiveX.SECSSettingsPage\\CLSID", "", TOLVA_SECS_PAGE_CLSID_TEXT},
        {"CLSID\\" TOLVA_SECS_PAGE_CLSID_TEXT "\\InprocServer32", "ThreadingModel", "Apartment"},
        {"TypeLib\\" TOLVA_WRAPPER_LIBID_TEXT "\\1.0", "", "TolvaActiveX 1.0 Type Library"},
        {"TypeLib\\" TOLVA_WRAPPER_LIBID_TEXT "\\1.0\\0\\linux64", "", module},
    };
    // Streaming the key and name makes a failing row identify itself. The other rows still run
    // after a mismatch, because EXPECT does not stop the test.
    for (const auto& v : values)
        EXPECT_EQ(RegistryValue(v.key, v.name), v.value) << v.key << " " << v.name;

    // RegistryValue reads values only, so keys that hold no value are checked as bracketed section
    // headers found anywhere in the raw file text.
    const std::string text = ReadWholeFile(registry.path());
    for (const std::string& key : std::vector<std::string>{
             "[TolvaActiveX.TolvaWrapper.1\\Insertable]", "[CLSID\\" + clsid + "\\Programmable]",
             "[CLSID\\" + clsid + "\\Control]", "[CLSID\\" + clsid + "\\Insertable]",
             std::string("[CLSID\\" TOLVA_HSMS_PAGE_CLSID_TEXT "\\Programmable]")})
        EXPECT_NE(text.find(key), std::string::npos) << key;
    // A page's class key holds its name, Programmable and InprocServer32 only.
    EXPECT_EQ(RegistryValue("CLSID\\" TOLVA_SECS_PAGE_CLSID_TEXT "\\ProgID"), "<missing>");
    // The SECS page has no version-independent ProgID section, which agrees with the missing
    // ProgID value checked just above.
    EXPECT_EQ(text.find("[CLSID\\" TOLVA_SECS_PAGE_CLSID_TEXT "\\VersionIndependentProgID]"),
              std::string::npos);
}

// The third ProgID differs from the first only in case, so ProgID lookup must ignore case. Each
// ProgID has to yield an object that answers IDispatch.
TEST_F(Registered, ControlsAndPagesAreCreatedByProgIdAndClsid) {
    for (const char* prog_id : {"TolvaActiveX.TolvaWrapper.1", "TolvaActiveX.TolvaWrapper",
                                "tolvaactivex.tolvawrapper.1"}) {
        ComPtr<IDispatch> control;
        ASSERT_EQ(TolvaPlatform_CreateInstanceByProgID(prog_id, &IDispatch::iid,
                                                       reinterpret_cast<void**>(control.Receive())),
                  S_OK)
            << prog_id;
        // The put uses one spelling and the read back uses all capitals. Getting 3 shows that
        // property names resolve without regard to case.
        EXPECT_EQ(Put(control.get(), u"lDeviceID", Variant::I4(3)), S_OK);
        EXPECT_EQ(GetNumber(control.get(), u"LDEVICEID"), 3);
        // The object created through IDispatch must also expose these four interfaces, so each
        // As<> call has to give a non-null pointer.
        EXPECT_TRUE(control.As<ITolvaWrapper>());
        EXPECT_TRUE(control.As<ITolvaPersistStream>());
        EXPECT_TRUE(control.As<ITolvaControl>());
        EXPECT_TRUE(control.As<ITolvaProvideClassInfo>());
    }
    ComPtr<ITolvaWrapper> by_clsid;
    // Creation by CLSID with no outer object, asking for ITolvaWrapper directly rather than
    // IDispatch.
    EXPECT_EQ(TolvaPlatform_CreateInstance(&CLSID_TolvaWrapper, nullptr, &ITolvaWrapper::iid,
                                           reinterpret_cast<void**>(by_clsid.Receive())),
              S_OK);
    // The property pages are created by ProgID as well, and each one must answer
    // ITolvaPropertyPage.
    for (const char* page : {TOLVA_HSMS_PAGE_PROGID, TOLVA_SECS_PAGE_PROGID}) {
        ComPtr<ITolvaPropertyPage> object;
        EXPECT_EQ(TolvaPlatform_CreateInstanceByProgID(page, &ITolvaPropertyPage::iid,
                                                       reinterpret_cast<void**>(object.Receive())),
                  S_OK)
            << page;
    }
}

TEST_F(Registered, TheTypeLibraryDescribesTheControl) {
    ComPtr<ITolvaTypeLib> lib;
    // Loads version 1.0 of the library through the TypeLib key that SetUp registered, as a client
    // would.
    ASSERT_EQ(TolvaPlatform_LoadRegTypeLib(&LIBID_TOLVAACTIVEXLib, 1, 0, lib.Receive()), S_OK);
    TOLVA_TLIBATTR attr{};
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    // 0x409 is the US English locale identifier.
    EXPECT_EQ(attr.lcid, 0x409u);
    EXPECT_EQ(attr.wMajorVerNum, 1);
    EXPECT_EQ(attr.wMinorVerNum, 0);
    BSTR name = nullptr, doc = nullptr;
    // Index -1 asks for the library's own name and documentation instead of those of one of its
    // types.
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, nullptr), S_OK);
    EXPECT_EQ(Text(name), "TOLVAACTIVEXLib");
    EXPECT_EQ(Text(doc), "TolvaActiveX 1.0 Type Library");

    // Enumerations: their GUIDs, values and help strings.
    const struct {
        std::u16string name;
        GUID guid;
        std::vector<std::string> values;  // "NAME = value help"
    } enums[] = {
        {u"EVENT_ID",
         ParseGuid(TOLVA_EVENT_ID_GUID_TEXT),
         {"TOLVA_EVENT_RECV_MSG = 1 Message Received", "TOLVA_EVENT_SEND_MSG = 2 Message Sent",
          "TOLVA_EVENT_CONNECTED = 3 Connected", "TOLVA_EVENT_DISCONNECTED = 4 Disconnected",
          "TOLVA_EVENT_REPLY_TIMEOUT = 5 Reply / T3 Timeout"}},
        {u"COMMMODE",
         ParseGuid(TOLVA_COMMMODE_GUID_TEXT),
         {"HSMS_MODE = 0 HSMS-SS Protocol", "SECS_MODE = 1 SECS-I Protocol"}},
        {u"SECS_COMM_MODE",
         ParseGuid(TOLVA_SECS_COMM_MODE_GUID_TEXT),
         {"SECS_EQUIP_MODE = 0 Equipment", "SECS_HOST_MODE = 1 Host"}},
        {u"HSMS_COMM_MODE",
         ParseGuid(TOLVA_HSMS_COMM_MODE_GUID_TEXT),
         {"HSMS_PASSIVE_MODE = 0 Passive", "HSMS_ACTIVE_MODE = 1 Active"}},
        {u"secsii_data_type",
         ParseGuid(TOLVA_SECSII_DATA_TYPE_GUID_TEXT),
         {"UNKNOWN_TYPE = 0 UNKNOWN", "LIST_TYPE = 1 LIST", "BINARY_TYPE = 33 BINARY",
          "BOOLEAN_TYPE = 37 BOOLEAN", "ASCII_TYPE = 65 ASCII", "JIS_TYPE = 69 JIS",
          "CHAR_2_TYPE = 73 CHAR_2", "INT_1_TYPE = 101 INT_1", "INT_2_TYPE = 105 INT_2",
          "INT_4_TYPE = 113 INT_4", "FT_4_TYPE = 145 FT_4", "FT_8_TYPE = 129 FT_8",
          "UINT_1_TYPE = 165 UINT_1", "UINT_2_TYPE = 169 UINT_2", "UINT_4_TYPE = 177 UINT_4"}},
    };
    // For each enumeration, every variable from index 0 to cVars-1 becomes a string such as
    // "TOLVA_EVENT_RECV_MSG = 1 Message Received". Comparing the whole vector then checks names,
    // values, help strings, order and count together.
    for (const auto& e : enums) {
        ComPtr<ITolvaTypeInfo> info;
        ASSERT_EQ(lib->FindTypeInfo(e.name.c_str(), info.Receive()), S_OK);
        TOLVA_TYPEATTR type{};
        info->GetTypeAttr(&type);
        EXPECT_EQ(type.typekind, TKIND_ENUM);
        EXPECT_TRUE(type.guid == e.guid);
        std::vector<std::string> values;
        for (uint16_t i = 0; i < type.cVars; ++i) {
            TOLVA_VARDESC var{};
            ASSERT_EQ(info->GetVarDesc(i, &var), S_OK);
            values.push_back(Text(var.name) + " = " + std::to_string(var.value) + " " +
                             Text(var.docString));
        }
        EXPECT_EQ(values, e.values);
    }

    // The class: default interface and default source.
    ComPtr<ITolvaTypeInfo> coclass;
    // The coclass is found by its CLSID, not by its name.
    ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_TolvaWrapper, coclass.Receive()), S_OK);
    TOLVA_TYPEATTR type{};
    coclass->GetTypeAttr(&type);
    EXPECT_EQ(type.typekind, TKIND_COCLASS);
    // Masking with TYPEFLAG_FCANCREATE tests only that bit and ignores any other type flags.
    EXPECT_EQ(type.wTypeFlags & TYPEFLAG_FCANCREATE, TYPEFLAG_FCANCREATE);
    ASSERT_EQ(coclass->GetDocumentation(MEMBERID_NIL, &name, &doc), S_OK);
    EXPECT_EQ(Text(name), "TolvaWrapper");
    EXPECT_EQ(Text(doc), "TolvaWrapper Class");
    IID iid{};
    int32_t flags = 0;
    // Implemented type 0 must be the default ITolvaWrapper interface. Type 1 must be the event
    // dispinterface, flagged both default and source.
    ASSERT_EQ(coclass->GetImplType(0, &iid, &flags), S_OK);
    EXPECT_TRUE(iid == ITolvaWrapper::iid);
    EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT);
    ASSERT_EQ(coclass->GetImplType(1, &iid, &flags), S_OK);
    EXPECT_TRUE(iid == DIID__ITolvaWrapperEvents);
    EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
    // Each property page's first implemented type is IUnknown.
    for (const CLSID& page : {CLSID_HSMSSettingsPage, CLSID_SECSSettingsPage}) {
        ComPtr<ITolvaTypeInfo> info;
        ASSERT_EQ(lib->GetTypeInfoOfGuid(page, info.Receive()), S_OK);
        ASSERT_EQ(info->GetImplType(0, &iid, &flags), S_OK);
        EXPECT_TRUE(iid == IUnknown::iid);
    }

    // The event interface.
    ComPtr<ITolvaTypeInfo> events;
    ASSERT_EQ(lib->FindTypeInfo(u"_ITolvaWrapperEvents", events.Receive()), S_OK);
    ASSERT_EQ(events->GetDocumentation(MEMBERID_NIL, &name, &doc), S_OK);
    // Only the documentation string is compared. The name still goes through Text so that the BSTR
    // is handed to Bstr::Attach like every other one.
    Text(name);
    EXPECT_EQ(Text(doc), "_ITolvaWrapperEvents Interface");
    TOLVA_FUNCDESC func{};
    ASSERT_EQ(events->GetFuncDesc(0, &func), S_OK);
    EXPECT_EQ(func.memid, 1);
    EXPECT_EQ(Text(func.name), "TolvaEvent");
    EXPECT_EQ(Text(func.docString), "method TolvaEvent");
    std::vector<std::string> params;
    // Each parameter of function 0 becomes "name:vt" plus ":typeName" when it has one. The vt
    // numbers are VARTYPE codes (20 VT_I8, 3 VT_I4, 12 VT_VARIANT, 8 VT_BSTR). lMsgID is the one
    // parameter that also carries a type name, EVENT_ID, while its vt is 3.
    for (uint16_t i = 0; i < func.cParams; ++i) {
        TOLVA_PARAMDESC p{};
        ASSERT_EQ(events->GetParamDesc(0, i, &p), S_OK);
        params.push_back(Text(p.name) + ":" + std::to_string(p.vt) +
                         (p.typeName ? ":" + Text(p.typeName) : ""));
    }
    EXPECT_EQ(params, (std::vector<std::string>{"lID:20", "lMsgID:3:EVENT_ID", "S:3", "F:3",
                                                "W_Bit:3", "ulSystemBytes:3", "RawData:12",
                                                "Head:12", "pEventText:8"}));
}

// Reads the type information of the control's dual interface and checks every function
// description, its order included, along with case-insensitive name lookup and the default source
// from the class information.
TEST_F(Registered, TheInterfaceListsItsMembersInOrderWithTheirAttributes) {
    ComPtr<ITolvaWrapper> control = NewControl();
    ComPtr<ITolvaTypeInfo> info;
    // Asks for type information index 0 with locale 0, as IDispatch::GetTypeInfo is called.
    ASSERT_EQ(control->GetTypeInfo(0, 0, info.Receive()), S_OK);
    TOLVA_TYPEATTR type{};
    info->GetTypeAttr(&type);
    EXPECT_TRUE(type.guid == ITolvaWrapper::iid);
    // This is an exact comparison, so the interface must carry the dual and dispatchable flags and
    // no other flag.
    EXPECT_EQ(type.wTypeFlags, TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE);
    BSTR name = nullptr, doc = nullptr;
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, &doc), S_OK);
    EXPECT_EQ(Text(name), "ITolvaWrapper");
    EXPECT_EQ(Text(doc), "ITolvaWrapper Interface");

    // One line per member: "dispid kind name flags help"; a property's get first.
    std::vector<std::string> members;
    // Any invoke kind other than a method or a property get is labelled "put". " bindable" is
    // added only when wFuncFlags is exactly bindable plus request-edit.
    for (uint16_t i = 0; i < type.cFuncs; ++i) {
        TOLVA_FUNCDESC f{};
        ASSERT_EQ(info->GetFuncDesc(i, &f), S_OK);
        const char* kind = f.invkind == INVOKE_FUNC          ? "method"
                           : f.invkind == INVOKE_PROPERTYGET ? "get"
                                                             : "put";
        const std::string bindable =
            f.wFuncFlags == (FUNCFLAG_FBINDABLE | FUNCFLAG_FREQUESTEDIT) ? " bindable" : "";
        members.push_back(std::to_string(f.memid) + " " + kind + " " + Text(f.name) + bindable +
                          " / " + Text(f.docString));
    }
    std::vector<std::string> expected;
    // Appends the get entry and then the put entry under the same dispid. When help is empty it
    // defaults to "property <name>". For example, property(8, "T1", true) adds "8 get T1 bindable
    // / property T1" and "8 put T1 bindable / property T1".
    auto property = [&](int id, const std::string& n, bool bindable, std::string help = "") {
        if (help.empty())
            help = "property " + n;
        for (const char* kind : {"get", "put"})
            expected.push_back(std::to_string(id) + " " + kind + " " + n +
                               (bindable ? " bindable" : "") + " / " + help);
    };
    // A method's help string is always "method <name>".
    auto method = [&](int id, const std::string& n) {
        expected.push_back(std::to_string(id) + " method " + n + " / method " + n);
    };
    property(1, "lCOMM_Mode", true, "Communication Mode");
    property(2, "lLogEnable", true, "Enable/Disable Logging");
    method(3, "SendSECSIIMessage");
    method(4, "Initialize");
    method(5, "Start");
    method(6, "Stop");
    method(7, "Destroy");
    property(8, "T1", true);
    property(9, "T2", true);
    property(10, "T3", true);
    property(11, "T4", true);
    property(12, "T5", true);
    property(13, "T6", true);
    property(14, "T7", true);
    property(15, "T8", true);
    property(16, "SECS_Connect_Mode", false);
    property(17, "szLocalIP", true);
    property(18, "nLocalPort", true);
    property(19, "szRemoteIP", true);
    property(20, "nRemotePort", true);
    property(21, "lDeviceID", true);
    property(22, "lLinkTestPeriod", true);
    property(23, "lCOMPort", true);
    property(24, "lBaudRate", true);
    property(25, "HSMS_Connect_Mode", false);
    property(26, "RTY", true);
    // No member has dispid 28: the expected list goes from 27 to 29.
    method(27, "DataItemInSkip");
    method(29, "DataItemIn");
    method(30, "DataItemOut");
    method(31, "GetDataItemType");
    property(32, "lFlowControlEnable", true);
    property(33, "SystemBytes", false);
    // -552 is the standard dispid for AboutBox.
    method(-552, "AboutBox");
    // The vectors are compared whole, so an extra, missing or reordered member fails the test.
    EXPECT_EQ(members, expected);

    // Names are found without regard to case, as scripting hosts write them.
    const struct {
        std::u16string name;
        DISPID id;
    } names[] = {{u"dataitemin", 29}, {u"DATAITEMOUT", 30}, {u"getDataItemType", 31},
                 {u"szremoteip", 19}, {u"systembytes", 33}, {u"AboutBox", -552}};
    // n is taken by copy, so n.name.data() gives the non-const pointer that the OLECHAR* array
    // needs.
    for (auto n : names) {
        OLECHAR* list[] = {n.name.data()};
        DISPID id = 0;
        EXPECT_EQ(control->GetIDsOfNames(IID_NULL, list, 1, 0, &id), S_OK);
        EXPECT_EQ(id, n.id);
    }
    // The class information names the event interface as the default source.
    ComPtr<ITolvaProvideClassInfo> provide = control.As<ITolvaProvideClassInfo>();
    GUID source{};
    EXPECT_EQ(provide->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
    EXPECT_TRUE(source == DIID__ITolvaWrapperEvents);
}

// This test has its own TempRegistry and no fixture, so nothing is registered when it starts.
TEST(Registration, RegisteringAndUnregisteringGiveTheFileBackAsItWas) {
    TempRegistry registry;
    // Without a file: unregistration removes the file it made.
    ASSERT_EQ(TolvaPlatform_RegisterModule(TOLVA_WRAPPER_MODULE), S_OK);
    ASSERT_EQ(TolvaPlatform_UnregisterModule(TOLVA_WRAPPER_MODULE), S_OK);
    // A registry file that did not exist before registration must not exist after unregistration.
    EXPECT_FALSE(std::ifstream(registry.path()).good());

    // With other classes in it, byte for byte the same afterwards.
    const RegistryEntry others[] = {
        {"Other.Class.1", "", "Other Class"},
        {"Other.Class.1\\CLSID", "", "{00000000-1111-2222-3333-444444444444}"},
        {"CLSID\\{00000000-1111-2222-3333-444444444444}\\InprocServer32", "", "/opt/other.so"},
        {"TypeLib\\{00000000-1111-2222-3333-555555555555}\\1.0", "", "Other Library"},
    };
    // Foreign entries are written first, and their exact bytes are captured before the module is
    // registered.
    ASSERT_EQ(WriteRegistryEntries(others), S_OK);
    const std::string before = ReadWholeFile(registry.path());
    ASSERT_EQ(TolvaPlatform_RegisterModule(TOLVA_WRAPPER_MODULE), S_OK);
    // The final byte-for-byte comparison after a single unregistration holds only if the second
    // registration left nothing more to remove.
    ASSERT_EQ(TolvaPlatform_RegisterModule(TOLVA_WRAPPER_MODULE), S_OK);  // twice is once
    // Registration must visibly change the file, or the later equality would prove nothing.
    EXPECT_NE(ReadWholeFile(registry.path()), before);
    ComPtr<IDispatch> control;
    EXPECT_EQ(TolvaPlatform_CreateInstanceByProgID(TOLVA_WRAPPER_PROGID, &IDispatch::iid,
                                                   reinterpret_cast<void**>(control.Receive())),
              S_OK);
    ASSERT_EQ(TolvaPlatform_UnregisterModule(TOLVA_WRAPPER_MODULE), S_OK);
    // After unregistration, the bytes must match exactly what the foreign entries alone produced.
    EXPECT_EQ(ReadWholeFile(registry.path()), before);
    // With the ProgID gone, creation fails with CO_E_CLASSSTRING instead of finding a class.
    EXPECT_EQ(TolvaPlatform_CreateInstanceByProgID(TOLVA_WRAPPER_PROGID, &IDispatch::iid,
                                                   reinterpret_cast<void**>(control.Receive())),
              CO_E_CLASSSTRING);
}
