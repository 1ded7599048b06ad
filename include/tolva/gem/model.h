// What an equipment is made of, as the host sees it: its variables, events,
// alarms, remote commands and the settings of its GEM behaviour. Built in code
// or read from a model file (Model::Load).
#pragma once

#include <tolva/export.h>
#include <tolva/gem/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tolva::Gem {

enum class VariableClass : uint8_t { Status, Data, Constant };

// Variables whose value the equipment keeps itself.
enum class Builtin : uint8_t {
    None,
    Clock,         // A12 or A16, by the TimeFormat constant
    ControlState,  // U1, the codes below
    PreviousControlState,
    CommunicationState,  // U1: 1 disabled, 2 not communicating, 3 communicating
    EventsEnabled,       // L of CEIDs
    AlarmsEnabled,       // L of ALIDs
    AlarmsSet,
    SpoolCountActual,  // U4
    SpoolCountTotal,
    SpoolStartTime,  // A16, empty while nothing is spooled
    SpoolFullTime,
    // Constants
    EstablishCommunicationsTimeout,  // U2 seconds
    TimeFormat,                      // U1: 0 twelve characters, 1 sixteen
    MaxSpoolTransmit,                // U4, 0 no limit
    SpoolOverwrite,                  // Boolean
    // Events
    EquipmentOffline,
    ControlStateLocal,
    ControlStateRemote,
    HostOffline,
    ConstantChangedByHost,
    SpoolActivated,
    SpoolDeactivated,
    SpoolTransmitFailure,
};

TOLVA_EXPORT std::string_view BuiltinName(Builtin b);  // "clock", "control-state", ...
TOLVA_EXPORT std::optional<Builtin> BuiltinFromName(std::string_view name);

enum class ControlState : uint8_t {
    EquipmentOffline = 1,
    AttemptOnline = 2,
    HostOffline = 3,
    OnlineLocal = 4,
    OnlineRemote = 5,
};
TOLVA_EXPORT std::string_view ControlStateName(ControlState s);

enum class CommState : uint8_t {
    Disabled = 1,
    WaitCra = 2,    // NOT COMMUNICATING, S1F13 sent
    WaitDelay = 3,  // NOT COMMUNICATING, waiting to send it again
    Communicating = 4,
};
TOLVA_EXPORT std::string_view CommStateName(CommState s);

struct VariableDef {
    uint64_t id = 0;
    std::string name;
    VariableClass cls = VariableClass::Status;
    Format format = Format::U4;
    std::string units;
    // Constants: the range a host may set (numbers only) and the default.
    std::optional<Value> min, max;
    Value initial;  // the value before anything sets it (and a constant's default)
    Builtin builtin = Builtin::None;
};

struct EventDef {
    uint64_t id = 0;
    std::string name;
    // Data variables a report of this event may carry (S1F23 lists them).
    std::vector<uint64_t> dataVariables;
    Builtin builtin = Builtin::None;
};

struct AlarmDef {
    uint64_t id = 0;
    std::string text;                       // ALTX, at most 120 characters
    uint8_t category = 0;                   // ALCD bits 0-6
    uint64_t setEvent = 0, clearEvent = 0;  // CEIDs fired, 0 none
    bool enabled = true;
};

struct CommandParam {
    std::string name;
    std::optional<Format> format;  // none: any format
    bool required = false;
    std::optional<double> min, max;    // numbers
    std::vector<std::string> choices;  // text values allowed, empty: any
    // A variable that takes the parameter's value when the command runs (0:
    // none); the parameter then has the variable's format.
    uint64_t variable = 0;
};

// What a command declared in a model file does when no handler is installed,
// in this order: set variables, set and clear alarms, fire events.
struct CommandAction {
    std::vector<std::pair<uint64_t, Value>> set;
    std::vector<uint64_t> setAlarms, clearAlarms, fire;
};

struct CommandDef {
    std::string name;
    std::vector<CommandParam> params;
    CommandAction action;
    // Control states besides ON-LINE REMOTE in which it runs (LOCAL refuses
    // it unless allowLocal).
    bool allowLocal = false;
};

struct GemSettings {
    std::string mdln = "TOLVA";
    std::string softrev = "1.0";
    Format idFormat = Format::U4;  // VIDs, CEIDs, RPTIDs, ALIDs, DATAIDs sent
    Format alidFormat = Format::U4;
    bool communicationEnabled = true;              // initial state of the switch
    uint16_t establishCommunicationsTimeout = 10;  // seconds
    ControlState initialControlState = ControlState::OnlineRemote;
    // Where an unanswered attempt to go on-line ends.
    ControlState onlineFailed = ControlState::EquipmentOffline;
    bool timeFormat16 = true;
    // Process programs: a folder (empty: none) and their largest size.
    std::string processProgramFolder;
    size_t maxProcessProgramBytes = 4 * 1024 * 1024;
    // Spooling: where (empty: no spooling), how many messages at most, and
    // whether the oldest give way when full.
    std::string spoolFile;
    size_t maxSpoolMessages = 1000;
    bool spoolOverwrite = false;
    // Sent by themselves once communication is back (else on S6F23 only).
    bool spoolAutoUnload = true;
    uint32_t maxSpoolTransmit = 0;
    // Streams and functions spooled before any S2F43: stream 6 and 5 primaries.
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> spoolStreams;
    // Report definitions, links, enabled events and alarms, and constants
    // kept here across restarts (empty: not kept).
    std::string stateFile;
    // Bodies above this size are answered with S9F11.
    size_t maxBodyBytes = 16 * 1024 * 1024;
    // Whether S6F11/S5F1/S10F1 ask for a reply.
    bool eventsWithReply = true;
    bool alarmsWithReply = true;
    uint32_t maxReports = 1000;  // DRACK 1 beyond it
};

class TOLVA_EXPORT Model {
  public:
    GemSettings settings;
    std::vector<VariableDef> variables;
    std::vector<EventDef> events;
    std::vector<AlarmDef> alarms;
    std::vector<CommandDef> commands;

    // Reads a model file; null with every problem, one a line, in error.
    static std::unique_ptr<Model> Load(const std::string& path, std::string& error);
    static std::unique_ptr<Model> Parse(const std::string& text, const std::string& name,
                                        std::string& error);

    // Adds every standard variable, constant and event the model lacks,
    // numbering from firstId up past the ids in use.
    void AddStandard(uint64_t firstId = 10000);
    // Problems such as two variables with one ID; empty when none.
    std::string Validate() const;

    const VariableDef* FindVariable(uint64_t id) const;
    const VariableDef* FindVariable(const std::string& name) const;
    const EventDef* FindEvent(uint64_t id) const;
    const EventDef* FindEvent(const std::string& name) const;
    const AlarmDef* FindAlarm(uint64_t id) const;
    const CommandDef* FindCommand(const std::string& name) const;
};

// A value of the format from a number or text given in a model or by an
// operator; nullopt when it does not fit. Text for A/J, numbers for numbers,
// 0/1 and true/false for Boolean.
TOLVA_EXPORT std::optional<Value> ValueFromNumber(Format format, double number);
TOLVA_EXPORT std::optional<Value> ValueFromInteger(Format format, int64_t number);
TOLVA_EXPORT std::optional<Value> ValueFromText(Format format, const std::string& text);

}  // namespace Tolva::Gem
