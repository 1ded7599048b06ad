// The per-user class registry file: where it lives, what registration writes
// and unregistration removes, and creation that treats the file as outside input.
#include <gtest/gtest.h>
#include <tolva/platform/dispatch.h>
#include <tolva/platform/registry.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/demo_component.h"
#include "support/com_sinks.h"

using namespace Tolva::Platform;
using namespace tolva_test;
namespace fs = std::filesystem;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string Value(const std::string& key, const std::string& name = "") {
    std::string value;
    return SUCCEEDED(ReadRegistryValue(key, name, &value)) ? value : "<missing>";
}

std::string RegistryPathNow() {
    char buffer[4096];
    TolvaPlatform_GetClassRegistryPath(buffer, sizeof buffer);
    return buffer;
}

// Sets or clears an environment variable for the life of the object.
class EnvVar {
  public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

HRESULT CreateDemo(const char* prog_id, ComPtr<IDispatch>* out) {
    return TolvaPlatform_CreateInstanceByProgID(prog_id, &IDispatch::iid,
                                                reinterpret_cast<void**>(out->Receive()));
}

}  // namespace

TEST(ClassRegistry, LocationFromOverrideVariableConfigHomeAndHome) {
    EnvVar explicit_path("TOLVA_CLASS_REGISTRY", nullptr);
    EnvVar config("XDG_CONFIG_HOME", "/xdg");
    EnvVar home("HOME", "/home/user");
    TolvaPlatform_SetClassRegistryPath(nullptr);
    EXPECT_EQ(RegistryPathNow(), "/xdg/tolva/classes.reg");
    {
        EnvVar relative_config("XDG_CONFIG_HOME", "relative");
        EXPECT_EQ(RegistryPathNow(), "/home/user/.config/tolva/classes.reg");
    }
    {
        EnvVar chosen("TOLVA_CLASS_REGISTRY", "/srv/reg/classes.reg");
        EXPECT_EQ(RegistryPathNow(), "/srv/reg/classes.reg");
        EnvVar relative("TOLVA_CLASS_REGISTRY", "classes.reg");
        EXPECT_EQ(TolvaPlatform_GetClassRegistryPath(nullptr, 0), 0u);  // refused, not searched
        CLSID clsid{};
        EXPECT_EQ(TolvaPlatform_CLSIDFromProgID("TolvaDemo.Demo.1", &clsid), CO_E_CLASSSTRING);
    }
    EXPECT_EQ(TolvaPlatform_SetClassRegistryPath("/tmp/over.reg"), S_OK);
    EXPECT_EQ(RegistryPathNow(), "/tmp/over.reg");
    EXPECT_EQ(TolvaPlatform_SetClassRegistryPath("over.reg"), E_INVALIDARG);
    EXPECT_EQ(RegistryPathNow(), "/tmp/over.reg");
    char small[5];
    EXPECT_EQ(TolvaPlatform_GetClassRegistryPath(small, sizeof small), 13u);
    EXPECT_STREQ(small, "/tmp");
    TolvaPlatform_SetClassRegistryPath(nullptr);
}

TEST(ClassRegistry, RegistrationWritesTheClassKeys) {
    TempRegistry registry;
    ASSERT_EQ(TolvaPlatform_RegisterModule(TOLVA_DEMO_MODULE), S_OK);
    const std::string module = fs::canonical(TOLVA_DEMO_MODULE).string();
    const std::string clsid = "CLSID\\" + GuidToString(kDemoClass);
    const std::string lib = "TypeLib\\" + GuidToString(kDemoLibrary) + "\\1.0";
    struct Case {
        std::string key, name, value;
    } cases[] = {
        {"TolvaDemo.Demo.1", "", "Demo Class"},
        {"TolvaDemo.Demo.1\\CLSID", "", GuidToString(kDemoClass)},
        {"TolvaDemo.Demo", "", "Demo Class"},
        {"TolvaDemo.Demo\\CLSID", "", GuidToString(kDemoClass)},
        {"TolvaDemo.Demo\\CurVer", "", "TolvaDemo.Demo.1"},
        {clsid, "", "Demo Class"},
        {clsid + "\\ProgID", "", "TolvaDemo.Demo.1"},
        {clsid + "\\VersionIndependentProgID", "", "TolvaDemo.Demo"},
        {clsid + "\\InprocServer32", "", module},
        {clsid + "\\InprocServer32", "ThreadingModel", "Apartment"},
        {clsid + "\\ToolboxBitmap32", "", module + ", 101"},
        {clsid + "\\MiscStatus", "", "0"},
        {clsid + "\\MiscStatus\\1", "", "132497"},
        {clsid + "\\TypeLib", "", GuidToString(kDemoLibrary)},
        {clsid + "\\Version", "", "1.0"},
        {"clsid\\" + GuidToString(kDemoPage) + "\\inprocserver32", "", module},  // any case
        {lib, "", "Demo 1.0 Type Library"},
        {lib + "\\0\\linux64", "", module},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Value(c.key, c.name), c.value) << c.key;
    const std::string text = ReadFile(registry.path());
    for (const char* flag_key : {"[TolvaDemo.Demo.1\\Insertable]", "\\Programmable]", "\\Control]"})
        EXPECT_NE(text.find(flag_key), std::string::npos) << flag_key;
    struct stat st {};
    ASSERT_EQ(::stat(registry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ClassRegistry, UnregistrationLeavesTheFileAsItWas) {
    TempRegistry registry;
    // No file before: none after.
    ASSERT_EQ(TolvaPlatform_RegisterModule(TOLVA_DEMO_MODULE), S_OK);
    ASSERT_EQ(TolvaPlatform_UnregisterModule(TOLVA_DEMO_MODULE), S_OK);
    EXPECT_FALSE(fs::exists(registry.path()));

    // Someone else's classes, sharing the CLSID and TypeLib roots: kept byte for byte.
    const std::vector<RegistryEntry> others = {
        {"Other.Thing.1\\CLSID", "", "{00000000-0000-0000-0000-000000000001}"},
        {"CLSID\\{00000000-0000-0000-0000-000000000001}\\InprocServer32", "", "/opt/o.so"},
        {"CLSID\\{00000000-0000-0000-0000-000000000001}\\InprocServer32", "ThreadingModel", "Both"},
        {"CLSID\\{00000000-0000-0000-0000-000000000001}\\Programmable"},
        {"TypeLib\\{00000000-0000-0000-0000-000000000002}\\1.0", "", "quote \" slash \\ tab \t"},
    };
    ASSERT_EQ(WriteRegistryEntries(others), S_OK);
    const std::string before = ReadFile(registry.path());
    ASSERT_EQ(TolvaPlatform_RegisterModule(TOLVA_DEMO_MODULE), S_OK);
    EXPECT_NE(ReadFile(registry.path()), before);
    ASSERT_EQ(TolvaPlatform_UnregisterModule(TOLVA_DEMO_MODULE), S_OK);
    EXPECT_EQ(ReadFile(registry.path()), before);
    EXPECT_EQ(Value("TypeLib\\{00000000-0000-0000-0000-000000000002}\\1.0"),
              "quote \" slash \\ tab \t");
    // Unregistering what is not there changes nothing.
    ASSERT_EQ(TolvaPlatform_UnregisterModule(TOLVA_DEMO_MODULE), S_OK);
    EXPECT_EQ(ReadFile(registry.path()), before);
}

TEST(ClassRegistry, CreationByProgIdVersionIndependentProgIdAndClsid) {
    TempRegistry registry;
    ComPtr<IDispatch> object;
    EXPECT_EQ(CreateDemo("TolvaDemo.Demo.1", &object), CO_E_CLASSSTRING);  // nothing registered
    EXPECT_EQ(TolvaPlatform_CreateInstance(&kDemoClass, nullptr, &IDispatch::iid,
                                           reinterpret_cast<void**>(object.Receive())),
              REGDB_E_CLASSNOTREG);
    ASSERT_EQ(TolvaPlatform_RegisterModule(TOLVA_DEMO_MODULE), S_OK);

    EXPECT_EQ(CreateDemo("TolvaDemo.Demo.1", &object), S_OK);
    EXPECT_TRUE(object);
    EXPECT_EQ(CreateDemo("tolvademo.demo", &object), S_OK);
    EXPECT_EQ(CreateDemo("TolvaDemo.Nothing.1", &object), CO_E_CLASSSTRING);
    EXPECT_FALSE(object);
    CLSID clsid{};
    ASSERT_EQ(TolvaPlatform_CLSIDFromProgID("TolvaDemo.Demo", &clsid), S_OK);
    EXPECT_TRUE(clsid == kDemoClass);
    EXPECT_EQ(TolvaPlatform_CreateInstance(&clsid, nullptr, &IDispatch::iid,
                                           reinterpret_cast<void**>(object.Receive())),
              S_OK);
    ComPtr<IUnknown> outer(object.get());
    EXPECT_EQ(TolvaPlatform_CreateInstance(&clsid, outer.get(), &IDispatch::iid,
                                           reinterpret_cast<void**>(object.Receive())),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(TolvaPlatform_CreateInstance(&clsid, nullptr, &IClassFactory::iid,
                                           reinterpret_cast<void**>(object.Receive())),
              E_NOINTERFACE);
    // Registered but not in the module.
    const CLSID stranger = ParseGuid("{11111111-2222-3333-4444-555555555555}");
    WriteRegistryEntries(
        std::vector<RegistryEntry>{{"CLSID\\" + GuidToString(stranger) + "\\InprocServer32", "",
                                    fs::canonical(TOLVA_DEMO_MODULE).string()}});
    EXPECT_EQ(TolvaPlatform_CreateInstance(&stranger, nullptr, &IDispatch::iid,
                                           reinterpret_cast<void**>(object.Receive())),
              CLASS_E_CLASSNOTAVAILABLE);

    ComPtr<ITolvaTypeLib> lib;
    ASSERT_EQ(TolvaPlatform_LoadRegTypeLib(&kDemoLibrary, 1, 0, lib.Receive()), S_OK);
    TOLVA_TLIBATTR attr{};
    lib->GetLibAttr(&attr);
    EXPECT_TRUE(attr.guid == kDemoLibrary);
    EXPECT_EQ(TolvaPlatform_LoadRegTypeLib(&kDemoLibrary, 2, 0, lib.Receive()),
              TYPE_E_LIBNOTREGISTERED);
}

TEST(ClassRegistry, ModulePathsFromTheFileAreCheckedBeforeLoading) {
    TempRegistry registry;
    const CLSID clsid = ParseGuid("{11111111-2222-3333-4444-555555555555}");
    const std::string key = "CLSID\\" + GuidToString(clsid) + "\\InprocServer32";
    const std::string planted = registry.dir() + "/planted.so";
    WriteFile(planted, "not a shared object");
    fs::create_directories(registry.dir() + "/a-directory.so");
    struct Case {
        std::string path;
        HRESULT hr;
    } cases[] = {
        {"libtolva_demo_component.so", CO_E_DLLNOTFOUND},  // relative: never searched for
        {"./planted.so", CO_E_DLLNOTFOUND},
        {"", CO_E_DLLNOTFOUND},
        {registry.dir() + "/a-directory.so", CO_E_DLLNOTFOUND},
        {registry.dir() + "/missing.so", CO_E_DLLNOTFOUND},
        {planted, CO_E_DLLNOTFOUND},                           // not loadable
        {"/lib/x86_64-linux-gnu/libc.so.6", CO_E_ERRORINDLL},  // loads, but no entry point
        {std::string(TOLVA_DEMO_MODULE) + std::string("\0.evil", 6), CO_E_DLLNOTFOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(WriteRegistryEntries(std::vector<RegistryEntry>{{key, "", c.path}}), S_OK);
        ComPtr<IUnknown> object;
        EXPECT_EQ(TolvaPlatform_CreateInstance(&clsid, nullptr, &IUnknown::iid,
                                               reinterpret_cast<void**>(object.Receive())),
                  c.hr);
    }
    EXPECT_EQ(TolvaPlatform_RegisterModule("relative/module.so"), CO_E_DLLNOTFOUND);
}

TEST(ClassRegistry, AFileThatCannotBeUnderstoodIsLeftAlone) {
    TempRegistry registry;
    const std::string texts[] = {
        "[CLSID\\{X}]\n@=\"unterminated\n",
        "@=\"value before any key\"\n",
        "[a\\\\b]\n",
        "[ok]\n\"\"=\"empty name\"\n",
        "[ok]\n@=\"bad escape \\q\"\n",
        "[ok]\n@=\"x\" trailing\n",
        "[ok\n",
        std::string("[ok]\n@=\"nul \0 inside\"\n", 22),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        WriteFile(registry.path(), text);
        EXPECT_EQ(TolvaPlatform_RegisterModule(TOLVA_DEMO_MODULE), REGDB_E_READREGDB);
        EXPECT_EQ(ReadFile(registry.path()), text);
        ComPtr<IDispatch> object;
        EXPECT_EQ(CreateDemo("TolvaDemo.Demo.1", &object), CO_E_CLASSSTRING);
        EXPECT_EQ(TolvaPlatform_CreateInstance(&kDemoClass, nullptr, &IDispatch::iid,
                                               reinterpret_cast<void**>(object.Receive())),
                  REGDB_E_READREGDB);
    }
    EXPECT_EQ(WriteRegistryEntries(std::vector<RegistryEntry>{{"bad]key"}}), E_INVALIDARG);
    EXPECT_EQ(WriteRegistryEntries(std::vector<RegistryEntry>{{"a\\\\b"}}), E_INVALIDARG);
    EXPECT_EQ(WriteRegistryEntries(std::vector<RegistryEntry>{{"line\nbreak"}}), E_INVALIDARG);
}

TEST(ClassRegistry, HandWrittenFilesAndEveryByteOfAValue) {
    TempRegistry registry;
    WriteFile(registry.path(),
              "; written by hand\r\n\r\n[Some.Prog\\CLSID]\r\n@=\"{A4FBEC02-4B23-4946-9FE8-"
              "DBA1C8F06A02}\"\r\n");
    CLSID clsid{};
    EXPECT_EQ(TolvaPlatform_CLSIDFromProgID("Some.Prog", &clsid), S_OK);
    EXPECT_TRUE(clsid == kDemoClass);
    std::string every;
    for (int c = 1; c < 256; ++c)
        every += static_cast<char>(c);
    ASSERT_EQ(WriteRegistryEntries(std::vector<RegistryEntry>{{"Bytes", "all", every}}), S_OK);
    EXPECT_EQ(Value("Bytes", "all"), every);
    EXPECT_EQ(Value("Some.Prog\\CLSID"), "{A4FBEC02-4B23-4946-9FE8-DBA1C8F06A02}");
}

TEST(ClassRegistry, WritersInTwoThreadsLoseNothing) {
    TempRegistry registry;
    auto writer = [](const std::string& prefix) {
        for (int i = 0; i < 25; ++i) {
            const std::string key = prefix + "." + std::to_string(i);
            ASSERT_EQ(WriteRegistryEntries(std::vector<RegistryEntry>{{key, "", "v"}}), S_OK);
        }
    };
    std::thread a(writer, "A");
    std::thread b(writer, "B");
    std::thread registering([] {
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(TolvaPlatform_RegisterModule(TOLVA_DEMO_MODULE), S_OK);
            ASSERT_EQ(TolvaPlatform_UnregisterModule(TOLVA_DEMO_MODULE), S_OK);
        }
    });
    // Readers never see a file half written.
    for (int i = 0; i < 50; ++i) {
        std::string value;
        const HRESULT hr = ReadRegistryValue("A.0", "", &value);
        EXPECT_TRUE(hr == S_OK || hr == REGDB_E_CLASSNOTREG) << std::hex << hr;
    }
    a.join();
    b.join();
    registering.join();
    for (const char* prefix : {"A", "B"}) {
        for (int i = 0; i < 25; ++i)
            EXPECT_EQ(Value(std::string(prefix) + "." + std::to_string(i)), "v");
    }
    EXPECT_EQ(Value("TolvaDemo.Demo.1"), "<missing>");
}
