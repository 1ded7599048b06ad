// The module in a temporary class registry: its keys, creation by ProgID and
// CLSID, the type library as a client reads it (with the wrapper's
// SECSII_DATA_TYPE through the import), and unregistration giving the file
// back as it was.
#include <tolva/tolva_wrapper.h>

#include <fstream>

#include "formats_control_fixture.h"

using namespace Tolva::Platform;
using namespace tolva_test;

namespace {

// Converts the BSTR through Bstr::Attach into code-page text; the tests also call it and drop the
// result on out-parameters they do not check, so every BSTR they receive passes through Attach.
std::string Text(BSTR text) {
    return Bstr::Attach(text).ToCodePage();
}

// Each test gets its own TempRegistry with the control module registered into it, and the module's
// resolved path to compare registry values against.
class Registered : public testing::Test {
  protected:
    // The registry member is constructed with the fixture before SetUp runs, so the registration
    // below lands while it exists.
    void SetUp() override {
        ASSERT_EQ(TolvaPlatform_RegisterModule(TOLVAX_ACTIVEX_MODULE), S_OK);
        char module[4096];
        // realpath returns its second argument on success, so this asserts the path resolved; the
        // absolute form is what the InprocServer32, ToolboxBitmap32 and linux64 values must hold.
        ASSERT_EQ(::realpath(TOLVAX_ACTIVEX_MODULE, module), module);
        module_ = module;
    }

    // Kept for the whole test so its path can be read back as raw file text.
    TempRegistry registry;
    // Set only in SetUp, which runs before the test body builds its expected values from it.
    std::string module_;
};

TEST_F(Registered, TheControlItsPageAndTheTypeLibraryAreWritten) {
    const std::string clsid = TOLVAX_ACTIVEX_CLSID_TEXT;
    const std::string page = TOLVAX_ACTIVEX_PAGE_CLSID_TEXT;
    const std::string lib = TOLVAX_ACTIVEX_LIBID_TEXT;
    // Each row is a key, a value name ("" for the key's default value) and the data expected
    // there.
    const struct {
        std::string key, name, value;
    } values[] = {
        {"TOLVAXACTIVEX.TolvaXActiveXCtrl.1", "", "TolvaX ActiveX Control"},
        {"TOLVAXACTIVEX.TolvaXActiveXCtrl.1\\CLSID", "", clsid},
        {"TOLVAXACTIVEX.TolvaXActiveXCtrl", "", "TolvaX ActiveX Control"},
        {"TOLVAXACTIVEX.TolvaXActiveXCtrl\\CLSID", "", clsid},
        {"TOLVAXACTIVEX.TolvaXActiveXCtrl\\CurVer", "", "TOLVAXACTIVEX.TolvaXActiveXCtrl.1"},
        {"CLSID\\" + clsid, "", "TolvaX ActiveX Control"},
        {"CLSID\\" + clsid + "\\ProgID", "", "TOLVAXACTIVEX.TolvaXActiveXCtrl.1"},
        {"CLSID\\" + clsid + "\\VersionIndependentProgID", "", "TOLVAXACTIVEX.TolvaXActiveXCtrl"},
        {"CLSID\\" + clsid + "\\InprocServer32", "", module_},
        {"CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel", "Apartment"},
        {"CLSID\\" + clsid + "\\ToolboxBitmap32", "", module_ + ", 1"},
        {"CLSID\\" + clsid + "\\MiscStatus", "", "0"},
        {"CLSID\\" + clsid + "\\MiscStatus\\1", "", "132497"},
        {"CLSID\\" + clsid + "\\TypeLib", "", lib},
        {"CLSID\\" + clsid + "\\Version", "", "1.0"},
        {"TOLVAXACTIVEX.TolvaXActiveXPropPage.1", "", "TolvaX ActiveX Property Page"},
        {"TOLVAXACTIVEX.TolvaXActiveXPropPage.1\\CLSID", "", page},
        {"CLSID\\" + page, "", "TolvaX ActiveX Property Page"},
        {"CLSID\\" + page + "\\InprocServer32", "", module_},
        {"CLSID\\" + page + "\\InprocServer32", "ThreadingModel", "Apartment"},
        {"TypeLib\\" + lib + "\\1.0", "", "TolvaX ActiveX Control Library"},
        {"TypeLib\\" + lib + "\\1.0\\0\\linux64", "", module_},
        {"TypeLib\\" + lib + "\\1.0\\FLAGS", "", "2"},  // a control library
    };
    // The key and name go into the failure message, so a mismatch says which of the rows failed.
    for (const auto& v : values)
        EXPECT_EQ(RegistryValue(v.key, v.name), v.value) << v.key << " " << v.name;

    // The Control key has no row in the table; it is looked for in the raw file as a bracketed key
    // line, and Insertable must appear nowhere in the file.
    const std::string text = ReadWholeFile(registry.path());
    EXPECT_NE(text.find("[CLSID\\" + clsid + "\\Control]"), std::string::npos);
    EXPECT_EQ(text.find("Insertable"), std::string::npos);  // not insertable
}

TEST_F(Registered, ControlsAndThePageAreCreatedByProgIdAndClsid) {
    // The versioned, the version-independent and an all lower-case ProgID must all resolve, so the
    // ProgID lookup ignores case.
    for (const char* prog_id :
         {"TOLVAXACTIVEX.TolvaXActiveXCtrl.1", "TOLVAXACTIVEX.TolvaXActiveXCtrl",
          "tolvaxactivex.tolvaxactivexctrl.1"}) {
        ComPtr<IDispatch> control;
        ASSERT_EQ(TolvaPlatform_CreateInstanceByProgID(prog_id, &IDispatch::iid,
                                                       reinterpret_cast<void**>(control.Receive())),
                  S_OK)
            << prog_id;
        EXPECT_FALSE(IsLoading(control.get()));
        // Every interface asked for here must be reachable from the object that a ProgID created.
        EXPECT_TRUE(control.As<DTolvaXActiveX>());
        EXPECT_TRUE(control.As<IConnectionPointContainer>());
        EXPECT_TRUE(control.As<ITolvaPersistStream>());
        EXPECT_TRUE(control.As<ITolvaControl>());
        EXPECT_TRUE(control.As<ITolvaProvideClassInfo>());
    }
    ComPtr<IDispatch> by_clsid;
    // Creation by CLSID with no outer object, asking for the dispinterface IID directly instead of
    // IDispatch.
    EXPECT_EQ(TolvaPlatform_CreateInstance(&CLSID_TolvaXActiveX, nullptr, &DIID__DTolvaXActiveX,
                                           reinterpret_cast<void**>(by_clsid.Receive())),
              S_OK);
    ComPtr<ITolvaPropertyPage> page;
    // The property page has its own ProgID and must come back as ITolvaPropertyPage.
    EXPECT_EQ(
        TolvaPlatform_CreateInstanceByProgID(TOLVAX_ACTIVEX_PAGE_PROGID, &ITolvaPropertyPage::iid,
                                             reinterpret_cast<void**>(page.Receive())),
        S_OK);
}

TEST_F(Registered, TheTypeLibraryDescribesTheControl) {
    ComPtr<ITolvaTypeLib> lib;
    // Loaded through the registry by LIBID and version 1.0, as a client would, rather than from
    // the module path.
    ASSERT_EQ(TolvaPlatform_LoadRegTypeLib(&LIBID_TOLVAXACTIVEXLib, 1, 0, lib.Receive()), S_OK);
    TOLVA_TLIBATTR attr{};
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr.lcid, 0x409u);
    EXPECT_EQ(attr.wMajorVerNum, 1);
    EXPECT_EQ(attr.wMinorVerNum, 0);
    // Agrees with the FLAGS value the first test expects under the library's TypeLib key.
    EXPECT_EQ(attr.wLibFlags, LIBFLAG_FCONTROL);
    BSTR name = nullptr, doc = nullptr, help = nullptr;
    // Index -1 asks for the library's own name, doc string and help file rather than those of one
    // of its types.
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, &help), S_OK);
    EXPECT_EQ(Text(name), "TOLVAXACTIVEXLib");
    EXPECT_EQ(Text(doc), "TolvaX ActiveX Control Library");
    EXPECT_EQ(Text(help), "TolvaXActiveX.hlp");

    // ReturnValue: the layer's codes in value order, two names for 0.
    ComPtr<ITolvaTypeInfo> codes;
    // Looked up by name, the way a client that imports the library would find it.
    ASSERT_EQ(lib->FindTypeInfo(u"ReturnValue", codes.Receive()), S_OK);
    TOLVA_TYPEATTR type{};
    codes->GetTypeAttr(&type);
    EXPECT_EQ(type.typekind, TKIND_ENUM);
    EXPECT_TRUE(type.guid == ParseGuid(TOLVAX_RETURN_VALUE_GUID_TEXT));
    // MEMBERID_NIL asks for the documentation of the type itself rather than of one member.
    ASSERT_EQ(codes->GetDocumentation(MEMBERID_NIL, &name, &doc), S_OK);
    // The name is released unchecked; only the doc string is tested.
    Text(name);
    EXPECT_EQ(Text(doc), "Return Value of TolvaXActiveX Method");
    // 68 entries: Success and MatchedFormatExit both hold 0, and the other 66 run from 1 to 66.
    ASSERT_EQ(type.cVars, 68);
    // Spot checks by index, name and value; index 31 LoadedAlready holds 30, and FileNotFound at
    // index 32 must hold 31 for the loop below to pass as well.
    const struct {
        uint16_t index;
        const char* name;
        int32_t value;
    } samples[] = {{0, "Success", 0},
                   {1, "MatchedFormatExit", 0},
                   {2, "SourceDataError", 1},
                   {31, "LoadedAlready", 30},
                   {32, "FileNotFound", TolvaX::FileNotFound},
                   {42, "DirectoryIsPartOrUsedExclusivelyByTheOperatingSystem", 41},
                   {49, "FileAlreadyLoaded", TolvaX::FileAlreadyLoaded},
                   {60, "ParsingError", TolvaX::ParsingError},
                   {67, "NickNameArgumentError", 66}};
    // Each entry's doc string is fetched and dropped, so every returned BSTR is released.
    for (const auto& s : samples) {
        TOLVA_VARDESC var{};
        ASSERT_EQ(codes->GetVarDesc(s.index, &var), S_OK);
        EXPECT_EQ(Text(var.name), s.name);
        EXPECT_EQ(var.value, s.value) << s.name;
        Text(var.docString);
    }
    // From index 1 on, each value is its index minus one, e.g. index 67 holds 66, so the codes are
    // contiguous and in order after the duplicate 0 at index 0.
    for (uint16_t i = 1; i < 68; ++i) {
        TOLVA_VARDESC var{};
        ASSERT_EQ(codes->GetVarDesc(i, &var), S_OK);
        EXPECT_EQ(var.value, i - 1);
        Text(var.name);
        Text(var.docString);
    }

    // The class: a creatable control with its default interface and source.
    ComPtr<ITolvaTypeInfo> coclass;
    // The coclass is found by the same CLSID that the registry maps to the module.
    ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_TolvaXActiveX, coclass.Receive()), S_OK);
    coclass->GetTypeAttr(&type);
    EXPECT_EQ(type.typekind, TKIND_COCLASS);
    EXPECT_EQ(type.wTypeFlags, TYPEFLAG_FCANCREATE | TYPEFLAG_FCONTROL);
    ASSERT_EQ(coclass->GetDocumentation(MEMBERID_NIL, &name, &doc), S_OK);
    EXPECT_EQ(Text(name), "TolvaXActiveX");
    EXPECT_EQ(Text(doc), "TolvaX ActiveX Control");
    IID iid{};
    int32_t flags = 0;
    // Implemented type 0 is the default dispinterface; type 1 is the default source, the events
    // interface.
    ASSERT_EQ(coclass->GetImplType(0, &iid, &flags), S_OK);
    EXPECT_TRUE(iid == DIID__DTolvaXActiveX);
    EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT);
    ASSERT_EQ(coclass->GetImplType(1, &iid, &flags), S_OK);
    EXPECT_TRUE(iid == DIID__DTolvaXActiveXEvents);
    EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);

    // The event interface has no members.
    ComPtr<ITolvaTypeInfo> events;
    // Found by name; it must carry the same IID as the coclass's source entry above.
    ASSERT_EQ(lib->FindTypeInfo(u"_DTolvaXActiveXEvents", events.Receive()), S_OK);
    events->GetTypeAttr(&type);
    EXPECT_EQ(type.cFuncs, 0);
    EXPECT_TRUE(type.guid == DIID__DTolvaXActiveXEvents);
    ASSERT_EQ(events->GetDocumentation(MEMBERID_NIL, &name, &doc), S_OK);
    Text(name);
    EXPECT_EQ(Text(doc), "Event interface for TolvaX ActiveX Control");
}

TEST_F(Registered, TheInterfaceListsItsMembersInDispidOrder) {
    ComPtr<IDispatch> control;
    ASSERT_EQ(TolvaPlatform_CreateInstanceByProgID(TOLVAX_ACTIVEX_PROGID, &IDispatch::iid,
                                                   reinterpret_cast<void**>(control.Receive())),
              S_OK);
    ComPtr<ITolvaTypeInfo> info;
    // The control's own IDispatch hands out the type info, so this checks what a late-bound client
    // sees rather than the library file.
    ASSERT_EQ(control->GetTypeInfo(0, 0, info.Receive()), S_OK);
    TOLVA_TYPEATTR type{};
    info->GetTypeAttr(&type);
    EXPECT_TRUE(type.guid == DIID__DTolvaXActiveX);
    // Dispatchable and hidden, and no other flags.
    EXPECT_EQ(type.wTypeFlags, TYPEFLAG_FDISPATCHABLE | TYPEFLAG_FHIDDEN);
    BSTR name = nullptr, doc = nullptr;
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, &doc), S_OK);
    EXPECT_EQ(Text(name), "_DTolvaXActiveX");
    EXPECT_EQ(Text(doc), "Dispatch interface for TolvaX ActiveX Control");

    // "dispid kind name(params) result": params as name:vt[:enumeration]; a
    // method's result is its last, unnamed, parameter.
    std::vector<std::string> members;
    for (uint16_t i = 0; i < type.cFuncs; ++i) {
        TOLVA_FUNCDESC f{};
        ASSERT_EQ(info->GetFuncDesc(i, &f), S_OK);
        // Any member whose invkind is not INVOKE_FUNC is printed as "get".
        std::string line = std::to_string(f.memid) +
                           (f.invkind == INVOKE_FUNC ? " method " : " get ") + Text(f.name) + "(";
        Text(f.docString);
        for (uint16_t p = 0; p < f.cParams; ++p) {
            TOLVA_PARAMDESC d{};
            ASSERT_EQ(info->GetParamDesc(i, p, &d), S_OK);
            // An unnamed parameter prints as ":vt"; a parameter that refers to a named type gets
            // that name appended as a third field.
            line += (p ? " " : "") + Text(d.name) + ":" + std::to_string(d.vt) +
                    (d.typeName ? ":" + Text(d.typeName) : "");
        }
        members.push_back(line + ") " + std::to_string(f.vtResult));
    }
    // Shared tail of every method that returns a code: an unnamed last parameter typed by
    // ReturnValue, then the result type.
    const std::string code = " :16387:ReturnValue) 3";  // VT_BYREF|VT_I4 of ReturnValue
    // The order is that of GetFuncDesc indices: dispids 1 to 11 in turn, then AboutBox's -552
    // last.
    EXPECT_EQ(
        members,
        (std::vector<std::string>{
            "1 get MsgNames() 12",
            "2 get TagNames() 12",
            "3 method Load(FilePathName:8" + code,
            "4 method IsLoading(:16395) 11",
            "5 method CompareFormatAndStorageItems(S:3 F:3 W_Bit:3 RawData:16396 :16392) 8",
            "6 method EncodeMessage(Msg:8 S:16387 F:16387 W_Bit:16387 Item:16396" + code,
            "7 method GetItemValue(Tag:8 Index:3 Data:16396" + code,
            "8 method SetItemValueByRef(Tag:8 Index:3 Type:3:SECSII_DATA_TYPE Length:3 "
            "Data:16396" +
                code,
            "9 method SetItemValueByVal(Tag:8 Index:3 Type:3:SECSII_DATA_TYPE Length:3 "
            "Data:12" +
                code,
            "10 method Unload(:16395) 11",
            "11 method GetItemInfo(Tag:8 Index:3 Type:16387:SECSII_DATA_TYPE Length:16387" + code,
            "-552 method AboutBox() 0",
        }));
}

TEST_F(Registered, SecsiiDataTypeComesFromTheWrappersLibrary) {
#ifndef TOLVA_WRAPPER_MODULE
    // Without the wrapper module its library cannot be registered, so the imported enumeration has
    // nothing to resolve to.
    GTEST_SKIP() << "the wrapper control is not built";
#else
    ComPtr<ITolvaTypeLib> lib;
    ASSERT_EQ(TolvaPlatform_LoadRegTypeLib(&LIBID_TOLVAXACTIVEXLib, 1, 0, lib.Receive()), S_OK);
    ComPtr<ITolvaTypeInfo> info;
    // Before the wrapper's library is registered, the name does not resolve through this library.
    EXPECT_EQ(lib->FindTypeInfo(u"SECSII_DATA_TYPE", info.Receive()), TYPE_E_ELEMENTNOTFOUND);
    ASSERT_EQ(TolvaPlatform_RegisterModule(TOLVA_WRAPPER_MODULE), S_OK);
    // The same library object now finds it, so the import is resolved at lookup time and not when
    // the library was loaded.
    ASSERT_EQ(lib->FindTypeInfo(u"SECSII_DATA_TYPE", info.Receive()), S_OK);
    TOLVA_TYPEATTR type{};
    info->GetTypeAttr(&type);
    EXPECT_EQ(type.typekind, TKIND_ENUM);
    EXPECT_TRUE(type.guid == ParseGuid(TOLVA_SECSII_DATA_TYPE_GUID_TEXT));
    ComPtr<ITolvaTypeLib> owner;
    uint32_t index = 0;
    // The containing library is the wrapper's (LIBID_TOLVAACTIVEXLib), not the control's.
    ASSERT_EQ(info->GetContainingTypeLib(owner.Receive(), &index), S_OK);
    TOLVA_TLIBATTR attr{};
    owner->GetLibAttr(&attr);
    EXPECT_TRUE(attr.guid == LIBID_TOLVAACTIVEXLib);
#endif
}

// Not a Registered fixture: nothing is registered before the test starts.
TEST(Registration, RegisteringAndUnregisteringGiveTheFileBackAsItWas) {
    // Starts with no registry file at all.
    TempRegistry registry;
    // Without a file: unregistration removes the file it made.
    ASSERT_EQ(TolvaPlatform_RegisterModule(TOLVAX_ACTIVEX_MODULE), S_OK);
    ASSERT_EQ(TolvaPlatform_UnregisterModule(TOLVAX_ACTIVEX_MODULE), S_OK);
    // Unregistering leaves no file behind when registration had to create it.
    EXPECT_FALSE(std::ifstream(registry.path()).good());

    // With other classes in it (the wrapper's among them when it is built),
    // byte for byte the same afterwards.
    const RegistryEntry others[] = {
        {"Other.Class.1", "", "Other Class"},
        {"Other.Class.1\\CLSID", "", "{00000000-1111-2222-3333-444444444444}"},
        {"CLSID\\{00000000-1111-2222-3333-444444444444}\\InprocServer32", "", "/opt/other.so"},
        {"TypeLib\\{00000000-1111-2222-3333-555555555555}\\1.0", "", "Other Library"},
    };
    // Unrelated classes and a library that the module's registration and unregistration must not
    // touch.
    ASSERT_EQ(WriteRegistryEntries(others), S_OK);
#ifdef TOLVA_WRAPPER_MODULE
    ASSERT_EQ(TolvaPlatform_RegisterModule(TOLVA_WRAPPER_MODULE), S_OK);
#endif
    // Snapshot taken after the other classes and before the module is registered.
    const std::string before = ReadWholeFile(registry.path());
    ASSERT_EQ(TolvaPlatform_RegisterModule(TOLVAX_ACTIVEX_MODULE), S_OK);
    // Registering a second time must not add anything that a single unregistration would leave
    // behind.
    ASSERT_EQ(TolvaPlatform_RegisterModule(TOLVAX_ACTIVEX_MODULE), S_OK);  // twice is once
    // Registration has to change the file, otherwise the byte comparison after unregistering would
    // prove nothing.
    EXPECT_NE(ReadWholeFile(registry.path()), before);
    ComPtr<IDispatch> control;
    EXPECT_EQ(TolvaPlatform_CreateInstanceByProgID(TOLVAX_ACTIVEX_PROGID, &IDispatch::iid,
                                                   reinterpret_cast<void**>(control.Receive())),
              S_OK);
    ASSERT_EQ(TolvaPlatform_UnregisterModule(TOLVAX_ACTIVEX_MODULE), S_OK);
    // Byte-for-byte equal, so removal takes out only what the module wrote and keeps the rest of
    // the file as it was.
    EXPECT_EQ(ReadWholeFile(registry.path()), before);
    // Once the ProgID is gone, creation by it fails with CO_E_CLASSSTRING.
    EXPECT_EQ(TolvaPlatform_CreateInstanceByProgID(TOLVAX_ACTIVEX_PROGID, &IDispatch::iid,
                                                   reinterpret_cast<void**>(control.Receive())),
              CO_E_CLASSSTRING);
    // A second unregistration finds nothing of the module left, still succeeds and leaves the file
    // unchanged.
    EXPECT_EQ(TolvaPlatform_UnregisterModule(TOLVAX_ACTIVEX_MODULE), S_OK);  // nothing left
    EXPECT_EQ(ReadWholeFile(registry.path()), before);
}

}  // namespace
