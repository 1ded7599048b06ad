#include "cli/commands.h"

#include "cli/endpoint.h"
#include "cli/gem_command.h"
#include "cli/output.h"
#include "cli/script.h"
#include "cli/sml_text.h"

#include <tolva/configuration.h>
#include <tolva/platform/automation.h>
#include <tolva/platform/file.h>
#include <tolva/platform/interrupt.h>
#include <tolva/platform/time.h>
#include <tolva/secs2/item_format.h>
#include <tolva/smlparser.h>
#include <tolva/tolvax/tolvax.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

namespace TolvaCli {

namespace {

using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------------ usage

constexpr const char* kMainUsage =
    "usage: tolva COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  sim     run a host or an equipment from an SML file\n"
    "  send    send messages to a peer and print the replies\n"
    "  check   parse an SML file and list its formats and tags\n"
    "  decode  print a message body (hex or raw bytes on stdin) as SML\n"
    "  encode  print an SML item as hex body bytes\n"
    "  demo    an equipment and a host over loopback from the example files\n"
    "  gem     a GEM equipment from a model file\n"
    "\n"
    "'tolva COMMAND --help' describes each command. Exit status: 0 success,\n"
    "1 failure, 2 usage error.\n";

constexpr const char* kLinkUsage =
    "Link (exactly one):\n"
    "  --listen [ADDR:]PORT   HSMS-SS, passive; port 0 picks a free port (printed)\n"
    "  --connect ADDR:PORT    HSMS-SS, active\n"
    "  --serial DEVICE        SECS-I on a serial line (--baud N, default 9600)\n"
    "  ADDR is an IPv4 address or a host name (resolved when the link starts)\n"
    "Session:\n"
    "  --device-id N          device ID (session ID), default 0\n"
    "  --t3 S --t5 S --t6 S --t7 S --t8 S   HSMS-SS timers in seconds\n"
    "                         (defaults 45, 10, 5, 10, 5); --t3 and --t4 for SECS-I\n"
    "  --t2 S --rty N         SECS-I protocol time-out and retry limit (10, 3)\n"
    "  --linktest S           link-test period, 0 (default) for none\n"
    "  --comm-log             write the session's communication log (beside the program)\n";

constexpr const char* kSimUsage =
    "usage: tolva sim FILE.sml --role host|equipment LINK [OPTIONS]\n"
    "\n"
    "Runs one side from an SML file: received messages are recognised against\n"
    "its formats and stored into its tags, answered by its IF rules (a\n"
    "conditional rule compares the tag's value), ENABLE'd S9 errors are sent\n"
    "for unknown device IDs, streams, functions and messages and for missing\n"
    "replies, and EVERY statements are sent periodically (messages declared\n"
    "for the other side are not). Every message is printed as SML with time,\n"
    "direction, S/F, W bit and system bytes. Ctrl-C separates and exits; a\n"
    "lost link is printed and connected again (after T5 on the active side).\n"
    "\n"
    "Options:\n"
    "  --role host|equipment  the side played (decides E->H and E<-H)\n"
    "  --duration S           stop after S seconds\n"
    "  --json                 one JSON object a line\n"
    "  --quiet                print link events only, no messages\n"
    "  --log DIR              copy the output into DIR/tolva-sim-ROLE-DATE.log\n";

constexpr const char* kSendUsage =
    "usage: tolva send LINK [--sml FILE] [OPTIONS] MESSAGE...\n"
    "\n"
    "Sends each MESSAGE, SML text such as 'S1F3 W <L <U4 1001> <U4 1002>>' or\n"
    "the name of a message of FILE, prints the reply of each one that has the\n"
    "W bit, and exits: 0 when every reply came, 1 otherwise.\n"
    "\n"
    "Options:\n"
    "  --sml FILE             messages by name, built from their formats\n"
    "  --role host|equipment  the side played on SECS-I (default host)\n"
    "  --timeout S            wait for the link at most S seconds (default 30)\n"
    "  --json                 one JSON object a line\n"
    "  --verbose              print the sent messages too\n";

constexpr const char* kCheckUsage =
    "usage: tolva check FILE.sml\n"
    "\n"
    "Parses the file and lists its messages, rules, statements and tags.\n"
    "Errors name the file and the line; exit status 1 then.\n";

constexpr const char* kDecodeUsage =
    "usage: tolva decode < BODY\n"
    "\n"
    "Reads a message body from stdin, as hexadecimal digits (white space\n"
    "ignored) or as raw bytes, and prints it as SML. Exit status 1 when the\n"
    "bytes are not whole items.\n";

constexpr const char* kEncodeUsage =
    "usage: tolva encode 'SML ITEM'\n"
    "\n"
    "Prints the body bytes of one SML item as hexadecimal, e.g.\n"
    "  tolva encode '<L <A \"MDLN\"> <U4 7>>'\n"
    "What 'tolva decode' prints, 'tolva encode' reads back to the same bytes.\n";

constexpr const char* kDemoUsage =
    "usage: tolva demo [--json]\n"
    "\n"
    "An equipment and a host in this process, over loopback, from the example\n"
    "files installed with the program: each side sends its messages once and\n"
    "the other answers; the exchange and a summary are printed.\n";

int UsageError(const std::string& command, const std::string& text) {
    std::fprintf(stderr, "tolva %s: %s\nTry 'tolva %s --help'.\n", command.c_str(), text.c_str(),
                 command.c_str());
    return kExitUsage;
}

int Failure(const std::string& text) {
    std::fprintf(stderr, "tolva: %s\n", text.c_str());
    return kExitFailure;
}

// ---------------------------------------------------------------- options

struct Options {
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    std::vector<std::string> positionals;

    bool Has(const std::string& name) const { return values.count(name) || flags.count(name); }
    const std::string* Value(const std::string& name) const {
        auto it = values.find(name);
        return it == values.end() ? nullptr : &it->second;
    }
};

// "--name value", "--name=value" and flags; "--" ends the options.
bool ParseOptions(const Args& args, const std::set<std::string>& valued,
                  const std::set<std::string>& flags, Options& out, std::string& error) {
    bool optionsEnd = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnd || arg.size() < 2 || arg[0] != '-' || (arg[1] != '-' && arg != "-h")) {
            out.positionals.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        std::string name = arg == "-h" ? "--help" : arg;
        std::string value;
        bool inlineValue = false;
        if (const size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            inlineValue = true;
        }
        if (valued.count(name)) {
            if (!inlineValue) {
                if (i + 1 >= args.size()) {
                    error = name + " needs a value";
                    return false;
                }
                value = args[++i];
            }
            if (out.values.count(name)) {
                error = name + " given twice";
                return false;
            }
            out.values[name] = value;
        } else if (flags.count(name) || name == "--help") {
            if (inlineValue) {
                error = name + " takes no value";
                return false;
            }
            out.flags.insert(name);
        } else {
            error = "unknown option " + name;
            return false;
        }
    }
    return true;
}

bool ParseNumber(const std::string& text, long minimum, long maximum, long& out) {
    long value = 0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    if (text.empty() || result.ec != std::errc() || result.ptr != end || value < minimum ||
        value > maximum)
        return false;
    out = value;
    return true;
}

// Reads --name into out when given; false with a message when it is no
// number in range.
bool NumberOption(const Options& o, const std::string& name, long minimum, long maximum,
                  int32_t& out, std::string& error) {
    const std::string* text = o.Value(name);
    if (!text)
        return true;
    long value = 0;
    if (!ParseNumber(*text, minimum, maximum, value)) {
        error = name + " needs a whole number from " + std::to_string(minimum) + " to " +
                std::to_string(maximum) + ", not '" + *text + "'";
        return false;
    }
    out = static_cast<int32_t>(value);
    return true;
}

const std::set<std::string> kLinkValued = {
    "--listen", "--connect", "--serial", "--baud", "--device-id", "--t3", "--t4",
    "--t5",     "--t6",      "--t7",     "--t8",   "--linktest",  "--t2", "--rty"};

// "[ADDR:]PORT" (ADDR required when needAddress).
bool ParseEndpoint(const std::string& text, bool needAddress, const std::string& defaultIp,
                   std::string& ip, uint16_t& port, std::string& error) {
    const size_t colon = text.rfind(':');
    std::string portText = text;
    ip = defaultIp;
    if (colon != std::string::npos) {
        ip = text.substr(0, colon);
        portText = text.substr(colon + 1);
    } else if (needAddress) {
        error = "'" + text + "' is not ADDR:PORT";
        return false;
    }
    long value = 0;
    if (!ParseNumber(portText, needAddress ? 1 : 0, 65535, value)) {
        error = "'" + portText + "' is not a port number";
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

bool ParseLink(const Options& o, LinkOptions& link, std::string& error) {
    const int given = o.Has("--listen") + o.Has("--connect") + o.Has("--serial");
    if (given != 1) {
        error = given == 0 ? "give one of --listen, --connect and --serial"
                           : "give only one of --listen, --connect and --serial";
        return false;
    }
    if (const std::string* v = o.Value("--listen")) {
        link.kind = LinkOptions::Kind::Listen;
        if (!ParseEndpoint(*v, false, "0.0.0.0", link.ip, link.port, error))
            return false;
    } else if (const std::string* c = o.Value("--connect")) {
        link.kind = LinkOptions::Kind::Connect;
        if (!ParseEndpoint(*c, true, "", link.ip, link.port, error))
            return false;
    } else {
        link.kind = LinkOptions::Kind::Serial;
        link.device = *o.Value("--serial");
    }
    if (o.Has("--baud") && link.kind != LinkOptions::Kind::Serial) {
        error = "--baud goes with --serial";
        return false;
    }
    link.log = o.Has("--comm-log");
    int32_t t2 = 0;
    if (!NumberOption(o, "--t2", 1, 25, t2, error))
        return false;
    link.t2 = t2 * 10;
    return NumberOption(o, "--baud", 50, 115200, link.baud, error) &&
           NumberOption(o, "--rty", 0, 31, link.retry, error) &&
           NumberOption(o, "--device-id", 0, 32767, link.deviceId, error) &&
           NumberOption(o, "--t3", 0, 120, link.t3, error) &&
           NumberOption(o, "--t4", 0, 120, link.t4, error) &&
           NumberOption(o, "--t5", 0, 240, link.t5, error) &&
           NumberOption(o, "--t6", 0, 240, link.t6, error) &&
           NumberOption(o, "--t7", 0, 240, link.t7, error) &&
           NumberOption(o, "--t8", 0, 120, link.t8, error) &&
           NumberOption(o, "--linktest", 0, 3600, link.linkTest, error);
}

// Serves the session events until done() holds, the deadline passes or an
// interrupt arrives. True when done() held.
bool RunUntil(const std::vector<Endpoint*>& endpoints, const std::function<bool()>& done,
              Clock::time_point deadline) {
    for (;;) {
        if (done())
            return true;
        if (Tolva::Platform::Interrupted() || Clock::now() >= deadline)
            return false;
        TolvaPlatform_PumpMessages(5);
        for (Endpoint* e : endpoints)
            e->Poll();
    }
}

void PrintCounters(Printer& printer, const Counters& c) {
    printer.Event("summary",
                  "sent " + std::to_string(c.sent) + ", received " + std::to_string(c.received) +
                      ", answered " + std::to_string(c.answered) + ", not recognised " +
                      std::to_string(c.unrecognised) + ", S9 sent " +
                      std::to_string(c.errorReplies) + ", reply time-outs " +
                      std::to_string(c.timeouts) + ", links lost " + std::to_string(c.linkLosses),
                  ",\"sent\":" + std::to_string(c.sent) + ",\"received\":" +
                      std::to_string(c.received) + ",\"answered\":" + std::to_string(c.answered) +
                      ",\"unrecognised\":" + std::to_string(c.unrecognised) +
                      ",\"s9_sent\":" + std::to_string(c.errorReplies) +
                      ",\"timeouts\":" + std::to_string(c.timeouts) +
                      ",\"links_lost\":" + std::to_string(c.linkLosses));
}

}  // namespace

// -------------------------------------------------------------------- sim

int Sim(const Args& args) {
    Options o;
    std::string error;
    std::set<std::string> valued = kLinkValued;
    valued.insert({"--role", "--duration", "--log"});
    if (!ParseOptions(args, valued, {"--json", "--quiet", "--comm-log"}, o, error))
        return UsageError("sim", error);
    if (o.Has("--help")) {
        std::printf("%s\n%s", kSimUsage, kLinkUsage);
        return kExitOk;
    }
    if (o.positionals.size() != 1)
        return UsageError("sim", o.positionals.empty() ? "no SML file given" : "one SML file only");
    LinkOptions link;
    const std::string* role = o.Value("--role");
    if (!role)
        return UsageError("sim", "--role host|equipment is missing");
    if (*role != "host" && *role != "equipment")
        return UsageError("sim", "--role takes host or equipment, not '" + *role + "'");
    link.equipment = *role == "equipment";
    if (!ParseLink(o, link, error))
        return UsageError("sim", error);
    int32_t duration = -1;
    if (!NumberOption(o, "--duration", 0, 1000000000, duration, error))
        return UsageError("sim", error);

    auto script = Script::Load(o.positionals[0], error);
    if (!script)
        return Failure(error);
    Printer printer(o.Has("--json"));
    printer.Quiet(o.Has("--quiet"));
    if (const std::string* dir = o.Value("--log")) {
        const Tolva::Platform::LocalTime t = Tolva::Platform::GetLocalTime();
        char name[64];
        std::snprintf(name, sizeof name, "/tolva-sim-%s-%04u%02u%02u.log", role->c_str(), t.year,
                      t.month, t.day);
        if (!Tolva::Platform::CreateDirectory(*dir) || !printer.OpenTranscript(*dir + name))
            return Failure("cannot write " + *dir + name);
    }
    Tolva::Platform::CatchInterrupts();
    Endpoint endpoint(link, script.get(), printer);
    endpoint.Simulate(true);
    endpoint.Reconnect(true);
    if (!endpoint.Start(error))
        return Failure(error);
    const Clock::time_point deadline =
        duration < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::seconds(duration);
    RunUntil(
        {&endpoint}, [] { return false; }, deadline);
    if (Tolva::Platform::Interrupted())
        printer.Event("interrupted", "interrupted; separating");
    endpoint.Stop();
    PrintCounters(printer, endpoint.counters());
    return kExitOk;
}

// ------------------------------------------------------------------- send

int Send(const Args& args) {
    Options o;
    std::string error;
    std::set<std::string> valued = kLinkValued;
    valued.insert({"--sml", "--timeout", "--role"});
    if (!ParseOptions(args, valued, {"--json", "--verbose", "--comm-log"}, o, error))
        return UsageError("send", error);
    if (o.Has("--help")) {
        std::printf("%s\n%s", kSendUsage, kLinkUsage);
        return kExitOk;
    }
    LinkOptions link;
    // The side decides who is master on a SECS-I line; send is a host unless told.
    if (const std::string* role = o.Value("--role")) {
        if (*role != "host" && *role != "equipment")
            return UsageError("send", "--role takes host or equipment, not '" + *role + "'");
        link.equipment = *role == "equipment";
    } else {
        link.equipment = false;
    }
    if (!ParseLink(o, link, error))
        return UsageError("send", error);
    int32_t timeout = 30;
    if (!NumberOption(o, "--timeout", 1, 86400, timeout, error))
        return UsageError("send", error);
    if (o.positionals.empty())
        return UsageError("send", "no MESSAGE given");

    std::unique_ptr<Script> file;
    if (const std::string* path = o.Value("--sml")) {
        file = Script::Load(*path, error);
        if (!file)
            return Failure(error);
    }
    // Each message with the script that builds it.
    std::vector<std::unique_ptr<Script>> inline_;
    std::vector<std::pair<const Script*, std::string>> messages;
    for (size_t i = 0; i < o.positionals.size(); ++i) {
        const std::string& text = o.positionals[i];
        if (file && file->Find(text)) {
            messages.emplace_back(file.get(), text);
            continue;
        }
        if (text.find_first_of(" <") == std::string::npos && file == nullptr &&
            (text.empty() || (text[0] != 'S' && text[0] != 's')))
            return UsageError("send", "'" + text +
                                          "' is no SML message, and no --sml FILE "
                                          "gives a message of that name");
        auto script = Script::FromText(text, "message " + std::to_string(i + 1), error);
        if (!script)
            return Failure(error);
        messages.emplace_back(script.get(), script->messages().front().name);
        inline_.push_back(std::move(script));
    }

    Printer printer(o.Has("--json"));
    Tolva::Platform::CatchInterrupts();
    Endpoint endpoint(link, nullptr, printer);
    endpoint.PrintSent(o.Has("--verbose"));
    if (!endpoint.Start(error))
        return Failure(error);
    const Clock::time_point linkDeadline = Clock::now() + std::chrono::seconds(timeout);
    if (!RunUntil(
            {&endpoint}, [&] { return endpoint.connected() || endpoint.counters().linkLosses > 0; },
            linkDeadline) ||
        !endpoint.connected()) {
        endpoint.Stop();
        return Failure(Tolva::Platform::Interrupted() ? "interrupted"
                       : endpoint.counters().linkLosses > 0
                           ? "cannot connect"
                           : "no link within " + std::to_string(timeout) + " s");
    }
    int status = kExitOk;
    for (const auto& [script, name] : messages) {
        uint32_t systemBytes = 0;
        if (!endpoint.SendNamed(*script, name, &systemBytes, error)) {
            printer.Error(error);
            status = kExitFailure;
            break;
        }
        const bool wbit = script->Find(name)->wbit;
        const unsigned lossesBefore = endpoint.counters().linkLosses;
        bool failed = false;
        const auto replyDeadline = Clock::now() + std::chrono::seconds(link.t3 + 2);
        const bool done = RunUntil(
            {&endpoint},
            [&] {
                return wbit ? endpoint.ReplyArrived(systemBytes, &failed) || failed
                            : !endpoint.SendsPending() || !endpoint.connected();
            },
            replyDeadline);
        // On SECS-I a message the peer never took leaves the line up.
        const bool refused = endpoint.counters().linkLosses != lossesBefore;
        if (!done || failed || refused || !endpoint.connected()) {
            printer.Error(Tolva::Platform::Interrupted() ? std::string("interrupted")
                          : !endpoint.connected()        ? "the link was lost"
                          : refused                      ? "the peer did not take " + name
                                                         : "no reply to " + name);
            status = kExitFailure;
            break;
        }
    }
    endpoint.Stop();
    return status;
}

// ------------------------------------------------------------------ check

int Check(const Args& args) {
    Options o;
    std::string error;
    if (!ParseOptions(args, {}, {}, o, error))
        return UsageError("check", error);
    if (o.Has("--help")) {
        std::printf("%s", kCheckUsage);
        return kExitOk;
    }
    if (o.positionals.size() != 1)
        return UsageError("check",
                          o.positionals.empty() ? "no SML file given" : "one SML file only");
    auto script = Script::Load(o.positionals[0], error);
    if (!script)
        return Failure(error);
    std::printf("%s: %zu messages\n", o.positionals[0].c_str(), script->messages().size());
    for (const MessageDef& m : script->messages()) {
        std::printf("  %-32s S%uF%u%s%s\n", m.name.c_str(), m.stream, m.function,
                    m.wbit ? " W" : "",
                    m.direction == SML_DIRECTION_E_TO_H     ? "  E->H"
                    : m.direction == SML_DIRECTION_E_FROM_H ? "  E<-H"
                                                            : "");
    }
    bool rules = false;
    for (const MessageDef& m : script->messages()) {
        for (const Rule& r : m.rules) {
            if (!rules)
                std::printf("IF rules:\n");
            rules = true;
            std::string condition;
            if (r.conditional) {
                const SECSII::ItemFormat* format = SECSII::FindDataType(r.type);
                condition = " (" + r.tag + " = <" + std::string(format ? format->smlKeyword : "?") +
                            " [" + std::to_string(r.count) + "] ...>)";
            }
            std::printf("  IF %s%s %s\n", m.name.c_str(), condition.c_str(), r.reply.c_str());
        }
    }
    for (uint32_t f = 1; f <= 9; f += 2) {
        if (script->Enabled(f))
            std::printf("ENABLE S9F%u\n", f);
    }
    for (const Every& e : script->every())
        std::printf("EVERY %u SEND %s\n", e.seconds, e.name.c_str());

    VARIANT names;
    TolvaPlatform_VariantInit(&names);
    TolvaX::CTolvaX& x = TolvaX::CTolvaX::Instance();
    if (x.GetTagNames(script->nick(), &names) == 0 && names.parray != nullptr) {
        const uint32_t count = names.parray->rgsabound[0].cElements;
        std::printf("%u tags:\n", count);
        const auto* elements = static_cast<const VARIANT*>(names.parray->pvData);
        for (uint32_t i = 0; i < count; ++i) {
            char tag[256] = {};
            TolvaPlatform_BstrToCodePage(elements[i].bstrVal, tag, sizeof tag);
            const SECSII::ItemFormat* format =
                SECSII::FindDataType(x.GetTagType(script->nick(), tag));
            std::printf("  %-20s %s [%ld]\n", tag,
                        format ? std::string(format->smlKeyword).c_str() : "?",
                        x.GetTagDefaultLength(script->nick(), tag));
        }
    } else {
        std::printf("0 tags\n");
    }
    TolvaPlatform_VariantClear(&names);
    return kExitOk;
}

// --------------------------------------------------------- decode, encode

int Decode(const Args& args) {
    Options o;
    std::string error;
    if (!ParseOptions(args, {}, {}, o, error))
        return UsageError("decode", error);
    if (o.Has("--help")) {
        std::printf("%s", kDecodeUsage);
        return kExitOk;
    }
    if (!o.positionals.empty())
        return UsageError("decode", "the body comes on stdin, not as an argument");
    std::vector<uint8_t> input;
    uint8_t chunk[65536];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0)
        input.insert(input.end(), chunk, chunk + n);
    if (std::ferror(stdin))
        return Failure("cannot read stdin");
    // Hexadecimal text when every byte is a hex digit or white space.
    bool hex = !input.empty();
    size_t digits = 0;
    for (uint8_t c : input) {
        if (std::isxdigit(c))
            ++digits;
        else if (!std::isspace(c))
            hex = false;
    }
    std::vector<uint8_t> body;
    if (hex) {
        if (digits % 2 != 0)
            return Failure("an odd number of hexadecimal digits");
        int high = -1;
        for (uint8_t c : input) {
            if (!std::isxdigit(c))
                continue;
            const int v = std::isdigit(c) ? c - '0' : (std::tolower(c) - 'a' + 10);
            if (high < 0) {
                high = v;
            } else {
                body.push_back(static_cast<uint8_t>(high << 4 | v));
                high = -1;
            }
        }
    } else {
        body = std::move(input);
    }
    std::string text;
    const bool whole = BodyToSml(body.data(), body.size(), SmlLayout::Indented, text);
    if (!text.empty())
        std::printf("%s\n", text.c_str());
    if (!whole)
        return Failure("the bytes are not whole SECS-II items");
    return kExitOk;
}

int Encode(const Args& args) {
    Options o;
    std::string error;
    if (!ParseOptions(args, {}, {}, o, error))
        return UsageError("encode", error);
    if (o.Has("--help")) {
        std::printf("%s", kEncodeUsage);
        return kExitOk;
    }
    if (o.positionals.empty())
        return UsageError("encode", "no SML item given");
    std::string item;
    for (const std::string& p : o.positionals)
        item += (item.empty() ? "" : " ") + p;
    if (item.find_first_not_of(" \t\r\n") == std::string::npos)
        return UsageError("encode", "no SML item given");
    auto script = Script::FromText("Encoded: S1F1 " + item, "the item", error);
    if (!script)
        return Failure(error);
    std::vector<uint8_t> body;
    const long code = script->Encode("Encoded", body);
    if (code != 0)
        return Failure(code == TolvaX::NoSupplySendMessageFunction
                           ? "the item needs values (a size alone, or N, cannot be encoded)"
                           : "the item cannot be encoded (format layer code " +
                                 std::to_string(code) + ")");
    std::string hex;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < body.size(); ++i) {
        if (i > 0)
            hex += ' ';
        hex += kDigits[body[i] >> 4];
        hex += kDigits[body[i] & 15];
    }
    std::printf("%s\n", hex.c_str());
    return kExitOk;
}

// ------------------------------------------------------------------- demo

namespace {

// The example files: beside an installed program in ../share/tolva, and in
// the build tree at the same place relative to the program.
std::string ExamplesDirectory() {
    namespace fs = std::filesystem;
    const fs::path exe = Tolva::Platform::ExecutableDirectory();
    for (const fs::path& candidate : {exe / ".." / "share" / "tolva" / "examples" / "sim",
                                      exe / "share" / "tolva" / "examples" / "sim"}) {
        std::error_code ec;
        if (fs::exists(candidate / "equipment.sml", ec))
            return fs::weakly_canonical(candidate, ec).string();
    }
    return {};
}

// Sends each primary of the side's own direction once and waits for its reply.
bool SendEach(Endpoint& endpoint, const Script& script, bool equipment,
              const std::vector<Endpoint*>& all, unsigned& primaries, Printer& printer) {
    for (const MessageDef& m : script.messages()) {
        const uint32_t own = equipment ? SML_DIRECTION_E_TO_H : SML_DIRECTION_E_FROM_H;
        if (m.direction != own || m.function % 2 == 0)
            continue;
        std::string error;
        uint32_t systemBytes = 0;
        if (!endpoint.SendNamed(script, m.name, &systemBytes, error)) {
            printer.Error(error);
            return false;
        }
        ++primaries;
        bool failed = false;
        if (!RunUntil(
                all,
                [&] {
                    return m.wbit ? endpoint.ReplyArrived(systemBytes, &failed) || failed
                                  : !endpoint.SendsPending();
                },
                Clock::now() + std::chrono::seconds(10)) ||
            failed) {
            printer.Error("no reply to " + m.name);
            return false;
        }
    }
    return true;
}

}  // namespace

int Demo(const Args& args) {
    Options o;
    std::string error;
    if (!ParseOptions(args, {}, {"--json"}, o, error))
        return UsageError("demo", error);
    if (o.Has("--help")) {
        std::printf("%s", kDemoUsage);
        return kExitOk;
    }
    if (!o.positionals.empty())
        return UsageError("demo", "takes no arguments");
    const std::string dir = ExamplesDirectory();
    if (dir.empty())
        return Failure("the example files are not installed beside the program (looked in " +
                       Tolva::Platform::ExecutableDirectory() + "/../share/tolva/examples/sim)");
    auto equipmentScript = Script::Load(dir + "/equipment.sml", error);
    if (!equipmentScript)
        return Failure(error);
    auto hostScript = Script::Load(dir + "/host.sml", error);
    if (!hostScript)
        return Failure(error);

    const bool json = o.Has("--json");
    if (!json) {
        std::printf("%s, %s\n", CConfiguration::Instance().NameVersionNumber(),
                    CConfiguration::Instance().CompanyName());
        std::printf("An equipment and a host over loopback, from %s/{equipment,host}.sml\n\n",
                    dir.c_str());
    }
    Tolva::Platform::CatchInterrupts();
    Printer equipmentOut(json, "equipment");
    Printer hostOut(json, "host");
    LinkOptions e;
    e.kind = LinkOptions::Kind::Listen;
    e.ip = "127.0.0.1";
    e.equipment = true;
    e.t3 = 10;
    Endpoint equipment(e, equipmentScript.get(), equipmentOut);
    equipment.Simulate(true);
    if (!equipment.Start(error))
        return Failure(error);
    LinkOptions h = e;
    h.kind = LinkOptions::Kind::Connect;
    h.port = equipment.port();
    h.equipment = false;
    Endpoint host(h, hostScript.get(), hostOut);
    host.Simulate(true);
    if (!host.Start(error))
        return Failure(error);
    const std::vector<Endpoint*> both = {&equipment, &host};
    unsigned primaries = 0;
    bool ok = RunUntil(
        both, [&] { return equipment.connected() && host.connected(); },
        Clock::now() + std::chrono::seconds(10));
    if (!ok)
        equipmentOut.Error("the link did not come up");
    ok = ok && SendEach(host, *hostScript, false, both, primaries, hostOut);
    ok = ok && SendEach(equipment, *equipmentScript, true, both, primaries, equipmentOut);
    host.Stop();
    // The equipment sees the separation before it stops itself.
    RunUntil(
        both, [&] { return !equipment.connected(); }, Clock::now() + std::chrono::seconds(2));
    equipment.Stop();

    PrintCounters(equipmentOut, equipment.counters());
    PrintCounters(hostOut, host.counters());
    const unsigned unrecognised = equipment.counters().unrecognised + host.counters().unrecognised;
    ok = ok && unrecognised == 0;
    const std::string verdict =
        ok ? std::to_string(primaries) + " primaries sent, every one answered and recognised"
           : "the exchange did not complete";
    if (json) {
        std::printf("{\"event\":\"result\",\"ok\":%s,\"primaries\":%u}\n", ok ? "true" : "false",
                    primaries);
    } else {
        std::printf("\n%s\n", verdict.c_str());
    }
    return ok ? kExitOk : kExitFailure;
}

// ------------------------------------------------------------------- main

int Main(const Args& args) {
    if (args.empty()) {
        std::fprintf(stderr, "%s", kMainUsage);
        return kExitUsage;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::printf("%s", kMainUsage);
        return kExitOk;
    }
    if (args[0] == "--version") {
        std::printf("tolva %s\n", CConfiguration::Instance().VersionNumber());
        return kExitOk;
    }
    const std::map<std::string, int (*)(const Args&)> commands = {
        {"sim", Sim},       {"send", Send},     {"check", Check},
        {"decode", Decode}, {"encode", Encode}, {"demo", Demo}, {"gem", Gem},
    };
    auto it = commands.find(args[0]);
    if (it == commands.end()) {
        std::fprintf(stderr, "tolva: unknown command '%s'\n%s", args[0].c_str(), kMainUsage);
        return kExitUsage;
    }
    try {
        return it->second(Args(args.begin() + 1, args.end()));
    } catch (const std::exception& e) {
        return Failure(e.what());
    }
}

}  // namespace TolvaCli
