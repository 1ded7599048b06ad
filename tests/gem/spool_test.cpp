// Spooling: messages held while the host is away survive a restart of the
// equipment and reach the host in order; the host's spool requests.
#include "gem/gem_fixture.h"

namespace tolva_test {
namespace {

using GemSpool = GemFixture;

std::vector<uint64_t> EventIds(ScriptedHost& host, size_t count) {
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < count; ++i) {
        auto m = host.WaitPrimary(6, 11);
        if (!m)
            break;
        ids.push_back(m->body[1].ToId().value_or(0));
    }
    return ids;
}

uint64_t BuiltinEvent(const Model& model, Builtin b) {
    for (const EventDef& e : model.events) {
        if (e.builtin == b)
            return e.id;
    }
    return 0;
}

TEST_F(GemSpool, SpooledReportsSurviveARestartAndArriveInOrder) {
    auto model = ExampleModel();
    const uint64_t activated = BuiltinEvent(*model, Builtin::SpoolActivated);
    const uint64_t deactivated = BuiltinEvent(*model, Builtin::SpoolDeactivated);
    StartEquipment(*model);
    Connect();
    ASSERT_EQ(
        Code(host.Request(
            2, 33,
            Value::List({Value::U4(1), Value::List({Value::List({Value::U4(7), U4s({1001})})})}))),
        0);
    ASSERT_EQ(
        Code(host.Request(
            2, 35,
            Value::List({Value::U4(2), Value::List({Value::List({Value::U4(100), U4s({7})})})}))),
        0);
    host.Close();
    ASSERT_TRUE(WaitUntil([&] { return equipment->commState() != CommState::Communicating; }));
    for (uint64_t ce : {100, 101, 102})
        ASSERT_TRUE(equipment->FireEvent(ce));
    EXPECT_EQ(equipment->SpoolCount(), 4u);  // the activation's own report first

    // A new equipment of the same model reads the spool and the reports back.
    equipment.reset();
    StartEquipment(*model);
    EXPECT_EQ(equipment->SpoolCount(), 4u);
    Connect();
    EXPECT_EQ(EventIds(host, 5), (std::vector<uint64_t>{activated, 100, 101, 102, deactivated}));
    EXPECT_EQ(equipment->SpoolCount(), 0u);
    auto s6f16 = host.Request(6, 15, Value::U4(100));
    ASSERT_TRUE(s6f16);
    EXPECT_EQ(s6f16->body[2].ToSml(), "<L <L <U4 7> <L <U1 1>>>>");
}

TEST_F(GemSpool, HostTransmitsOrPurgesTheSpoolAndChoosesWhatIsSpooled) {
    auto model = ExampleModel();
    model->settings.spoolAutoUnload = false;
    model->settings.maxSpoolMessages = 3;
    StartEquipment(*model);
    Connect();
    EXPECT_EQ(Code(host.Request(6, 23, Value::Binary({0}))), 2);  // nothing spooled
    auto s2f43 = [&](std::vector<Value> streams) {
        return host.Request(2, 43, Value::List(std::move(streams)));
    };
    auto stream = [](uint8_t s, std::vector<Value> fns) {
        return Value::List({Value::U1(s), Value::List(std::move(fns))});
    };
    struct Case {
        const char* what;
        std::optional<GemMessage> reply;
        const char* sml;
    } cases[] = {
        {"stream 1", s2f43({stream(1, {})}), "<L <B 0x01> <L <L <U1 1> <B 0x01> <L>>>>"},
        {"unknown stream", s2f43({stream(3, {})}), "<L <B 0x01> <L <L <U1 3> <B 0x02> <L>>>>"},
        {"unknown function", s2f43({stream(6, {Value::U1(13)})}),
         "<L <B 0x01> <L <L <U1 6> <B 0x03> <L <U1 13>>>>>"},
        {"a reply", s2f43({stream(6, {Value::U1(12)})}),
         "<L <B 0x01> <L <L <U1 6> <B 0x04> <L <U1 12>>>>>"},
        {"only S6F11", s2f43({stream(6, {Value::U1(11)})}), "<L <B 0x00> <L>>"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.reply) << c.what;
        EXPECT_EQ(c.reply->body.ToSml(), c.sml) << c.what;
    }

    host.Close();
    ASSERT_TRUE(WaitUntil([&] { return equipment->commState() != CommState::Communicating; }));
    for (uint64_t ce : {100, 101, 102, 100})
        equipment->FireEvent(ce);
    ASSERT_TRUE(equipment->SetAlarm(1));     // S5 is no longer spooled
    EXPECT_EQ(equipment->SpoolCount(), 3u);  // full: the rest was discarded

    ScriptedHost again;
    ASSERT_TRUE(again.ConnectHsms(port));
    ASSERT_TRUE(WaitUntil([&] { return equipment->commState() == CommState::Communicating; }));
    EXPECT_FALSE(again.WaitPrimary(6, 11, 200ms));  // held until asked for
    EXPECT_EQ(Code(again.Request(6, 23, Value::Binary({0}))), 0);
    EXPECT_EQ(EventIds(again, 3).size(), 3u);
    EXPECT_TRUE(WaitUntil([&] { return equipment->SpoolCount() == 0; }));

    again.Close();
    ASSERT_TRUE(WaitUntil([&] { return equipment->commState() != CommState::Communicating; }));
    equipment->FireEvent(100);
    ScriptedHost third;
    ASSERT_TRUE(third.ConnectHsms(port));
    ASSERT_TRUE(WaitUntil([&] { return equipment->commState() == CommState::Communicating; }));
    EXPECT_EQ(Code(third.Request(6, 23, Value::Binary({1}))), 0);  // purge
    EXPECT_EQ(equipment->SpoolCount(), 0u);
    EXPECT_EQ(Code(third.Request(6, 23, Value::Binary({1}))), 2);
}

}  // namespace
}  // namespace tolva_test
