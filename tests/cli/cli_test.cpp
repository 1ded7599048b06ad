// `tolva` end to end: the program as users run it, two processes over
// loopback where a link is involved.
#include "support/line_simulator.h"
#include "support/process.h"
#include "support/wait.h"

#include <tolva/platform/socket.h>

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tolva_test::JsonNumber;
using tolva_test::JsonText;
using tolva_test::Process;

const std::string kTolva = TOLVA_CLI;
const std::string kExamples = TOLVA_SIM_EXAMPLES;
const std::string kData = TOLVA_CLI_DATA;

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A JSON line of the event (and, for messages, of the stream and function).
auto Event(const std::string& event, int stream = -1, int function = -1) {
    return [=](const std::string& line) {
        return JsonText(line, "event") == event &&
               (stream < 0 ||
                (JsonNumber(line, "stream") == stream && JsonNumber(line, "function") == function));
    };
}

// A simulator listening on a port it picked; port() once it printed it.
class Listener {
  public:
    Listener(const std::string& file, const std::string& role,
             std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"sim",      file,          "--role", role,
                                         "--listen", "127.0.0.1:0", "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = std::make_unique<Process>(kTolva, args);
        const std::string line = process_->WaitForLine(Event("listening"));
        port_ = line.empty() ? 0 : static_cast<int>(JsonNumber(line, "port"));
    }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    Process& process() { return *process_; }

    // Call before each peer: after the link of the one before is lost, the
    // listener listens again, and a peer that came earlier would be refused.
    bool NextPeer() {
        const size_t before = peers_++;
        if (before == 0)
            return true;
        return tolva_test::WaitUntil([&] {
            size_t lost = 0, listening = 0;
            for (const std::string& line : process_->Lines()) {
                lost += Event("disconnected")(line);
                listening += Event("listening")(line);
            }
            return lost >= before && listening >= before + 1;
        });
    }

  private:
    std::unique_ptr<Process> process_;
    int port_ = 0;
    size_t peers_ = 0;
};

// ------------------------------------------------------------------ usage

TEST(Cli, UsageErrorsExitWithTwoAndSayWhat) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::string file = kExamples + "/equipment.sml";
    const Case cases[] = {
        {{}, "usage: tolva COMMAND"},
        {{"fly"}, "unknown command 'fly'"},
        {{"sim"}, "no SML file given"},
        {{"sim", file, "--listen", "0"}, "--role host|equipment is missing"},
        {{"sim", file, "--role", "robot", "--listen", "0"}, "--role takes host or equipment"},
        {{"sim", file, "--role", "host"}, "give one of --listen, --connect and --serial"},
        {{"sim", file, "--role", "host", "--listen", "0", "--connect", "127.0.0.1:1"},
         "give only one of"},
        {{"sim", file, "--role", "host", "--connect", "5000"}, "'5000' is not ADDR:PORT"},
        {{"sim", file, "--role", "host", "--listen", "70000"}, "'70000' is not a port number"},
        {{"sim", file, "--role", "host", "--listen", "0", "--t3", "soon"},
         "--t3 needs a whole number"},
        {{"sim", file, "--role", "host", "--listen", "0", "--baud", "9600"},
         "--baud goes with --serial"},
        {{"sim", file, "--role", "host", "--listen", "0", "--frobnicate"},
         "unknown option --frobnicate"},
        {{"sim", file, "--role"}, "--role needs a value"},
        {{"send", "--connect", "127.0.0.1:5000"}, "no MESSAGE given"},
        {{"send", "--connect", "127.0.0.1:5000", "Are_You_There"}, "no --sml FILE"},
        {{"check"}, "no SML file given"},
        {{"check", "a.sml", "b.sml"}, "one SML file only"},
        {{"decode", "0102"}, "the body comes on stdin"},
        {{"encode"}, "no SML item given"},
        {{"encode", " "}, "no SML item given"},
        {{"demo", "now"}, "takes no arguments"},
    };
    for (const Case& c : cases) {
        Process tolva(kTolva, c.args);
        EXPECT_EQ(tolva.Wait(), 2) << c.message;
        EXPECT_TRUE(Has(tolva.Err() + tolva.Out(), c.message)) << tolva.Err();
    }
}

TEST(Cli, EveryCommandDescribesItself) {
    for (const char* command : {"sim", "send", "check", "decode", "encode", "demo"}) {
        Process tolva(kTolva, {command, "--help"});
        EXPECT_EQ(tolva.Wait(), 0) << command;
        EXPECT_TRUE(Has(tolva.Out(), std::string("usage: tolva ") + command)) << tolva.Out();
    }
}

// ------------------------------------------------------ files and ports

TEST(Cli, FileErrorsNameTheFileAndTheLine) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string bad = kData + "/syntax_error.sml";
    const Case cases[] = {
        {{"check", "no-such.sml"}, "no-such.sml: no such file"},
        {{"check", kData}, kData + ": is a directory"},
        {{"check", bad}, bad + ":3: Syntax Error."},
        {{"sim", bad, "--role", "host", "--listen", "0"}, bad + ":3: Syntax Error."},
        {{"send", "--connect", "127.0.0.1:1", "S1F3 W <L <U4 1>"}, "message 1:1: Syntax Error."},
        {{"encode", "<U4 4294967296>"}, "the item:1: Value out of range."},
    };
    for (const Case& c : cases) {
        Process tolva(kTolva, c.args);
        EXPECT_EQ(tolva.Wait(), 1) << c.message;
        EXPECT_TRUE(Has(tolva.Err(), c.message)) << tolva.Err();
    }
}

TEST(Cli, APortInUseIsReported) {
    auto taken = Tolva::Platform::Socket::CreateTcp();
    ASSERT_TRUE(taken->Bind("127.0.0.1", 0));
    ASSERT_TRUE(taken->Listen());
    const std::string port = std::to_string(taken->LocalPort());
    Process tolva(kTolva, {"sim", kExamples + "/equipment.sml", "--role", "equipment", "--listen",
                           "127.0.0.1:" + port});
    EXPECT_EQ(tolva.Wait(), 1);
    EXPECT_TRUE(Has(tolva.Err(), "cannot listen on 127.0.0.1:" + port + ": the port is in use"))
        << tolva.Err();
}

TEST(Cli, CheckListsMessagesRulesAndTags) {
    Process tolva(kTolva, {"check", kExamples + "/equipment.sml"});
    ASSERT_EQ(tolva.Wait(), 0) << tolva.Err();
    const std::string out = tolva.Out();
    EXPECT_TRUE(Has(out, "Selected_Status_Request          S1F3 W")) << out;
    EXPECT_TRUE(Has(out, "Alarm_Report                     S5F1 W  E->H")) << out;
    EXPECT_TRUE(Has(out, "IF Host_Command (RCMD = <A [5] ...>) Host_Command_Done")) << out;
    EXPECT_TRUE(Has(out, "ENABLE S9F7")) << out;
    EXPECT_TRUE(Has(out, "EVERY 60 SEND Event_Report")) << out;
    EXPECT_TRUE(Has(out, "SVID_LIST            L")) << out;
    EXPECT_TRUE(Has(out, "ALTX                 A [21]")) << out;
}

// ------------------------------------------------------- decode, encode

TEST(Cli, DecodePrintsWhatEncodeReadsBack) {
    const std::string item =
        "<L [3] <A \"TOLVA\"> <L [2] <U4 1 3000000000> <F4 1.5>> <BOOLEAN TRUE>>";
    Process encode(kTolva, {"encode", item});
    ASSERT_EQ(encode.Wait(), 0) << encode.Err();
    const std::string hex = encode.Out();
    EXPECT_EQ(hex,
              "01 03 41 05 54 4F 4C 56 41 01 02 B1 08 00 00 00 01 B2 D0 5E 00 91 04 3F C0 00 00 "
              "25 01 01\n");

    Process decode(kTolva, {"decode"}, hex);
    ASSERT_EQ(decode.Wait(), 0) << decode.Err();
    EXPECT_EQ(decode.Out(),
              "<L [3]\n"
              "  <A \"TOLVA\">\n"
              "  <L [2]\n"
              "    <U4 1 3000000000>\n"
              "    <F4 1.5>\n"
              "  >\n"
              "  <BOOLEAN TRUE>\n"
              ">\n");
    Process again(kTolva, {"encode", decode.Out()});
    ASSERT_EQ(again.Wait(), 0) << again.Err();
    EXPECT_EQ(again.Out(), hex);

    // Raw bytes decode the same as their hexadecimal text.
    Process raw(kTolva, {"decode"}, std::string("\x41\x02\xB0\x43", 4));
    ASSERT_EQ(raw.Wait(), 0) << raw.Err();
    EXPECT_EQ(raw.Out(),
              "<A \"\xB0"
              "C\">\n");
}

TEST(Cli, DecodeOfBytesThatAreNoItemsFails) {
    Process odd(kTolva, {"decode"}, "41 0");
    EXPECT_EQ(odd.Wait(), 1);
    EXPECT_TRUE(Has(odd.Err(), "an odd number of hexadecimal digits")) << odd.Err();
    Process cut(kTolva, {"decode"}, "01 02 A5 01 05");
    EXPECT_EQ(cut.Wait(), 1);
    EXPECT_TRUE(Has(cut.Out(), "* the body breaks off at byte 5 of 5")) << cut.Out();
    EXPECT_TRUE(Has(cut.Err(), "not whole SECS-II items")) << cut.Err();
}

// ------------------------------------------------------- send against sim

TEST(Cli, SendGetsTheRepliesTheIfRulesGive) {
    Listener equipment(kExamples + "/equipment.sml", "equipment");
    ASSERT_GT(equipment.port(), 0) << equipment.process().Err();
    struct Case {
        std::vector<std::string> messages;
        std::vector<std::string> replies;  // sml of each reply, in order
    };
    const Case cases[] = {
        {{"S1F1 W"}, {"<L [2] <A \"TOLVA-EQ\"> <A \"2.3.5\">>"}},
        // The reply is built from the tags the request filled.
        {{"S1F3 W <L <U4 7> <U4 3000000000>>"}, {"<L [2] <U4 7> <U4 3000000000>>"}},
        // Conditional rules compare RCMD; anything else is rejected.
        {{"S2F41 W <L <A \"START\"> <L [0]>>", "S2F41 W <L <A \"STOP\"> <L [0]>>",
          "S2F41 W <L <A \"PAUSE\"> <L [0]>>"},
         {"<L [2] <B 0x00> <L [0]>>", "<L [2] <B 0x00> <L [0]>>", "<L [2] <B 0x01> <L [0]>>"}},
        // Messages by name from a file, built from their formats.
        {{"--sml", kExamples + "/host.sml", "Establish_Communications", "Terminal_Display"},
         {"<L [2] <B 0x00> <L [2] <A \"TOLVA-EQ\"> <A \"2.3.5\">>>", "<B 0x00>"}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(equipment.NextPeer());
        std::vector<std::string> args = {"send", "--connect", equipment.address(), "--json"};
        args.insert(args.end(), c.messages.begin(), c.messages.end());
        Process send(kTolva, args);
        ASSERT_EQ(send.Wait(), 0) << c.messages.front() << "\n" << send.Err() << send.Out();
        std::vector<std::string> replies;
        for (const std::string& line : send.Lines()) {
            if (JsonText(line, "event") == "recv")
                replies.push_back(JsonText(line, "sml"));
        }
        EXPECT_EQ(replies, c.replies) << c.messages.front();
    }
}

// Messages the equipment does not know get the S9 error it ENABLEs, carrying
// the offending message's header.
TEST(Cli, EnabledErrorsCarryTheOffendingHeader) {
    Listener equipment(kExamples + "/equipment.sml", "equipment");
    ASSERT_GT(equipment.port(), 0) << equipment.process().Err();
    struct Case {
        std::vector<std::string> options;
        std::string message;
        int function;
        std::string headerStart;  // device ID, stream with W bit, function
    };
    const Case cases[] = {
        {{}, "S99F1 W", 3, "0x00 0x00 0xE3 0x01"},
        {{}, "S1F99 W", 5, "0x00 0x00 0x81 0x63"},
        {{}, "S1F3 W <U4 5>", 7, "0x00 0x00 0x81 0x03"},
        {{"--device-id", "7"}, "S1F1 W", 1, "0x00 0x07 0x81 0x01"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(equipment.NextPeer());
        std::vector<std::string> args = {
            "send", "--connect", equipment.address(), "--json", "--verbose", "--t3", "1"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(c.message);
        Process send(kTolva, args);
        // No reply comes: the sender gives up after T3.
        EXPECT_EQ(send.Wait(), 1) << c.message;
        const std::string sent = send.WaitForLine(Event("send"), 0ms);
        const std::string error = send.WaitForLine(Event("recv", 9, c.function), 0ms);
        ASSERT_FALSE(error.empty()) << c.message << "\n" << send.Out();
        const auto systemBytes = static_cast<uint32_t>(JsonNumber(sent, "system_bytes"));
        char tail[40];
        std::snprintf(tail, sizeof tail, " 0x00 0x00 0x%02X 0x%02X 0x%02X 0x%02X>",
                      systemBytes >> 24, systemBytes >> 16 & 0xFF, systemBytes >> 8 & 0xFF,
                      systemBytes & 0xFF);
        EXPECT_EQ(JsonText(error, "sml"), "<B " + c.headerStart + tail) << c.message;
        EXPECT_TRUE(Has(send.Err(), "no reply to")) << send.Err();
    }
}

// ----------------------------------------------------------- two simulators

// EVERY sends on its beat; the host answers nothing, so the equipment sends
// S9F9 with the header of each alarm that timed out.
TEST(Cli, EveryStatementsKeepTheirPeriod) {
    Listener equipment(kData + "/alarms_equipment.sml", "equipment", {"--t3", "1"});
    ASSERT_GT(equipment.port(), 0) << equipment.process().Err();
    Process host(kTolva, {"sim", kData + "/silent_host.sml", "--role", "host", "--connect",
                          equipment.address(), "--json"});
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        const std::string alarm = host.WaitForLine(Event("recv", 5, 1), 10s, &at, at);
        ASSERT_FALSE(alarm.empty()) << host.Out() << host.Err();
        EXPECT_EQ(JsonText(alarm, "name"), "Alarm_Report");
        ++at;
    }
    // The equipment's sends, a second apart. A late turn keeps the beat, so
    // the step after it is short: only the span of three periods is checked,
    // loosely for a loaded machine (twice or half the pace fails it).
    std::vector<double> times;
    at = 0;
    for (int i = 0; i < 4; ++i) {
        const std::string sent = equipment.process().WaitForLine(Event("send", 5, 1), 10s, &at, at);
        ASSERT_FALSE(sent.empty()) << equipment.process().Out();
        times.push_back(JsonNumber(sent, "elapsed"));
        ++at;
    }
    for (size_t i = 1; i < 4; ++i)
        EXPECT_GT(times[i], times[i - 1]) << i;
    EXPECT_GE(times[3] - times[0], 2.0);
    EXPECT_LE(times[3] - times[0], 5.0);
    const std::string timeout = host.WaitForLine(Event("recv", 9, 9), 10s);
    ASSERT_FALSE(timeout.empty()) << host.Out();
    EXPECT_EQ(JsonText(timeout, "name"), "Transaction_Timeout");
    EXPECT_TRUE(Has(JsonText(timeout, "sml"), "<B 0x00 0x00 0x85 0x01 0x00 0x00")) << timeout;
}

// Two simulators from their files: the host answers the equipment's alarms
// by its IF rule, and the equipment recognises the answer.
TEST(Cli, TheHostAnswersTheEquipmentByItsRules) {
    Listener equipment(kData + "/alarms_equipment.sml", "equipment");
    ASSERT_GT(equipment.port(), 0) << equipment.process().Err();
    Process host(kTolva, {"sim", kExamples + "/host.sml", "--role", "host", "--connect",
                          equipment.address(), "--json"});
    const std::string answer = host.WaitForLine(Event("send", 5, 2));
    ASSERT_FALSE(answer.empty()) << host.Out() << host.Err();
    EXPECT_EQ(JsonText(answer, "name"), "Alarm_Ack");
    EXPECT_EQ(JsonText(answer, "sml"), "<B 0x00>");
    const std::string ack = equipment.process().WaitForLine(Event("recv", 5, 2));
    EXPECT_EQ(JsonText(ack, "name"), "Alarm_Ack") << equipment.process().Out();
    EXPECT_EQ(JsonNumber(ack, "system_bytes"), JsonNumber(answer, "system_bytes"));
}

// send can be the passive side too: it prints the port it listens on and
// sends once a peer has connected.
TEST(Cli, SendListensForItsPeer) {
    Process send(kTolva, {"send", "--listen", "127.0.0.1:0", "--json", "S1F1 W"});
    const std::string listening = send.WaitForLine(Event("listening"));
    ASSERT_FALSE(listening.empty()) << send.Err();
    const std::string address =
        "127.0.0.1:" + std::to_string(static_cast<int>(JsonNumber(listening, "port")));
    Process equipment(kTolva, {"sim", kExamples + "/equipment.sml", "--role", "equipment",
                               "--connect", address, "--json"});
    EXPECT_EQ(send.Wait(), 0) << send.Err();
    EXPECT_FALSE(send.WaitForLine(Event("recv", 1, 2), 0ms).empty()) << send.Out();
}

// Every line of --json output is one object with a time and an event.
TEST(Cli, JsonOutputIsOneObjectALine) {
    Listener equipment(kExamples + "/equipment.sml", "equipment");
    ASSERT_GT(equipment.port(), 0);
    ASSERT_TRUE(equipment.NextPeer());
    Process host(kTolva, {"sim", kExamples + "/host.sml", "--role", "host", "--connect",
                          equipment.address(), "--json", "--duration", "1"});
    EXPECT_EQ(host.Wait(), 0) << host.Err();
    ASSERT_TRUE(equipment.NextPeer());
    Process send(kTolva, {"send", "--connect", equipment.address(), "--json", "--verbose",
                          "S1F3 W <L <U4 1>>"});
    EXPECT_EQ(send.Wait(), 0) << send.Err();
    equipment.process().Signal(SIGINT);
    EXPECT_EQ(equipment.process().Wait(), 0);
    std::vector<std::string> lines = equipment.process().Lines();
    for (const std::string& line : host.Lines())
        lines.push_back(line);
    for (const std::string& line : send.Lines())
        lines.push_back(line);
    std::set<std::string> events;
    for (const std::string& line : lines) {
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.front(), '{') << line;
        EXPECT_EQ(line.back(), '}') << line;
        EXPECT_EQ(JsonText(line, "time").size(), 12u) << line;
        EXPECT_GE(JsonNumber(line, "elapsed"), 0) << line;
        events.insert(JsonText(line, "event"));
        if (JsonText(line, "event") == "recv" || JsonText(line, "event") == "send") {
            for (const char* field : {"\"stream\":", "\"function\":", "\"wbit\":",
                                      "\"system_bytes\":", "\"name\":", "\"sml\":"})
                EXPECT_TRUE(Has(line, field)) << field << " " << line;
        }
    }
    for (const char* event : {"listening", "connecting", "connected", "recv", "send", "separated",
                              "disconnected", "interrupted", "summary"})
        EXPECT_TRUE(events.count(event)) << event;
}

// --log copies the output into a file of the directory, which it makes.
TEST(Cli, LogCopiesTheOutputIntoTheDirectory) {
    tolva_test::TempDir dir;
    const std::string logs = dir.path() + "/logs";
    Process sim(kTolva, {"sim", kExamples + "/equipment.sml", "--role", "equipment", "--listen",
                         "127.0.0.1:0", "--duration", "1", "--log", logs});
    ASSERT_EQ(sim.Wait(), 0) << sim.Err();
    const std::vector<std::string> files = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(logs))
            names.push_back(entry.path().string());
        return names;
    }();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(Has(files[0], "/tolva-sim-equipment-")) << files[0];
    std::FILE* file = std::fopen(files[0].c_str(), "r");
    ASSERT_NE(file, nullptr);
    char text[4096] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    EXPECT_EQ(std::string(text, n), sim.Out());
    EXPECT_TRUE(Has(sim.Out(), "listening on 127.0.0.1:")) << sim.Out();
}

// Ctrl-C separates: the interrupted side exits 0, the other sees the link go
// and listens again for the next host.
TEST(Cli, InterruptSeparatesAndTheListenerWaitsForTheNextHost) {
    Listener equipment(kExamples + "/equipment.sml", "equipment");
    ASSERT_GT(equipment.port(), 0);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(equipment.NextPeer());
        Process host(kTolva, {"sim", kExamples + "/host.sml", "--role", "host", "--connect",
                              equipment.address(), "--json"});
        ASSERT_FALSE(host.WaitForLine(Event("connected")).empty()) << host.Err();
        host.Signal(SIGINT);
        EXPECT_EQ(host.Wait(), 0) << round;
        EXPECT_FALSE(host.WaitForLine(Event("separated"), 0ms).empty()) << host.Out();
        size_t at = 0;
        const auto lost = [](const std::string& line) {
            return JsonText(line, "event") == "disconnected" &&
                   Has(JsonText(line, "detail"), "listening again");
        };
        EXPECT_FALSE(equipment.process().WaitForLine(lost, 10s, &at, 0).empty());
    }
}

// A lost link on the active side is retried after T5 until the peer is back.
TEST(Cli, TheActiveSideConnectsAgainAfterT5) {
    auto equipment = std::make_unique<Listener>(kExamples + "/equipment.sml", "equipment");
    const int port = equipment->port();
    ASSERT_GT(port, 0);
    Process host(kTolva, {"sim", kExamples + "/host.sml", "--role", "host", "--connect",
                          equipment->address(), "--json", "--t5", "1"});
    size_t at = 0;
    ASSERT_FALSE(host.WaitForLine(Event("connected"), 10s, &at).empty()) << host.Err();
    equipment->process().Signal(SIGKILL);
    EXPECT_EQ(equipment->process().Wait(), 128 + SIGKILL);
    const std::string lost = host.WaitForLine(Event("disconnected"), 10s, &at, at);
    ASSERT_FALSE(lost.empty()) << host.Out();
    EXPECT_EQ(JsonNumber(lost, "retry_seconds"), 1);
    // Nobody listens: the next attempt fails and is retried in turn.
    ASSERT_FALSE(host.WaitForLine(Event("disconnected"), 10s, &at, at + 1).empty());
    EXPECT_TRUE(Has(JsonText(host.Lines()[at], "detail"), "cannot connect"));

    Process again(kTolva, {"sim", kExamples + "/equipment.sml", "--role", "equipment", "--listen",
                           "127.0.0.1:" + std::to_string(port), "--json"});
    EXPECT_FALSE(host.WaitForLine(Event("connected"), 10s, &at, at + 1).empty()) << host.Out();
    host.Signal(SIGINT);
    EXPECT_EQ(host.Wait(), 0);
}

TEST(Cli, SendFailsCleanlyWithoutAPeer) {
    auto probe = Tolva::Platform::Socket::CreateTcp();
    ASSERT_TRUE(probe->Bind("127.0.0.1", 0));
    const std::string port = std::to_string(probe->LocalPort());
    probe->Close();
    Process send(kTolva, {"send", "--connect", "127.0.0.1:" + port, "S1F1 W"});
    EXPECT_EQ(send.Wait(), 1);
    EXPECT_TRUE(Has(send.Err(), "cannot connect")) << send.Err();
}

// Names go through the system's resolver; one that does not resolve stops the
// program at once.
TEST(Cli, HostNamesResolve) {
    Listener equipment(kExamples + "/equipment.sml", "equipment");
    ASSERT_GT(equipment.port(), 0) << equipment.process().Err();
    Process send(kTolva,
                 {"send", "--connect", "localhost:" + std::to_string(equipment.port()), "S1F1 W"});
    EXPECT_EQ(send.Wait(), 0) << send.Err();
    Process unknown(kTolva, {"send", "--connect", "nosuch.invalid:5000", "S1F1 W"});
    EXPECT_EQ(unknown.Wait(), 1);
    EXPECT_TRUE(Has(unknown.Err(), "cannot resolve host name 'nosuch.invalid'")) << unknown.Err();
}

// ----------------------------------------------------------------- SECS-I

// Two programs on the two ends of a serial line (a relay paced at 9600 baud
// between two pseudo-terminals): the line is up once each has opened its end.
class SerialLine {
  public:
    SerialLine() : line_(Options()) {}
    bool ok() const { return line_.ok(); }
    const std::string& a() const { return line_.PathA(); }
    const std::string& b() const { return line_.PathB(); }

  private:
    static tolva_test::LineSimulator::Options Options() {
        tolva_test::LineSimulator::Options o;
        o.baud = 9600;
        return o;
    }
    tolva_test::LineSimulator line_;
};

TEST(Cli, SerialSendGetsTheEquipmentsReplies) {
    SerialLine line;
    ASSERT_TRUE(line.ok());
    Process equipment(kTolva, {"sim", kExamples + "/equipment.sml", "--role", "equipment",
                               "--serial", line.a(), "--json"});
    const std::string opened = equipment.WaitForLine(Event("opened"));
    ASSERT_FALSE(opened.empty()) << equipment.Out() << equipment.Err();

    Process send(kTolva, {"send", "--serial", line.b(), "--t3", "2", "--json", "--verbose",
                          "S1F1 W", "S1F3 W <L <U4 7> <U4 3000000000>>"});
    ASSERT_EQ(send.Wait(), 0) << send.Err() << send.Out();
    std::vector<std::string> replies;
    for (const std::string& out : send.Lines()) {
        if (JsonText(out, "event") == "recv") {
            replies.push_back(JsonText(out, "sml"));
            // The equipment's R bit is not part of the device ID.
            EXPECT_EQ(JsonNumber(out, "device_id"), 0) << out;
        }
    }
    const std::vector<std::string> expected = {"<L [2] <A \"TOLVA-EQ\"> <A \"2.3.5\">>",
                                               "<L [2] <U4 7> <U4 3000000000>>"};
    EXPECT_EQ(replies, expected) << send.Out();

    // The equipment recognised both and answered each with its primary's
    // system bytes.
    size_t at = 0;
    const std::string request = equipment.WaitForLine(Event("recv", 1, 3), 5s, &at);
    EXPECT_EQ(JsonText(request, "name"), "Selected_Status_Request") << equipment.Out();
    const std::string answer = equipment.WaitForLine(Event("send", 1, 4), 5s, nullptr, at);
    EXPECT_EQ(JsonText(answer, "name"), "Selected_Status_Data");
    EXPECT_EQ(JsonNumber(answer, "system_bytes"), JsonNumber(request, "system_bytes"));

    equipment.Signal(SIGINT);
    EXPECT_EQ(equipment.Wait(), 0) << equipment.Err();
}

TEST(Cli, SerialHostAnswersTheEquipmentByItsRules) {
    SerialLine line;
    ASSERT_TRUE(line.ok());
    Process equipment(kTolva, {"sim", kData + "/alarms_equipment.sml", "--role", "equipment",
                               "--serial", line.a(), "--json"});
    ASSERT_FALSE(equipment.WaitForLine(Event("opened")).empty()) << equipment.Err();
    Process host(
        kTolva, {"sim", kExamples + "/host.sml", "--role", "host", "--serial", line.b(), "--json"});
    const std::string answer = host.WaitForLine(Event("send", 5, 2));
    ASSERT_FALSE(answer.empty()) << host.Out() << host.Err();
    EXPECT_EQ(JsonText(answer, "name"), "Alarm_Ack");
    EXPECT_EQ(JsonText(answer, "sml"), "<B 0x00>");
    const std::string ack = equipment.WaitForLine(Event("recv", 5, 2));
    EXPECT_EQ(JsonText(ack, "name"), "Alarm_Ack") << equipment.Out();
    EXPECT_EQ(JsonNumber(ack, "system_bytes"), JsonNumber(answer, "system_bytes"));
    for (Process* p : {&host, &equipment}) {
        p->Signal(SIGTERM);
        EXPECT_EQ(p->Wait(), 0) << p->Err();
    }
}

// A line no one answers: the message runs out of retries (T2 1 s, one
// retry), and send says so and fails instead of waiting out T3.
TEST(Cli, SerialSendFailsWhenThePeerTakesNothing) {
    tolva_test::PtyPair silent;
    ASSERT_TRUE(silent.ok());
    Process send(kTolva, {"send", "--serial", silent.slave_path(), "--t2", "1", "--rty", "1",
                          "--t3", "5", "S1F1 W"});
    EXPECT_EQ(send.Wait(), 1);
    EXPECT_TRUE(Has(send.Err(), "the peer did not take")) << send.Err() << send.Out();
}

TEST(Cli, SerialDeviceThatCannotBeOpenedFails) {
    Process send(kTolva, {"send", "--serial", "/dev/tolva-no-such-port", "S1F1 W"});
    EXPECT_EQ(send.Wait(), 1);
    EXPECT_TRUE(Has(send.Err(), "cannot open /dev/tolva-no-such-port")) << send.Err();
}

// ------------------------------------------------------------------ demo

// The demo finds its files from the program's place, whatever the
// current directory.
TEST(Cli, DemoRunsFromAnyDirectory) {
    tolva_test::TempDir elsewhere;
    Process demo(kTolva, {"demo"}, {}, elsewhere.path());
    ASSERT_EQ(demo.Wait(30s), 0) << demo.Out() << demo.Err();
    const std::string out = demo.Out();
    EXPECT_TRUE(Has(out, "7 primaries sent, every one answered and recognised")) << out;
    EXPECT_TRUE(Has(out, "[host]")) << out;
    EXPECT_TRUE(Has(out, "[equipment]")) << out;
}

}  // namespace
