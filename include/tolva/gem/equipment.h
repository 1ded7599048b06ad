// The equipment side of GEM over a session of either driver: communication
// and control state, variables, collection events and reports, alarms,
// remote commands, clock, process programs, terminal services and spooling,
// answering a host the way the standard describes.
//
// Threads: the session's events run on the drivers' threads and take the
// equipment's lock (recursive). Handlers, value providers and notice
// callbacks run with that lock held: they may call the equipment on the same
// thread, and must not wait for another thread that calls it.
#pragma once

#include <tolva/export.h>
#include <tolva/gem/model.h>
#include <tolva/gem/value.h>
#include <tolva/tolva.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tolva::Gem {

// Process programs kept by the application (Equipment::UseProgramStore);
// FolderStore keeps them as files of one folder.
class TOLVA_EXPORT ProgramStore {
  public:
    virtual ~ProgramStore();
    virtual std::vector<std::string> List() = 0;
    virtual bool Exists(const std::string& ppid) = 0;
    // nullopt when there is no such program.
    virtual std::optional<std::vector<uint8_t>> Read(const std::string& ppid) = 0;
    // ACKC7: 0 accepted, 1 permission not granted, 2 length error, ...
    virtual uint8_t Write(const std::string& ppid, const std::vector<uint8_t>& body) = 0;
    // ACKC7: 0 deleted, 4 PPID not found.
    virtual uint8_t Delete(const std::string& ppid) = 0;
};

// Whether a PPID can name a file inside a folder: not empty, at most 255
// bytes, no '/', '\\', control characters, no "." or "..", not beginning
// with '.' (a folder's hidden and temporary files).
TOLVA_EXPORT bool IsSafeProgramId(const std::string& ppid);
// Programs as the regular files of folder (created when missing); writes
// go to a temporary file renamed into place.
TOLVA_EXPORT std::unique_ptr<ProgramStore> FolderStore(const std::string& folder);

struct CommandRequest {
    std::string name;
    std::vector<std::pair<std::string, Value>> params;
    bool enhanced = false;  // S2F49
    Value objspec;
};

struct CommandResult {
    // HCACK: 0 done, 1 no such command, 2 cannot perform now, 3 a parameter
    // is invalid, 4 accepted and done later, 5 already in that condition,
    // 6 no such object.
    uint8_t hcack = 0;
    // CPACK per refused parameter: 1 no such name, 2 illegal value, 3
    // illegal format.
    std::vector<std::pair<std::string, uint8_t>> paramAcks;
};

using CommandHandler = std::function<CommandResult(const CommandRequest&)>;

// What the equipment tells a program that shows it at work.
struct Notice {
    enum class Kind {
        Link,          // text: "connected", "disconnected", "started", ...
        CommState,     // commState
        ControlState,  // controlState
        Received,      // a message: stream, function, ...
        Sent,
        Timeout,   // no reply to a primary of this side
        Terminal,  // text from the host (tid, text)
        Spool,     // text
        Error,     // text: something refused or failed
    };
    Kind kind = Kind::Link;
    std::string text;
    CommState commState = CommState::Disabled;
    ControlState controlState = ControlState::EquipmentOffline;
    uint32_t stream = 0, function = 0, systemBytes = 0;
    bool wbit = false;
    const uint8_t* body = nullptr;
    size_t bodyLength = 0;
    uint8_t tid = 0;
};

class TOLVA_EXPORT Equipment {
  public:
    explicit Equipment(Model model);
    ~Equipment();
    Equipment(const Equipment&) = delete;
    Equipment& operator=(const Equipment&) = delete;

    const Model& model() const;

    // Creates and starts a session of the settings (event callback and window
    // delivery are the equipment's own); false with a message. The saved
    // state and spool are read first.
    bool Start(const TolvaSettings& link, std::string& error);
    // Stops and destroys the session; the state stays as it was.
    void Stop();
    // The session handle while started, else 0.
    long session() const;

    // Operator switches.
    void EnableCommunication(bool enabled);
    void SwitchOnline();
    void SwitchOffline();
    void SwitchLocal();
    void SwitchRemote();
    CommState commState() const;
    ControlState controlState() const;

    // Values of status and data variables and constants. SetValue refuses
    // an unknown or standard variable and a format other than the variable's.
    bool SetValue(uint64_t vid, const Value& value);
    bool SetValue(const std::string& name, const Value& value);
    std::optional<Value> GetValue(uint64_t vid);
    // The value is asked whenever it is needed (under the lock).
    bool SetValueProvider(uint64_t vid, std::function<Value()> provider);

    // Builds the event's report from the linked reports now and sends it
    // (or spools it, or drops it while off-line or disabled). False for an
    // unknown CEID.
    bool FireEvent(uint64_t ceid);
    bool FireEvent(const std::string& name);
    // Sets or clears the alarm (S5F1 when enabled and on-line) and fires the
    // alarm's event. False for an unknown ALID; true and nothing sent when
    // the alarm already is in that state.
    bool SetAlarm(uint64_t alid);
    bool ClearAlarm(uint64_t alid);
    std::vector<uint64_t> AlarmsSet() const;

    // A handler for a remote command of S2F41 and S2F49; without one, a
    // command of the model runs its actions, and an unknown one gets HCACK 1.
    void OnRemoteCommand(const std::string& name, CommandHandler handler);
    // Constants changed by the host (S2F15), after the change.
    void OnConstantChanged(std::function<void(uint64_t ecid, const Value&)> callback);
    // Terminal text from the host (S10F3, S10F5): returns ACKC10 (0 shown,
    // 1 not shown, 2 no terminal). Without a handler: 0, and a notice.
    void OnTerminal(std::function<uint8_t(uint8_t tid, const std::vector<std::string>& lines)> cb);
    // Sends S10F1 to the host; false when not on-line and communicating.
    bool SendTerminal(uint8_t tid, const std::string& text);
    // The host's clock set (S2F31): false refuses it (TIACK 1). Without a
    // callback the equipment keeps the difference to its own clock.
    void OnClockSet(std::function<bool(const std::string& time)> callback);

    // Process programs: the model's folder unless replaced.
    void UseProgramStore(std::unique_ptr<ProgramStore> store);

    void OnNotice(std::function<void(const Notice&)> callback);

    // Messages held for the host while communication is down.
    size_t SpoolCount() const;
    // The clock text the equipment reports now (12 or 16 characters).
    std::string ClockText();

    // The state behind the object (internal; named for the library's own use).
    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace Tolva::Gem
