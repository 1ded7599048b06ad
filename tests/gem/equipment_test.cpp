// The example equipment driven over a real HSMS-SS session on 127.0.0.1 by a
// raw host: every message family, the standard's codes for bad requests, and
// the communication and control state machines.
#include "gem/gem_fixture.h"

#include <thread>

namespace tolva_test {
namespace {

using GemEquipment = GemFixture;

Value Text(const char* t) {
    return Value::Text(t);
}

// ---------------------------------------------------------- communication

TEST_F(GemEquipment, EstablishesOnConnectAndAnswersTheHostsS1F13) {
    StartExample();
    const auto reply = host.Request(1, 13, Value::List());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body.ToSml(), R"(<L <B 0x00> <L <A "TOLVA-ETCH"> <A "1.0.0">>>)");
    const auto s1f2 = host.Request(1, 1, std::nullopt);
    ASSERT_TRUE(s1f2);
    EXPECT_EQ(s1f2->body.ToSml(), R"(<L <A "TOLVA-ETCH"> <A "1.0.0">>)");
}

TEST_F(GemEquipment, RefusedEstablishmentIsRetriedAfterTheDelayOnTheClock) {
    ManualClockScope clock;
    auto model = ExampleModel();
    StartEquipment(std::move(*model));
    host.SetCommack(1);  // denied
    ASSERT_TRUE(host.ConnectHsms(port));
    ASSERT_TRUE(host.WaitPrimary(1, 13));
    ASSERT_TRUE(WaitUntil([&] { return equipment->commState() == CommState::WaitDelay; }));
    // Nothing happens until the establish-communications delay (10 s) passes.
    EXPECT_EQ(host.CountPrimaries(1, 13), 0u);
    host.SetCommack(0);
    clock.Advance(9'000);
    EXPECT_FALSE(host.WaitPrimary(1, 13, 100ms));
    clock.Advance(1'000);
    ASSERT_TRUE(host.WaitPrimary(1, 13));
    EXPECT_TRUE(WaitUntil([&] { return equipment->commState() == CommState::Communicating; }));
}

TEST_F(GemEquipment, NotCommunicatingAnswersOnlyS1F13AndAbortsTheRest) {
    auto model = ExampleModel();
    StartEquipment(std::move(*model));
    host.SetCommack(std::nullopt);  // the host never answers the equipment's S1F13
    ASSERT_TRUE(host.ConnectHsms(port));
    ASSERT_TRUE(host.WaitPrimary(1, 13));
    const auto abort = host.Request(1, 3, Value::List());
    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->function, 0u);
    EXPECT_EQ(equipment->commState(), CommState::WaitCra);
    ASSERT_TRUE(host.Request(1, 13, Value::List()));
    EXPECT_EQ(equipment->commState(), CommState::Communicating);
}

TEST_F(GemEquipment, DisabledCommunicationDeniesS1F13) {
    StartExample();
    equipment->EnableCommunication(false);
    EXPECT_EQ(equipment->commState(), CommState::Disabled);
    EXPECT_EQ(host.Request(1, 13, Value::List())->body[0].ToSml(), "<B 0x01>");
    equipment->EnableCommunication(true);
    ASSERT_TRUE(host.WaitPrimary(1, 13));
    EXPECT_TRUE(WaitUntil([&] { return equipment->commState() == CommState::Communicating; }));
}

// ---------------------------------------------------------------- control

TEST_F(GemEquipment, ControlStateFollowsTheHostAndTheOperator) {
    StartExample();
    EXPECT_EQ(Code(host.Request(1, 17, std::nullopt)), 2);  // already on-line
    EXPECT_EQ(Code(host.Request(1, 15, std::nullopt)), 0);
    EXPECT_EQ(equipment->controlState(), ControlState::HostOffline);
    // Off-line: every question but S1F13 and S1F17 is aborted.
    for (auto [s, f] : {std::pair{1u, 1u}, {1u, 3u}, {2u, 13u}, {2u, 41u}, {7u, 19u}}) {
        const auto r = host.Request(s, f, Value::List());
        ASSERT_TRUE(r) << s << "," << f;
        EXPECT_EQ(r->function, 0u) << "S" << s << "F" << f;
    }
    EXPECT_EQ(Code(host.Request(1, 17, std::nullopt)), 0);
    EXPECT_EQ(equipment->controlState(), ControlState::OnlineRemote);

    equipment->SwitchLocal();
    EXPECT_EQ(equipment->controlState(), ControlState::OnlineLocal);
    equipment->SwitchOffline();
    EXPECT_EQ(equipment->controlState(), ControlState::EquipmentOffline);
    EXPECT_EQ(Code(host.Request(1, 17, std::nullopt)), 1);  // the operator said no
    equipment->SwitchRemote();
    equipment->SwitchOnline();  // ATTEMPT ON-LINE: S1F1 to the host, which answers
    EXPECT_TRUE(host.WaitPrimary(1, 1));
    EXPECT_TRUE(WaitUntil([&] { return equipment->controlState() == ControlState::OnlineRemote; }));
}

TEST_F(GemEquipment, UnansweredAttemptOnlineEndsInTheConfiguredOfflineState) {
    ManualClockScope clock;
    StartEquipment(std::move(*ExampleModel()));
    Connect();
    equipment->SwitchOffline();
    host.Ignore(1, 1);
    equipment->SwitchOnline();
    ASSERT_TRUE(host.WaitPrimary(1, 1));
    EXPECT_EQ(equipment->controlState(), ControlState::AttemptOnline);
    // T3 runs from the moment the sender reports the message written.
    ASSERT_TRUE(WaitUntil([&] { return SawNotice("sent S1F1"); }));
    clock.Advance(46'000);
    EXPECT_TRUE(
        WaitUntil([&] { return equipment->controlState() == ControlState::EquipmentOffline; }));
}

// -------------------------------------------------------------- variables

TEST_F(GemEquipment, StatusAndDataVariablesWithTheirNamelists) {
    StartExample();
    auto s1f4 = host.Request(1, 3, U4s({1001, 1002, 4242}));
    ASSERT_TRUE(s1f4);
    EXPECT_EQ(s1f4->body.ToSml(), "<L <U1 1> <F4 101.30000305175781> <L>>");
    auto all = host.Request(1, 3, Value::List());
    ASSERT_TRUE(all);
    EXPECT_GT(all->body.Count(), 3u);  // the model's and the standard ones

    auto s1f12 = host.Request(1, 11, U4s({1002, 2001, 7}));
    ASSERT_TRUE(s1f12);
    // A data variable is no status variable: its name stays empty here.
    EXPECT_EQ(s1f12->body.ToSml(),
              R"(<L <L <U4 1002> <A "ChamberPressure"> <A "Pa">> <L <U4 2001> <A ""> <A "">> )"
              R"(<L <U4 7> <A ""> <A "">>>)");
    auto s1f22 = host.Request(1, 21, U4s({2001}));
    ASSERT_TRUE(s1f22);
    EXPECT_EQ(s1f22->body.ToSml(), R"(<L <L <U4 2001> <A "LotId"> <A "">>>)");

    // S1F23 lists every collection event with its data variables.
    auto s1f24 = host.Request(1, 23, Value::List());
    ASSERT_TRUE(s1f24);
    EXPECT_EQ(s1f24->body.Count(), equipment->model().events.size());
    EXPECT_EQ(s1f24->body[0].ToSml(), "<L <U4 100> <L <U4 1001> <U4 2001> <U4 2002>>>");

    ASSERT_TRUE(equipment->SetValue("WaferCount", Value::U4(7)));
    EXPECT_FALSE(equipment->SetValue("WaferCount", Value::U2(7)));  // another format
    EXPECT_EQ(host.Request(1, 3, U4s({1003}))->body.ToSml(), "<L <U4 7>>");
    std::atomic<uint32_t> calls{0};
    ASSERT_TRUE(equipment->SetValueProvider(1003, [&] { return Value::U4(100 + calls++); }));
    EXPECT_EQ(host.Request(1, 3, U4s({1003}))->body.ToSml(), "<L <U4 100>>");
}

TEST_F(GemEquipment, ConstantsAreSetWithinTheirLimitsAllOrNothing) {
    StartExample();
    std::vector<std::pair<uint64_t, std::string>> changed;
    equipment->OnConstantChanged(
        [&](uint64_t id, const Value& v) { changed.emplace_back(id, v.ToSml()); });
    struct Case {
        const char* what;
        Value request;
        int eac;
    } cases[] = {
        {"in range", Value::List({Value::List({Value::U4(3002), Value::U4(30)})}), 0},
        {"unknown ECID",
         Value::List({Value::List({Value::U4(3002), Value::U4(31)}),
                      Value::List({Value::U4(4242), Value::U4(1)})}),
         1},
        {"a status variable", Value::List({Value::List({Value::U4(1001), Value::U1(1)})}), 1},
        {"above max", Value::List({Value::List({Value::U4(3002), Value::U4(51)})}), 3},
        {"below min", Value::List({Value::List({Value::U4(3001), Value::F4(19.5f)})}), 3},
        {"wrong format", Value::List({Value::List({Value::U4(3002), Value::U2(30)})}), 3},
        {"text constant", Value::List({Value::List({Value::U4(3003), Text("Ann")})}), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Code(host.Request(2, 15, c.request)), c.eac) << c.what;
    // Refused requests change nothing, not even their acceptable pairs.
    EXPECT_EQ(host.Request(2, 13, U4s({3002, 3003, 9}))->body.ToSml(),
              R"(<L <U4 30> <A "Ann"> <L>>)");
    EXPECT_EQ(changed.size(), 2u);
    // A list of the wrong shape is no request at all.
    const auto bad = host.Request(2, 15, Value::List({Value::U4(3002)}), 300ms);
    EXPECT_FALSE(bad);
    EXPECT_TRUE(host.WaitPrimary(9, 7));

    auto s2f30 = host.Request(2, 29, U4s({3002}));
    ASSERT_TRUE(s2f30);
    EXPECT_EQ(s2f30->body.ToSml(),
              R"(<L <L <U4 3002> <A "MaxWafers"> <U4 1> <U4 50> <U4 25> <A "">>>)");
}

// ------------------------------------------------------ events and reports

Value DefineReport(uint32_t rptid, std::initializer_list<uint32_t> vids) {
    return Value::List({Value::U4(rptid), U4s(vids)});
}

Value S2F33(std::initializer_list<Value> reports) {
    return Value::List({Value::U4(1), Value::List(std::vector<Value>(reports))});
}

Value S2F35(std::initializer_list<Value> links) {
    return Value::List({Value::U4(2), Value::List(std::vector<Value>(links))});
}

Value Link(uint32_t ceid, std::initializer_list<uint32_t> rptids) {
    return Value::List({Value::U4(ceid), U4s(rptids)});
}

TEST_F(GemEquipment, ReportDefinitionsAndLinksAnswerWithTheStandardCodes) {
    StartExample();
    struct Case {
        const char* what;
        uint32_t function;
        Value body;
        int code;
    } cases[] = {
        {"define", 33, S2F33({DefineReport(10, {1001, 2001})}), 0},
        {"defined again", 33, S2F33({DefineReport(10, {1001})}), 3},
        {"twice in one message", 33, S2F33({DefineReport(11, {1001}), DefineReport(11, {1002})}),
         3},
        {"unknown VID", 33, S2F33({DefineReport(12, {1001, 4242})}), 4},
        {"wrong shape", 33, Value::List({Value::U4(1)}), 2},
        {"RPTID as text", 33, S2F33({Value::List({Text("R"), U4s({1001})})}), 2},
        {"define 20", 33, S2F33({DefineReport(20, {1002})}), 0},
        {"link", 35, S2F35({Link(100, {10, 20})}), 0},
        {"linked again", 35, S2F35({Link(100, {10})}), 3},
        {"unknown CEID", 35, S2F35({Link(4242, {10})}), 4},
        {"unknown RPTID", 35, S2F35({Link(101, {99})}), 5},
        {"report twice", 35, S2F35({Link(101, {10, 10})}), 3},
        {"wrong shape", 35, S2F35({Value::U4(101)}), 2},
        {"enable unknown CEID", 37, Value::List({Value::Bool(true), U4s({4242})}), 1},
        {"enable", 37, Value::List({Value::Bool(true), U4s({100})}), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Code(host.Request(2, c.function, c.body)), c.code) << c.what;

    // The event report is built when the event fires, with the values then.
    ASSERT_TRUE(equipment->SetValue(2001, Text("LOT-7")));
    ASSERT_TRUE(equipment->FireEvent(100));
    auto s6f11 = host.WaitPrimary(6, 11);
    ASSERT_TRUE(s6f11);
    EXPECT_EQ(s6f11->body[1].ToSml(), "<U4 100>");
    EXPECT_EQ(s6f11->body[2].ToSml(),
              R"(<L <L <U4 10> <L <U1 1> <A "LOT-7">>> <L <U4 20> <L <F4 101.30000305175781>>>>)");

    // S6F15 and S6F19 ask for the same without an event.
    EXPECT_EQ(host.Request(6, 15, Value::U4(100))->body[2].Count(), 2u);
    EXPECT_EQ(host.Request(6, 19, Value::U4(10))->body.ToSml(), R"(<L <U1 1> <A "LOT-7">>)");
    EXPECT_EQ(host.Request(6, 19, Value::U4(99))->body.ToSml(), "<L>");

    // Deleting a report unlinks it; deleting all clears every link.
    EXPECT_EQ(Code(host.Request(2, 33, S2F33({DefineReport(10, {})}))), 0);
    EXPECT_EQ(host.Request(6, 15, Value::U4(100))->body[2].Count(), 1u);
    EXPECT_EQ(Code(host.Request(2, 33, S2F33({}))), 0);
    EXPECT_EQ(host.Request(6, 15, Value::U4(100))->body[2].Count(), 0u);

    // A disabled event sends nothing.
    EXPECT_EQ(Code(host.Request(2, 37, Value::List({Value::Bool(false), Value::List()}))), 0);
    host.ClearPrimaries();
    ASSERT_TRUE(equipment->FireEvent(100));
    EXPECT_FALSE(host.WaitPrimary(6, 11, 200ms));
    EXPECT_FALSE(equipment->FireEvent(4242));
}

TEST_F(GemEquipment, RemoteCommandsChangeStateAndFireEventsCarryingIt) {
    StartExample();
    ASSERT_EQ(Code(host.Request(2, 33, S2F33({DefineReport(1, {1001, 2001})}))), 0);
    ASSERT_EQ(Code(host.Request(2, 35, S2F35({Link(100, {1}), Link(101, {1}), Link(102, {1})}))),
              0);
    auto command = [&](const char* name, std::vector<Value> params = {}) {
        return host.Request(2, 41, Value::List({Text(name), Value::List(std::move(params))}));
    };
    auto param = [](const char* name, Value v) { return Value::List({Text(name), std::move(v)}); };

    auto start = command("START", {param("LOTID", Text("L1"))});
    ASSERT_TRUE(start);
    EXPECT_EQ(start->body.ToSml(), "<L <B 0x00> <L>>");
    auto report = host.WaitPrimary(6, 11);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->body[2].ToSml(), R"(<L <L <U4 1> <L <U1 2> <A "L1">>>>)");

    EXPECT_EQ(command("PAUSE")->body.ToSml(), "<L <B 0x00> <L>>");
    EXPECT_EQ(host.WaitPrimary(6, 11)->body[2][0][1][0].ToSml(), "<U1 3>");
    EXPECT_EQ(command("STOP")->body.ToSml(), "<L <B 0x00> <L>>");
    EXPECT_EQ(host.WaitPrimary(6, 11)->body[2][0][1][0].ToSml(), "<U1 1>");

    struct Case {
        const char* what;
        std::optional<GemMessage> reply;
        const char* sml;
    } cases[] = {
        {"unknown command", command("JUMP"), "<L <B 0x01> <L>>"},
        {"unknown parameter", command("START", {param("SPEED", Value::U4(1))}),
         R"(<L <B 0x03> <L <L <A "SPEED"> <B 0x01>>>>)"},
        {"parameter of another format", command("START", {param("LOTID", Value::U4(1))}),
         R"(<L <B 0x03> <L <L <A "LOTID"> <B 0x03>>>>)"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.reply) << c.what;
        EXPECT_EQ(c.reply->body.ToSml(), c.sml) << c.what;
    }

    // S2F49 reaches the same commands.
    auto enhanced = host.Request(
        2, 49, Value::List({Value::U4(1), Text("CHAMBER"), Text("START"), Value::List()}));
    ASSERT_TRUE(enhanced);
    EXPECT_EQ(enhanced->body.ToSml(), "<L <B 0x00> <L>>");

    // ON-LINE LOCAL refuses the host's commands.
    equipment->SwitchLocal();
    EXPECT_EQ(command("STOP")->body.ToSml(), "<L <B 0x02> <L>>");
    equipment->SwitchRemote();

    // A handler takes over from the model's actions.
    equipment->OnRemoteCommand("STOP", [](const CommandRequest& r) {
        return CommandResult{r.params.empty() ? uint8_t{4} : uint8_t{5}, {}};
    });
    EXPECT_EQ(command("STOP")->body.ToSml(), "<L <B 0x04> <L>>");
}

// ------------------------------------------------------------------ alarms

TEST_F(GemEquipment, AlarmsAreReportedListedAndEnabled) {
    StartExample();
    ASSERT_TRUE(host.Request(2, 41, Value::List({Text("ALARM_SET"), Value::List()})));
    auto s5f1 = host.WaitPrimary(5, 1);
    ASSERT_TRUE(s5f1);
    EXPECT_EQ(s5f1->body.ToSml(), R"(<L <B 0x84> <U4 1> <A "Chamber pressure out of range">>)");
    EXPECT_TRUE(host.WaitPrimary(6, 11));  // the alarm's event
    EXPECT_EQ(equipment->AlarmsSet(), std::vector<uint64_t>{1});
    EXPECT_TRUE(equipment->SetAlarm(1));  // already set: nothing sent
    EXPECT_FALSE(host.WaitPrimary(5, 1, 200ms));

    EXPECT_EQ(host.Request(5, 5, Value::Empty(Format::U4))->body.ToSml(),
              R"(<L <L <B 0x84> <U4 1> <A "Chamber pressure out of range">>>)");
    EXPECT_EQ(host.Request(5, 7, std::nullopt)->body.Count(), 1u);

    struct Case {
        const char* what;
        Value body;
        int ackc5;
    } cases[] = {
        {"disable", Value::List({Value::Binary({0}), Value::U4(1)}), 0},
        {"unknown ALID", Value::List({Value::Binary({0x80}), Value::U4(9)}), 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Code(host.Request(5, 3, c.body)), c.ackc5) << c.what;
    EXPECT_EQ(host.Request(5, 7, std::nullopt)->body.ToSml(), "<L>");
    ASSERT_TRUE(host.Request(2, 41, Value::List({Text("ALARM_CLEAR"), Value::List()})));
    EXPECT_FALSE(host.WaitPrimary(5, 1, 200ms));  // disabled: no S5F1
    EXPECT_TRUE(equipment->AlarmsSet().empty());
    EXPECT_FALSE(equipment->SetAlarm(9));
    // Enabling every alarm with a zero-length ALID.
    EXPECT_EQ(
        Code(host.Request(5, 3, Value::List({Value::Binary({0x80}), Value::Empty(Format::U4)}))),
        0);
    EXPECT_EQ(host.Request(5, 7, std::nullopt)->body.Count(), 1u);
}

// ------------------------------------------------------------------- clock

TEST_F(GemEquipment, ClockIsReadAndSetInBothFormats) {
    StartExample();
    auto now = host.Request(2, 17, std::nullopt);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->body.ToText().size(), 16u);
    struct Case {
        const char* time;
        int tiack;
    } cases[] = {{"2031020304050607", 0},
                 {"310203040506", 0},
                 {"2031023004050607", 1},
                 {"20310203", 1},
                 {"20310203x4050607", 1}};
    for (const Case& c : cases)
        EXPECT_EQ(Code(host.Request(2, 31, Text(c.time))), c.tiack) << c.time;
    EXPECT_EQ(host.Request(2, 17, std::nullopt)->body.ToText().substr(0, 8), "20310203");
    // TimeFormat 0: twelve characters.
    const VariableDef* format = nullptr;
    for (const VariableDef& v : equipment->model().variables)
        format = v.builtin == Builtin::TimeFormat ? &v : format;
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(
        Code(host.Request(2, 15,
                          Value::List({Value::List(
                              {Value::U4(static_cast<uint32_t>(format->id)), Value::U1(0)})}))),
        0);
    EXPECT_EQ(host.Request(2, 17, std::nullopt)->body.ToText().substr(0, 6), "310203");
}

// ------------------------------------------------------- process programs

TEST_F(GemEquipment, ProcessProgramsStayInsideTheirFolder) {
    StartExample();
    const std::string body = "STEP 1\nSTEP 2\n";
    auto pp = [&](const std::string& ppid) {
        return Value::List({Value::Text(ppid), Value::Text(body)});
    };
    struct Case {
        const char* what;
        uint32_t function;
        Value request;
        int code;
    } cases[] = {
        {"inquire", 1, Value::List({Text("A1"), Value::U4(14)}), 0},
        {"inquire too large", 1, Value::List({Text("A1"), Value::U4(1 << 20)}), 2},
        {"inquire a path", 1, Value::List({Text("../A1"), Value::U4(14)}), 3},
        {"send", 3, pp("A1"), 0},
        {"send out of the folder", 3, pp("../../escape"), 1},
        {"send a hidden file", 3, pp(".profile"), 1},
        {"send a subfolder path", 3, pp("sub/A1"), 1},
        {"delete unknown", 17, Value::List({Text("NOPE")}), 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Code(host.Request(7, c.function, c.request)), c.code) << c.what;
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::path(dir.path()).parent_path() / "escape"));
    EXPECT_EQ(host.Request(7, 5, Text("A1"))->body.ToSml(), R"(<L <A "A1"> <A "STEP 1.STEP 2.">>)");
    EXPECT_EQ(host.Request(7, 5, Text("../equipment.toml"))->body.ToSml(), "<L>");
    EXPECT_EQ(host.Request(7, 19, std::nullopt)->body.ToSml(), R"(<L <A "A1">>)");
    EXPECT_EQ(Code(host.Request(7, 17, Value::List({Text("A1")}))), 0);
    EXPECT_EQ(host.Request(7, 19, std::nullopt)->body.ToSml(), "<L>");
}

// ------------------------------------------------------ terminal services

TEST_F(GemEquipment, TerminalTextBothWays) {
    StartExample();
    std::vector<std::string> shown;
    equipment->OnTerminal([&](uint8_t tid, const std::vector<std::string>& lines) {
        for (const std::string& l : lines)
            shown.push_back(std::to_string(tid) + ":" + l);
        return uint8_t{0};
    });
    EXPECT_EQ(Code(host.Request(10, 3, Value::List({Value::Binary({1}), Text("hello")}))), 0);
    EXPECT_EQ(Code(host.Request(
                  10, 5, Value::List({Value::Binary({2}), Value::List({Text("a"), Text("b")})}))),
              0);
    EXPECT_EQ(shown, (std::vector<std::string>{"1:hello", "2:a", "2:b"}));
    ASSERT_TRUE(equipment->SendTerminal(0, "from the tool"));
    auto s10f1 = host.WaitPrimary(10, 1);
    ASSERT_TRUE(s10f1);
    EXPECT_EQ(s10f1->body.ToSml(), R"(<L <B 0x00> <A "from the tool">>)");
}

// ---------------------------------------------------------- error messages

TEST_F(GemEquipment, BadMessagesGetS9ErrorsAndTheLinkStays) {
    StartExample();
    struct Case {
        const char* what;
        uint32_t stream, function;
        std::vector<uint8_t> body;
        uint32_t s9;
    } cases[] = {
        {"unknown stream", 99, 1, {}, 3},
        {"unknown function", 1, 99, {}, 5},
        {"S1F3 with a text item", 1, 3, {0x41, 0x01, 'x'}, 7},
        {"a list cut short", 1, 3, {0x01, 0x02, 0xB1, 0x04, 0, 0, 3, 0xE9}, 7},
        {"an unknown format code", 2, 13, {0xFD, 0x00}, 7},
        {"a list that claims too much", 2, 13, {0x03, 0xFF, 0xFF, 0xFF}, 7},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(host.RequestRaw(c.stream, c.function, c.body, 300ms)) << c.what;
        auto s9 = host.WaitPrimary(9, c.s9);
        ASSERT_TRUE(s9) << c.what;
        // The offending header comes back: stream and function in bytes 2 and 3.
        EXPECT_EQ(s9->body.Wire().size(), 10u) << c.what;
        EXPECT_EQ(s9->body.Wire()[2] & 0x7F, c.stream) << c.what;
        EXPECT_EQ(s9->body.Wire()[3], c.function) << c.what;
    }
    EXPECT_TRUE(host.connected());
    EXPECT_TRUE(host.Request(1, 1, std::nullopt));
}

TEST_F(GemEquipment, WrongDeviceIdGetsS9F1) {
    StartEquipment(std::move(*ExampleModel()), 7);
    ASSERT_TRUE(host.ConnectHsms(port, 8));
    ASSERT_TRUE(host.WaitConnected());
    EXPECT_FALSE(host.Request(1, 13, Value::List(), 300ms));
    EXPECT_TRUE(host.WaitPrimary(9, 1));
}

TEST_F(GemEquipment, LargeBodiesGetS9F11) {
    auto model = ExampleModel();
    model->settings.maxBodyBytes = 64;
    StartEquipment(std::move(*model));
    Connect();
    std::vector<Value> many(40, Value::U4(1001));
    EXPECT_FALSE(host.Request(1, 3, Value::List(std::move(many)), 300ms));
    EXPECT_TRUE(host.WaitPrimary(9, 11));
}

TEST_F(GemEquipment, UnansweredEventReportGetsS9F9AndCommunicationIsTriedAgain) {
    ManualClockScope clock;
    StartEquipment(std::move(*ExampleModel()));
    Connect();
    host.Ignore(6, 11);
    ASSERT_TRUE(equipment->FireEvent(100));
    ASSERT_TRUE(host.WaitPrimary(6, 11));
    ASSERT_TRUE(WaitUntil([&] { return SawNotice("sent S6F11"); }));
    clock.Advance(46'000);
    EXPECT_TRUE(host.WaitPrimary(9, 9));
    EXPECT_TRUE(host.WaitPrimary(1, 13));
}

// ------------------------------------------------------------- lifecycle

TEST_F(GemEquipment, StartAndStopFromTwoThreadsAtOnce) {
    StartEquipment(std::move(*ExampleModel()));
    for (int round = 0; round < 3; ++round) {
        std::thread a([&] { equipment->Stop(); });
        std::thread b([&] { equipment->Stop(); });
        a.join();
        b.join();
        EXPECT_EQ(equipment->session(), 0);
        std::atomic<int> started{0};
        auto start = [&] {
            std::string error;
            started += equipment->Start(PassiveSettings(port), error) ? 1 : 0;
        };
        std::thread c(start), d(start);
        c.join();
        d.join();
        EXPECT_EQ(started.load(), 1);
    }
    Connect();
    // Events fired from another thread while the link restarts.
    std::thread fire([&] {
        for (int i = 0; i < 50; ++i)
            equipment->FireEvent(100);
    });
    host.Close();
    fire.join();
    equipment->Stop();
}

}  // namespace
}  // namespace tolva_test
