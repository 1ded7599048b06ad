// The example equipment on a SECS-I line (two pseudo-terminal pairs joined
// by the line simulator) driven by a host session on the other end.
#include "gem/gem_fixture.h"
#include "support/line_simulator.h"

namespace tolva_test {
namespace {

using GemSecs1 = GemFixture;

TEST_F(GemSecs1, EquipmentOnASerialLine) {
    LineSimulator line({});
    ASSERT_TRUE(line.ok());
    equipment = std::make_unique<Equipment>(std::move(*ExampleModel()));
    TolvaPlatform_MapComPort(41, line.PathA().c_str());
    TolvaSettings s{};
    s.lCOMM_Mode = SECS_MODE;
    s.lCOMPort = 41;
    s.lDeviceID_SECS = 0;
    s.T1 = 0.5f;
    s.T2 = 2.0f;
    s.T3_SECS = 10;
    s.T4 = 10;
    s.RTY = 3;
    s.lBaudRate = 115200;
    s.SECS_Connect_Mode = SECS_EQUIP_MODE;
    ASSERT_TRUE(host.OpenSecs1(42, line.PathB()));
    std::string error;
    ASSERT_TRUE(equipment->Start(s, error)) << error;

    ASSERT_TRUE(host.WaitPrimary(1, 13));
    ASSERT_TRUE(WaitUntil([&] { return equipment->commState() == CommState::Communicating; }));
    auto s1f4 = host.Request(1, 3, U4s({1001}));
    ASSERT_TRUE(s1f4);
    EXPECT_EQ(s1f4->body.ToSml(), "<L <U1 1>>");
    auto link = host.Request(
        2, 33,
        Value::List({Value::U4(1), Value::List({Value::List({Value::U4(5), U4s({1001})})})}));
    EXPECT_EQ(Code(link), 0);
    EXPECT_EQ(
        Code(host.Request(
            2, 35,
            Value::List({Value::U4(1), Value::List({Value::List({Value::U4(100), U4s({5})})})}))),
        0);
    auto start = host.Request(2, 41, Value::List({Value::Text("START"), Value::List()}));
    ASSERT_TRUE(start);
    EXPECT_EQ(start->body.ToSml(), "<L <B 0x00> <L>>");
    auto report = host.WaitPrimary(6, 11);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->body[2].ToSml(), "<L <L <U4 5> <L <U1 2>>>>");
    // The equipment's error message travels the line too.
    EXPECT_FALSE(host.Request(42, 1, std::nullopt, 500ms));
    EXPECT_TRUE(host.WaitPrimary(9, 3));
    equipment->Stop();
}

}  // namespace
}  // namespace tolva_test
