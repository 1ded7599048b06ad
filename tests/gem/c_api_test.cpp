// The TolvaGem_ functions: result codes for every kind of bad argument, and
// a command callback that answers a host over a real session.
#include <tolva/gem/gem.h>

#include "gem/gem_fixture.h"

namespace tolva_test {
namespace {

using GemC = GemFixture;

TEST_F(GemC, ResultCodesAndValuesAsEncodedItems) {
    TolvaGemEquipment* e = nullptr;
    char error[256] = {};
    std::ofstream(dir.path() + "/bad.toml") << "[[variables]]\nid = 1\n";
    EXPECT_EQ(TolvaGem_CreateFromModel((dir.path() + "/bad.toml").c_str(), &e, error, sizeof error),
              TOLVAGEM_ERR_MODEL);
    EXPECT_NE(std::string(error).find("bad.toml:1"), std::string::npos) << error;
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(TolvaGem_CreateFromModel(nullptr, &e, error, sizeof error), TOLVAGEM_ERR_ARGUMENT);

    ExampleModel();
    ASSERT_EQ(
        TolvaGem_CreateFromModel((dir.path() + "/equipment.toml").c_str(), &e, error, sizeof error),
        TOLVAGEM_OK)
        << error;
    const std::vector<uint8_t> u4 = Value::U4(12).Encode();
    const std::vector<uint8_t> u1 = Value::U1(12).Encode();
    EXPECT_EQ(TolvaGem_SetValue(e, 1003, u4.data(), u4.size()), TOLVAGEM_OK);
    EXPECT_EQ(TolvaGem_SetValue(e, 1003, u1.data(), u1.size()), TOLVAGEM_ERR_FORMAT);
    EXPECT_EQ(TolvaGem_SetValue(e, 4242, u4.data(), u4.size()), TOLVAGEM_ERR_UNKNOWN_ID);
    EXPECT_EQ(TolvaGem_SetValue(e, 1003, u4.data(), u4.size() - 1), TOLVAGEM_ERR_FORMAT);
    uint8_t small[2];
    size_t needed = 0;
    EXPECT_EQ(TolvaGem_GetValue(e, 1003, small, sizeof small, &needed), TOLVAGEM_ERR_BUFFER);
    EXPECT_EQ(needed, u4.size());
    std::vector<uint8_t> back(needed);
    EXPECT_EQ(TolvaGem_GetValue(e, 1003, back.data(), back.size(), &needed), TOLVAGEM_OK);
    EXPECT_EQ(back, u4);
    EXPECT_EQ(TolvaGem_FireEvent(e, 4242), TOLVAGEM_ERR_UNKNOWN_ID);
    EXPECT_EQ(TolvaGem_SetAlarm(e, 4242), TOLVAGEM_ERR_UNKNOWN_ID);
    EXPECT_EQ(TolvaGem_SendTerminal(e, 0, nullptr), TOLVAGEM_ERR_ARGUMENT);
    EXPECT_EQ(TolvaGem_Start(e, nullptr, error, sizeof error), TOLVAGEM_ERR_ARGUMENT);
    EXPECT_EQ(TolvaGem_FireEvent(nullptr, 100), TOLVAGEM_ERR_ARGUMENT);
    int32_t comm = 0, control = 0;
    EXPECT_EQ(TolvaGem_GetStates(e, &comm, &control), TOLVAGEM_OK);
    EXPECT_EQ(control, 5);

    // A command answered by a C callback, over a real session.
    struct Seen {
        std::string name;
        std::string params;
    } seen;
    ASSERT_EQ(
        TolvaGem_OnRemoteCommand(
            e, "START",
            [](void* user, const char* name, const uint8_t* params, size_t length) -> int32_t {
                auto* s = static_cast<Seen*>(user);
                s->name = name;
                Value v;
                Value::Decode(params, length, v);
                s->params = v.ToSml();
                return 4;
            },
            &seen),
        TOLVAGEM_OK);
    port = FreePort();
    const TolvaSettings link = PassiveSettings(port);
    ASSERT_EQ(TolvaGem_Start(e, &link, error, sizeof error), TOLVAGEM_OK) << error;
    ASSERT_TRUE(host.ConnectHsms(port));
    ASSERT_TRUE(host.WaitPrimary(1, 13));
    ASSERT_TRUE(WaitUntil([&] {
        int32_t c = 0;
        return TolvaGem_GetStates(e, &c, nullptr) == TOLVAGEM_OK && c == 4;  // communicating
    }));
    auto reply = host.Request(
        2, 41,
        Value::List({Value::Text("START"),
                     Value::List({Value::List({Value::Text("LOTID"), Value::Text("L9")})})}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body.ToSml(), "<L <B 0x04> <L>>");
    EXPECT_EQ(seen.name, "START");
    EXPECT_EQ(seen.params, R"(<L <L <A "LOTID"> <A "L9">>>)");
    EXPECT_EQ(TolvaGem_Destroy(e), TOLVAGEM_OK);
    EXPECT_EQ(TolvaGem_Destroy(nullptr), TOLVAGEM_OK);
}

}  // namespace
}  // namespace tolva_test
