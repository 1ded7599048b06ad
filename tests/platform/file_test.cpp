#include <gtest/gtest.h>
#include <tolva/platform/file.h>
#include <tolva/platform/text.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/wait.h"

using namespace Tolva::Platform;
namespace fs = std::filesystem;

TEST(Files, ExecutableDirectoryHoldsTheRunningProgram) {
    const std::string dir = ExecutableDirectory();
    EXPECT_EQ(fs::path(dir), fs::canonical("/proc/self/exe").parent_path());
    EXPECT_NE(dir.back(), '/');
}

TEST(Files, CreateDirectoryAcceptsAnExistingOneButNotAMissingParent) {
    tolva_test::TempDir temp;
    const std::string dir = temp.path() + "/HSMS_Log";
    EXPECT_TRUE(CreateDirectory(dir));
    EXPECT_TRUE(CreateDirectory(dir));
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_FALSE(CreateDirectory(temp.path() + "/missing/child"));
    std::ofstream(temp.path() + "/plain");
    EXPECT_FALSE(CreateDirectory(temp.path() + "/plain"));
}

TEST(Files, WildcardListingAndDeletion) {
    tolva_test::TempDir temp;
    for (const char* name :
         {"PA_1_20240507.log", "PA_1_20240508.log", "PA_1_2024050.log", "PA_1_202405077.log",
          "PA_2_20240507.log", "PA_1_20240507.txt", "xPA_1_20240507.log"}) {
        std::ofstream(temp.path() + "/" + name) << "x";
    }
    fs::create_directory(temp.path() + "/PA_1_20240509.log");  // directories never match
    struct Case {
        const char* pattern;
        std::vector<std::string> expected;
    } cases[] = {
        {"PA_1_????????.log", {"PA_1_20240507.log", "PA_1_20240508.log"}},
        {"PA_1_*.log",
         {"PA_1_2024050.log", "PA_1_20240507.log", "PA_1_202405077.log", "PA_1_20240508.log"}},
        {"*_20240507.*",
         {"PA_1_20240507.log", "PA_1_20240507.txt", "PA_2_20240507.log", "xPA_1_20240507.log"}},
        {"none?", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        std::vector<std::string> names = ListFiles(temp.path(), c.pattern);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.expected);
    }
    EXPECT_TRUE(ListFiles(temp.path() + "/missing", "*").empty());
    EXPECT_TRUE(DeleteFile(temp.path() + "/PA_1_20240507.log"));
    EXPECT_FALSE(DeleteFile(temp.path() + "/PA_1_20240507.log"));
    EXPECT_EQ(ListFiles(temp.path(), "PA_1_????????.log"),
              std::vector<std::string>{"PA_1_20240508.log"});
}

TEST(Text, CodePageKeepsEveryByteAndMarksWideUnits) {
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    const std::u16string wide = CodePageToUtf16(all);
    ASSERT_EQ(wide.size(), 256u);
    EXPECT_EQ(wide[0xE9], u'\u00E9');
    EXPECT_EQ(Utf16ToCodePage(wide), all);
    EXPECT_EQ(Utf16ToCodePage(u"a\u20ACb\u0100"), "a?b?");
}
