// A process in which nothing has been loaded yet. One test, so that it runs
// first whether CTest starts it alone or the suite runs whole.
#include <gtest/gtest.h>
#include <tolva/tolvax.h>
#include <tolva/tolvax/collections.h>
#include <tolva/tolvax/tolvax.h>

#include <string>

#include "formats_support.h"

using namespace formats_test;

TEST(FreshProcess, DefaultNickNamesAndEmptyRegistries) {
    TolvaX::CSMLFileManagement& registry = TolvaX::CSMLFileManagement::Instance();
    EXPECT_EQ(registry.GetDefaultNickName(), "SmlFile@0");
    // Nothing of either kind was ever registered.
    EXPECT_EQ(X().DeleteFmtClt("SmlFile@0"), TolvaX::InternalError);
    EXPECT_EQ(X().DeleteTagClt("SmlFile@0"), TolvaX::InternalError);

    // One format collection and one tag collection make the count 1.
    EXPECT_EQ(X().NewMsgFmtClt("formats", Example("equipment.sml").c_str()), TolvaX::Success);
    EXPECT_EQ(registry.GetDefaultNickName(), "SmlFile@1");
    EXPECT_EQ(X().DeleteTagClt("formats"), TolvaX::InternalError);
    EXPECT_EQ(X().NewTagClt("tags", Example("equipment.sml").c_str()), TolvaX::Success);
    EXPECT_EQ(registry.GetDefaultNickName(), "SmlFile@1");
    EXPECT_EQ(X().DeleteFmtClt("formats"), TolvaX::Success);
    EXPECT_EQ(X().DeleteTagClt("tags"), TolvaX::Success);
    EXPECT_EQ(registry.GetDefaultNickName(), "SmlFile@1");
    // Emptied registries still exist.
    EXPECT_EQ(X().DeleteFmtClt("formats"), TolvaX::NoSuchTargetExit);
    EXPECT_EQ(X().DeleteTagClt("tags"), TolvaX::NoSuchTargetExit);

    std::string nick;
    EXPECT_EQ(X().NewMsgFmtCltAndTagClt(nick, Example("equipment.sml")), TolvaX::Success);
    EXPECT_EQ(nick, "SmlFile@1");
    EXPECT_EQ(registry.GetDefaultNickName(), "SmlFile@2");
}
