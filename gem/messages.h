// The GEM messages of each stream, built and taken apart in one place, for
// both ends of a link: the equipment parses what a host sends and builds
// its answers here, and a host builds its requests and parses the answers
// with the same functions. A Parse function checks the whole shape and
// returns false for anything else (the equipment answers that with S9F7 or
// the message's own error code).
#pragma once

#include <tolva/gem/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Tolva::Gem::Msg {

// Integer items holding one element, as identifiers; false otherwise.
bool ReadIds(const Value& list, std::vector<uint64_t>& out);
Value Id(Format format, uint64_t id);
Value IdList(Format format, const std::vector<uint64_t>& ids);

// ------------------------------------------------------------------ S1
// S1F13/S1F14: <L MDLN SOFTREV> (the host sends <L>).
Value EstablishRequest(const std::string& mdln, const std::string& softrev);
Value EstablishReply(uint8_t commack, const std::string& mdln, const std::string& softrev);
bool ParseEstablishReply(const Value& v, uint8_t& commack);
// S1F2 of the equipment: <L MDLN SOFTREV>.
Value AreYouThereReply(const std::string& mdln, const std::string& softrev);

// ------------------------------------------------------------------ S2
struct ReportDefinition {
    uint64_t rptid = 0;
    std::vector<uint64_t> vids;
};
// S2F33: <L DATAID <L <L RPTID <L VID...>>...>>
struct DefineReports {
    Value dataId;
    std::vector<ReportDefinition> reports;
};
bool ParseDefineReports(const Value& v, DefineReports& out);
Value BuildDefineReports(const DefineReports& d, Format idFormat);

// S2F35: <L DATAID <L <L CEID <L RPTID...>>...>>
struct LinkEvents {
    Value dataId;
    std::vector<std::pair<uint64_t, std::vector<uint64_t>>> links;
};
bool ParseLinkEvents(const Value& v, LinkEvents& out);
Value BuildLinkEvents(const LinkEvents& d, Format idFormat);

// S2F37: <L CEED <L CEID...>>
bool ParseEnableEvents(const Value& v, bool& enable, std::vector<uint64_t>& ceids);
Value BuildEnableEvents(bool enable, const std::vector<uint64_t>& ceids, Format idFormat);

// S2F15: <L <L ECID ECV>...>
bool ParseSetConstants(const Value& v, std::vector<std::pair<uint64_t, Value>>& out);

// S2F41: <L RCMD <L <L CPNAME CPVAL>...>>; S2F49: <L DATAID OBJSPEC RCMD <L ...>>.
// Parameter names are text (A) or, as some hosts send them, integers.
struct RemoteCommand {
    std::string rcmd;
    Value dataId, objspec;
    bool enhanced = false;
    std::vector<std::pair<std::string, Value>> params;
};
bool ParseRemoteCommand(const Value& v, RemoteCommand& out);
bool ParseEnhancedRemoteCommand(const Value& v, RemoteCommand& out);
Value BuildRemoteCommand(const RemoteCommand& c);
// S2F42/S2F50: <L HCACK <L <L CPNAME CPACK>...>>
Value CommandReply(uint8_t hcack, const std::vector<std::pair<std::string, uint8_t>>& acks);

// S2F43: <L <L STRID <L FCNID...>>...>
bool ParseSpoolStreams(const Value& v,
                       std::vector<std::pair<uint64_t, std::vector<uint64_t>>>& out);

// ------------------------------------------------------------------ S5
// S5F1: <L ALCD ALID ALTX>
Value AlarmReport(uint8_t alcd, Format alidFormat, uint64_t alid, const std::string& altx);
// S5F3: <L ALED ALID>; an ALID of no elements names every alarm.
bool ParseEnableAlarm(const Value& v, bool& enable, std::optional<uint64_t>& alid);

// ------------------------------------------------------------------ S6
// S6F11/S6F16: <L DATAID CEID <L <L RPTID <L V...>>...>>
struct EventReport {
    uint64_t dataId = 0;
    uint64_t ceid = 0;
    std::vector<std::pair<uint64_t, std::vector<Value>>> reports;
};
bool ParseEventReport(const Value& v, EventReport& out);

// ------------------------------------------------------------------ S7
// S7F1: <L PPID LENGTH>; S7F3 and S7F6: <L PPID PPBODY>.
bool ParseProgramInquire(const Value& v, std::string& ppid, uint64_t& length);
bool ParseProgram(const Value& v, std::string& ppid, std::vector<uint8_t>& body, Format& format);
Value Program(const std::string& ppid, const std::vector<uint8_t>& body, Format format);

// ------------------------------------------------------------------ S10
// S10F1/S10F3: <L TID TEXT>; S10F5: <L TID <L TEXT...>>.
bool ParseTerminalText(const Value& v, uint8_t& tid, std::string& text);
bool ParseTerminalMultiBlock(const Value& v, uint8_t& tid, std::vector<std::string>& lines);
Value TerminalText(uint8_t tid, const std::string& text);

// Single-byte acknowledge codes (COMMACK, ACKC5, ...): <B code>.
Value Ack(uint8_t code);
bool ParseAck(const Value& v, uint8_t& code);

}  // namespace Tolva::Gem::Msg
