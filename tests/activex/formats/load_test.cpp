// Load and Unload: the file checks and their codes, syntax errors, loading
// twice, and what stays in the format layer.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tolva/tolvax/tolvax.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <thread>

#include "formats_control_fixture.h"

using namespace tolva_test;
using Tolva::Platform::Variant;
using TolvaX::CTolvaX;

namespace {

class LoadTest : public FormatsControlTest {};

TEST_F(LoadTest, ANewControlHasNothingLoaded) {
    ComPtr<IDispatch> control = NewControl();
    EXPECT_FALSE(IsLoading(control.get()));
    EXPECT_FALSE(Unload(control.get()));
    EXPECT_EQ(Get(control.get(), u"MsgNames").vt, VT_EMPTY);
    EXPECT_EQ(Get(control.get(), u"TagNames").vt, VT_EMPTY);
}

TEST_F(LoadTest, PathsThatAreNoFileGiveTheirCodesAndLeaveTheControlUnloaded) {
    namespace fs = std::filesystem;
    fs::create_directory(dir() + "/plain");
    fs::create_directory(dir() + "/.hidden");
    fs::create_directory(dir() + "/readonly");
    fs::create_directory(dir() + "/.hidden_readonly");
    fs::permissions(dir() + "/readonly", fs::perms(0555));
    fs::permissions(dir() + "/.hidden_readonly", fs::perms(0555));
    fs::create_directory_symlink(dir() + "/plain", dir() + "/link");
    fs::create_directory_symlink(dir() + "/readonly", dir() + "/readonly_link");
    fs::create_symlink(dir() + "/gone.sml", dir() + "/dangling");
    ASSERT_EQ(::mkfifo((dir() + "/pipe").c_str(), 0600), 0);

    const struct {
        std::string path;
        int32_t code;
    } cases[] = {
        {dir() + "/missing.sml", TolvaX::FileNotFound},
        {dir() + "/dangling", TolvaX::FileNotFound},
        {"", TolvaX::FileNotFound},
        {dir() + "/no_such_dir/tool.sml", TolvaX::PathNotFound},
        {dir() + "/tool.sml/inside.sml", TolvaX::PathNotFound},  // a file on the way
        {dir() + "/plain", TolvaX::UnkownError},
        {dir() + "/plain/", TolvaX::UnkownError},
        {dir() + "/.hidden", TolvaX::DirectoryIsHidden},
        {dir() + "/readonly", TolvaX::DirectoryIsReadOnly},
        {dir() + "/.hidden_readonly", TolvaX::DirectoryIsHidden},  // the first attribute decides
        {dir() + "/link", TolvaX::DirectoryHasAnAssociatedReparsePoint},
        {dir() + "/readonly_link", TolvaX::DirectoryIsReadOnly},
        {dir() + "/" + std::string(300, 'x'), TolvaX::UnkownError},  // name too long
        // A pipe nobody writes to: reading it would wait for ever.
        {dir() + "/pipe", TolvaX::UnkownError},
    };
    ComPtr<IDispatch> control = NewControl();
    for (const auto& c : cases) {
        EXPECT_EQ(Load(control.get(), c.path), c.code) << c.path;
        EXPECT_FALSE(IsLoading(control.get())) << c.path;
    }
    EXPECT_EQ(Load(control.get(), tool()), TolvaX::Success);
    fs::permissions(dir() + "/readonly", fs::perms(0755));
    fs::permissions(dir() + "/.hidden_readonly", fs::perms(0755));
}

TEST_F(LoadTest, ANameWithANulInsideNamesNoFile) {
    // Cut at the NUL it would name the tool's file.
    std::u16string path(tool().begin(), tool().end());
    path += u'\0';
    path += u"junk";
    Variant p = Variant::String(path);
    ComPtr<IDispatch> control = NewControl();
    EXPECT_EQ(Code(control.get(), u"Load", {p}), TolvaX::FileNotFound);
    EXPECT_FALSE(IsLoading(control.get()));
}

TEST_F(LoadTest, AFileBehindADirectoryWithoutAccessGivesAccessDenied) {
    namespace fs = std::filesystem;
    fs::create_directory(dir() + "/closed");
    WriteFile("closed/tool.sml", kToolSml);
    fs::permissions(dir() + "/closed", fs::perms::none);
    const std::string path = dir() + "/closed/tool.sml";
    ComPtr<IDispatch> control = NewControl();
    if (::geteuid() != 0) {
        EXPECT_EQ(Load(control.get(), path), TolvaX::AccessDenied);
        EXPECT_FALSE(IsLoading(control.get()));
    } else {
        // Nothing is denied to root: a child gives its rights up and asks.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(100);
            const int32_t code = Load(control.get(), path);
            ::_exit(IsLoading(control.get()) ? 101 : code);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), TolvaX::AccessDenied);
    }
    fs::permissions(dir() + "/closed", fs::perms(0755));
}

TEST_F(LoadTest, ASyntaxErrorGivesParsingErrorAndACorrectedFileLoads) {
    const std::string path =
        WriteFile("draft.sml", "Status: S1F4\n<L [2]\n  <U1 [1] TAG=VALUE>\n.\n");
    ComPtr<IDispatch> control = NewControl();
    EXPECT_EQ(Load(control.get(), path), TolvaX::ParsingError);
    EXPECT_FALSE(IsLoading(control.get()));
    EXPECT_EQ(Get(control.get(), u"MsgNames").vt, VT_EMPTY);

    WriteFile("draft.sml", "Status: S1F4\n<L [1]\n  <U1 [1] TAG=VALUE>\n>.\n");
    EXPECT_EQ(Load(control.get(), path), TolvaX::Success);
    EXPECT_TRUE(IsLoading(control.get()));
    EXPECT_EQ(NamesOf(Get(control.get(), u"MsgNames")), std::vector<std::string>{"Status"});
}

TEST_F(LoadTest, LoadingTwiceNeedsAnUnloadBetween) {
    ComPtr<IDispatch> control = NewControl();
    ASSERT_EQ(Load(control.get(), tool()), TolvaX::Success);
    EXPECT_TRUE(IsLoading(control.get()));
    EXPECT_EQ(NamesOf(Get(control.get(), u"MsgNames")),
              (std::vector<std::string>{"Are_You_There", "Status", "Model", "Bytes"}));
    EXPECT_EQ(NamesOf(Get(control.get(), u"TagNames")),
              (std::vector<std::string>{"VALUE", "TRIPLE", "MDLN", "SOFTREV", "ANY"}));

    // Whatever the path: a loaded control loads nothing more.
    EXPECT_EQ(Load(control.get(), tool()), TolvaX::FileAlreadyLoaded);
    EXPECT_EQ(Load(control.get(), dir() + "/missing.sml"), TolvaX::FileAlreadyLoaded);

    EXPECT_TRUE(Unload(control.get()));
    EXPECT_FALSE(IsLoading(control.get()));
    EXPECT_FALSE(Unload(control.get()));
    EXPECT_EQ(Get(control.get(), u"MsgNames").vt, VT_EMPTY);
    EXPECT_EQ(Load(control.get(), tool()), TolvaX::Success);
    EXPECT_TRUE(IsLoading(control.get()));
}

TEST_F(LoadTest, AFileWithoutTagsLoadsAndHasNoTagNames) {
    const std::string path = WriteFile("plain.sml", "Are_You_There: S1F1 W.\n");
    ComPtr<IDispatch> control = NewControl();
    ASSERT_EQ(Load(control.get(), path), TolvaX::Success);
    EXPECT_EQ(NamesOf(Get(control.get(), u"MsgNames")), std::vector<std::string>{"Are_You_There"});
    EXPECT_EQ(Get(control.get(), u"TagNames").vt, VT_EMPTY);
}

TEST_F(LoadTest, TheNamesAreReadOnly) {
    ComPtr<IDispatch> control = NewControl();
    ASSERT_EQ(Load(control.get(), tool()), TolvaX::Success);
    for (const char16_t* name : {u"MsgNames", u"TagNames"})
        EXPECT_EQ(Put(control.get(), name, Variant::I4(1)), DISP_E_MEMBERNOTFOUND);
}

// The format layer names what a control loads "SmlFile@<n>", n being the
// number of collections made before: a load of our own tells the next name.
std::string NextNickName(const std::string& file) {
    std::string ours;
    EXPECT_EQ(CTolvaX::Instance().NewMsgFmtCltAndTagClt(ours, file), TolvaX::Success);
    const int n = std::stoi(ours.substr(ours.find('@') + 1));
    EXPECT_EQ(CTolvaX::Instance().DeleteFmtClt(ours.c_str()), TolvaX::Success);
    EXPECT_EQ(CTolvaX::Instance().DeleteTagClt(ours.c_str()), TolvaX::Success);
    return "SmlFile@" + std::to_string(n + 1);
}

TEST_F(LoadTest, WhatAControlLoadedStaysLoadedAfterTheControlIsGone) {
    const std::string nick = NextNickName(tool());
    {
        ComPtr<IDispatch> control = NewControl();
        ASSERT_EQ(Load(control.get(), tool()), TolvaX::Success);
    }
    Variant names;
    EXPECT_EQ(CTolvaX::Instance().GetMsgNames(nick.c_str(), &names), TolvaX::Success);
    EXPECT_EQ(NamesOf(names).size(), 4u);
    EXPECT_EQ(CTolvaX::Instance().DeleteFmtClt(nick.c_str()), TolvaX::Success);
    EXPECT_EQ(CTolvaX::Instance().DeleteTagClt(nick.c_str()), TolvaX::Success);
}

TEST_F(LoadTest, UnloadSucceedsWhenSomeoneElseRemovedACollectionFirst) {
    for (const bool formats : {true, false}) {
        const std::string nick = NextNickName(tool());
        ComPtr<IDispatch> control = NewControl();
        ASSERT_EQ(Load(control.get(), tool()), TolvaX::Success);
        if (formats)
            ASSERT_EQ(CTolvaX::Instance().DeleteFmtClt(nick.c_str()), TolvaX::Success);
        else
            ASSERT_EQ(CTolvaX::Instance().DeleteTagClt(nick.c_str()), TolvaX::Success);
        EXPECT_TRUE(Unload(control.get())) << formats;
        EXPECT_FALSE(IsLoading(control.get()));
        Variant names;
        EXPECT_EQ(CTolvaX::Instance().GetMsgNames(nick.c_str(), &names),
                  TolvaX::NoSuchHandleIDforFmts);
        EXPECT_EQ(CTolvaX::Instance().GetTagNames(nick.c_str(), &names),
                  TolvaX::NoSuchHandleIDforTags);
        EXPECT_EQ(Load(control.get(), tool()), TolvaX::Success);
        EXPECT_TRUE(Unload(control.get()));
    }
}

TEST_F(LoadTest, TwoControlsLoadingOneFileHoldTwoCopies) {
    ComPtr<IDispatch> first = NewControl();
    ComPtr<IDispatch> second = NewControl();
    ASSERT_EQ(Load(first.get(), tool()), TolvaX::Success);
    ASSERT_EQ(Load(second.get(), tool()), TolvaX::Success);

    Variant value = Variant::VectorOf<int32_t>(VT_I4, std::vector<int32_t>{9});
    Variant tag = Variant::CodePageString("VALUE"), zero = Variant::I4(0),
            u1 = Variant::I4(UINT_1_TYPE), one = Variant::I4(1);
    EXPECT_EQ(Code(first.get(), u"SetItemValueByVal", {tag, zero, u1, one, value}), 0);
    Variant out;
    Variant ref;
    ref.vt = VT_BYREF | VT_VARIANT;
    ref.pvarVal = &out;
    EXPECT_EQ(Code(second.get(), u"GetItemValue", {tag, zero, ref}), TolvaX::NoSuchTagName);

    EXPECT_TRUE(Unload(first.get()));
    EXPECT_TRUE(IsLoading(second.get()));
    EXPECT_EQ(NamesOf(Get(second.get(), u"MsgNames")).size(), 4u);
    EXPECT_TRUE(Unload(second.get()));
}

TEST_F(LoadTest, LoadsAndUnloadsFromTwoThreadsAtOnceLeaveOneOutcome) {
    ComPtr<IDispatch> control = NewControl();
    for (int round = 0; round < 20; ++round) {
        int32_t loads[2] = {};
        {
            std::latch start(2);
            std::jthread a([&] {
                start.arrive_and_wait();
                loads[0] = Load(control.get(), tool());
            });
            std::jthread b([&] {
                start.arrive_and_wait();
                loads[1] = Load(control.get(), tool());
            });
        }
        EXPECT_EQ(std::min(loads[0], loads[1]), TolvaX::Success);
        EXPECT_EQ(std::max(loads[0], loads[1]), TolvaX::FileAlreadyLoaded);

        bool unloads[2] = {};
        {
            std::latch start(2);
            std::jthread a([&] {
                start.arrive_and_wait();
                unloads[0] = Unload(control.get());
            });
            std::jthread b([&] {
                start.arrive_and_wait();
                unloads[1] = Unload(control.get());
            });
        }
        EXPECT_NE(unloads[0], unloads[1]);
        EXPECT_FALSE(IsLoading(control.get()));
    }
}

}  // namespace
