#include "cli/gem_command.h"

#include "cli/output.h"

#include <tolva/gem/equipment.h>
#include <tolva/platform/interrupt.h>
#include <tolva/platform/serial.h>
#include <tolva/platform/socket.h>
#include <tolva/platform/time.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace TolvaCli {

namespace {

constexpr const char* kGemUsage =
    "usage: tolva gem equipment --model FILE LINK [OPTIONS]\n"
    "\n"
    "Runs a GEM equipment described by a model file (TOML; see the model\n"
    "reference): it answers a host's S1 to S10 requests, establishes\n"
    "communication, reports events and alarms, keeps process programs and\n"
    "spools while the host is away. State changes and every message are\n"
    "printed. Ctrl-C stops it.\n"
    "\n"
    "Link (exactly one):\n"
    "  --listen [ADDR:]PORT   HSMS-SS, passive; port 0 picks a free port (printed)\n"
    "  --connect ADDR:PORT    HSMS-SS, active\n"
    "  --serial DEVICE        SECS-I on a serial line (--baud N, default 9600)\n"
    "Options:\n"
    "  --device-id N          device ID (session ID), default 0\n"
    "  --t3 S                 reply time-out in seconds (default 45)\n"
    "  --duration S           stop after S seconds\n"
    "  --json                 one JSON object a line\n"
    "  --comm-log             write the session's communication log\n";

int Usage(const std::string& text) {
    std::fprintf(stderr, "tolva gem: %s\nTry 'tolva gem --help'.\n", text.c_str());
    return kExitUsage;
}

bool Number(const std::string& text, long lo, long hi, long& out) {
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, out);
    return !text.empty() && r.ec == std::errc() && r.ptr == end && out >= lo && out <= hi;
}

// "[ADDR:]PORT"; the address is required when needAddress.
bool Endpoint(const std::string& text, bool needAddress, std::string& ip, long& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos && needAddress)
        return false;
    ip = colon == std::string::npos ? "0.0.0.0" : text.substr(0, colon);
    if (ip == "localhost")
        ip = "127.0.0.1";
    return ip.size() < 20 && Tolva::Platform::ParseIPv4(ip.c_str()) != 0xFFFFFFFFu &&
           Number(colon == std::string::npos ? text : text.substr(colon + 1), needAddress ? 1 : 0,
                  65535, port);
}

std::string Sf(uint32_t stream, uint32_t function, bool wbit) {
    return "S" + std::to_string(stream) + "F" + std::to_string(function) + (wbit ? " W" : "");
}

}  // namespace

int Gem(const Args& args) {
    using namespace Tolva::Gem;
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::printf("%s", kGemUsage);
        return args.empty() ? kExitUsage : kExitOk;
    }
    if (args[0] != "equipment")
        return Usage(args[0] == "host" ? "the host side is not there yet"
                                       : "unknown GEM command '" + args[0] + "'");
    std::map<std::string, std::string> values;
    bool json = false, commLog = false;
    const std::vector<std::string> valued = {"--model", "--listen",    "--connect", "--serial",
                                             "--baud",  "--device-id", "--t3",      "--duration"};
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            std::printf("%s", kGemUsage);
            return kExitOk;
        }
        if (a == "--json") {
            json = true;
        } else if (a == "--comm-log") {
            commLog = true;
        } else if (std::find(valued.begin(), valued.end(), a) != valued.end()) {
            if (i + 1 >= args.size())
                return Usage(a + " needs a value");
            if (!values.emplace(a, args[++i]).second)
                return Usage(a + " given twice");
        } else {
            return Usage("unknown argument '" + a + "'");
        }
    }
    if (!values.count("--model"))
        return Usage("--model FILE is missing");
    const int links =
        values.count("--listen") + values.count("--connect") + values.count("--serial");
    if (links != 1)
        return Usage("give exactly one of --listen, --connect and --serial");
    long deviceId = 0, t3 = 45, baud = 9600, duration = -1;
    if (values.count("--device-id") && !Number(values["--device-id"], 0, 32767, deviceId))
        return Usage("--device-id needs a number from 0 to 32767");
    if (values.count("--t3") && !Number(values["--t3"], 1, 120, t3))
        return Usage("--t3 needs a number from 1 to 120");
    if (values.count("--baud") && !Number(values["--baud"], 50, 115200, baud))
        return Usage("--baud needs a rate from 50 to 115200");
    if (values.count("--duration") && !Number(values["--duration"], 0, 1000000000, duration))
        return Usage("--duration needs a number of seconds");

    TolvaSettings s{};
    s.T3 = static_cast<int32_t>(t3);
    s.T5 = 10;
    s.T6 = 5;
    s.T7 = 10;
    s.T8 = 5;
    s.lLogEnable = commLog ? 1 : 0;
    std::string linkText;
    if (values.count("--serial")) {
        TolvaPlatform_MapComPort(1, values["--serial"].c_str());
        s.lCOMM_Mode = SECS_MODE;
        s.lCOMPort = 1;
        s.lDeviceID_SECS = static_cast<int32_t>(deviceId);
        s.T1 = 0.5f;
        s.T2 = 10.0f;
        s.T3_SECS = static_cast<int32_t>(t3);
        s.T4 = 45;
        s.RTY = 3;
        s.lBaudRate = static_cast<int32_t>(baud);
        s.SECS_Connect_Mode = SECS_EQUIP_MODE;
        linkText = "SECS-I on " + values["--serial"];
    } else {
        const bool active = values.count("--connect") != 0;
        std::string ip;
        long port = 0;
        if (!Endpoint(active ? values["--connect"] : values["--listen"], active, ip, port))
            return Usage("'" + (active ? values["--connect"] : values["--listen"]) + "' is not " +
                         (active ? "ADDR:PORT" : "[ADDR:]PORT"));
        if (!active) {
            // Bound once to learn a free port, or to tell a port in use.
            auto probe = Tolva::Platform::Socket::CreateTcp();
            if (!probe || !probe->Bind(ip.c_str(), static_cast<uint16_t>(port)) ||
                !probe->Listen()) {
                std::fprintf(stderr, "tolva: cannot listen on %s:%ld\n", ip.c_str(), port);
                return kExitFailure;
            }
            port = probe->LocalPort();
        }
        s.lCOMM_Mode = HSMS_MODE;
        s.lDeviceID = static_cast<int32_t>(deviceId);
        s.HSMS_Connect_Mode = active ? HSMS_ACTIVE_MODE : HSMS_PASSIVE_MODE;
        std::strcpy(active ? s.szRemoteIP : s.szLocalIP, ip.c_str());
        std::strcpy(active ? s.szLocalIP : s.szRemoteIP, "0.0.0.0");
        (active ? s.nRemotePort : s.nLocalPort) = static_cast<int32_t>(port);
        linkText = (active ? "connecting to " : "listening on ") + ip + ":" + std::to_string(port);
        if (!active)
            linkText += "|" + std::to_string(port);
    }

    std::string error;
    auto model = Model::Load(values["--model"], error);
    if (!model) {
        std::fprintf(stderr, "tolva: %s\n", error.c_str());
        return kExitFailure;
    }
    Printer printer(json);
    Equipment equipment(std::move(*model));
    equipment.OnNotice([&printer](const Notice& n) {
        switch (n.kind) {
            case Notice::Kind::Received:
            case Notice::Kind::Sent:
                printer.Message({n.kind == Notice::Kind::Received ? "recv" : "send", n.stream,
                                 n.function, n.wbit, n.systemBytes, 0, "", n.body,
                                 static_cast<uint32_t>(n.bodyLength)});
                break;
            case Notice::Kind::CommState:
                printer.Event("communication", "communication state " + n.text,
                              ",\"state\":" + JsonString(n.text));
                break;
            case Notice::Kind::ControlState:
                printer.Event("control", "control state " + n.text,
                              ",\"state\":" + JsonString(n.text));
                break;
            case Notice::Kind::Timeout:
                printer.Event("timeout", "no reply to " + Sf(n.stream, n.function, true),
                              ",\"stream\":" + std::to_string(n.stream) +
                                  ",\"function\":" + std::to_string(n.function));
                break;
            case Notice::Kind::Terminal:
                printer.Event(
                    "terminal", "terminal " + std::to_string(n.tid) + ": " + n.text,
                    ",\"tid\":" + std::to_string(n.tid) + ",\"text\":" + JsonString(n.text));
                break;
            case Notice::Kind::Spool:
                printer.Event("spool", n.text);
                break;
            case Notice::Kind::Error:
                printer.Event("note", n.text);
                break;
            case Notice::Kind::Link:
                printer.Event(n.text, "link " + n.text);
                break;
        }
    });
    Tolva::Platform::CatchInterrupts();
    if (!equipment.Start(s, error)) {
        std::fprintf(stderr, "tolva: %s\n", error.c_str());
        return kExitFailure;
    }
    const size_t bar = linkText.find('|');
    if (bar != std::string::npos) {
        printer.Event("listening", linkText.substr(0, bar),
                      ",\"port\":" + linkText.substr(bar + 1));
    } else {
        printer.Event(values.count("--serial") ? "opened" : "connecting", linkText);
    }
    const auto until = duration < 0
                           ? std::chrono::steady_clock::time_point::max()
                           : std::chrono::steady_clock::now() + std::chrono::seconds(duration);
    while (!Tolva::Platform::Interrupted() && std::chrono::steady_clock::now() < until)
        Tolva::Platform::Sleep(20);
    if (Tolva::Platform::Interrupted())
        printer.Event("interrupted", "interrupted; stopping");
    equipment.Stop();
    return kExitOk;
}

}  // namespace TolvaCli
