// One side of a link: a session of the core library, the SML file that
// drives it (if any) and the printer that shows its traffic. Everything
// happens on the thread that loaded the library: the session's events reach
// OnEvent inside that thread's message loop (Pump), and the application
// calls every other member from there too.
#pragma once

#include "cli/output.h"
#include "cli/script.h"

#include <tolva/tolva.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace TolvaCli {

struct LinkOptions {
    enum class Kind { Listen, Connect, Serial };
    Kind kind = Kind::Listen;
    std::string ip;      // listen: local address; connect: remote address
    uint16_t port = 0;   // listen: 0 picks a free port
    std::string device;  // serial
    int32_t baud = 9600;
    bool equipment = true;
    int32_t deviceId = 0;
    int32_t t1 = 0, t2 = 0;  // serial, tenths of a second (0: the usual 0.5 s and 10 s)
    int32_t t3 = 45, t4 = 45, t5 = 10, t6 = 5, t7 = 10, t8 = 5, linkTest = 0, retry = 3;
    bool log = false;  // the session's communication log
};

// What one side counted, for summaries.
struct Counters {
    unsigned sent = 0;
    unsigned received = 0;
    unsigned answered = 0;      // replies this side sent by its IF rules
    unsigned unrecognised = 0;  // received messages no format matched
    unsigned errorReplies = 0;  // S9 messages sent
    unsigned timeouts = 0;      // primaries of this side that got no reply
    unsigned linkLosses = 0;
};

class Endpoint {
  public:
    using Clock = std::chrono::steady_clock;

    // script may be null (no formats: messages are only printed).
    Endpoint(const LinkOptions& options, const Script* script, Printer& printer);
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // Creates and starts the session. False with a message for a port in
    // use, a device that cannot be opened, a session that does not start.
    bool Start(std::string& error);
    // The port listened on (the one picked for port 0).
    uint16_t port() const { return port_; }
    bool connected() const { return connected_; }
    const Counters& counters() const { return counters_; }

    // Simulation: answer by the IF rules, send S9 errors where ENABLE'd,
    // send the EVERY statements. Off, received messages are only printed.
    void Simulate(bool on) { simulate_ = on; }
    // Whether sent messages are printed (received ones always are).
    void PrintSent(bool on) { printSent_ = on; }
    // Reconnect after a lost link (active side after T5, passive at once).
    void Reconnect(bool on) { reconnect_ = on; }

    // Timers: EVERY statements and reconnection. Call often.
    void Poll();

    // Sends the named message of the script as a primary. Returns its system
    // bytes through *systemBytes; false when the session refused it or the
    // message cannot be built (with a message). With awaitReply, ReplyArrived
    // tells about its reply.
    bool SendNamed(const Script& script, const std::string& name, uint32_t* systemBytes,
                   std::string& error, bool awaitReply = true);
    // Whether the reply to a primary sent with awaitReply has come (true),
    // or it has timed out or the link is gone (*failed).
    bool ReplyArrived(uint32_t systemBytes, bool* failed) const;
    // Sends still waiting to be written to the link.
    bool SendsPending() const { return !pendingNames_.empty(); }

    // Stops the session (a selected link is separated first) and prints it.
    void Stop();

  private:
    static long OnSessionEvent(long session, long event, EventData* data, void* user);
    void OnEvent(long event, EventData* data);
    void OnReceived(const EventData& d);
    void OnSent(const EventData& d);
    void OnReplyTimeout(const EventData& d);
    void OnLinkLost();
    // The reply or primary the rule names; system bytes of the trigger for a reply.
    void Respond(const MessageDef& trigger, const EventData& d);
    bool RuleHolds(const Rule& rule) const;
    // Waits for the reply to a primary just sent (which may already be here).
    void Await(uint32_t systemBytes);
    bool SendBody(uint32_t stream, uint32_t function, bool wbit, uint32_t* systemBytes,
                  std::vector<uint8_t>& body, const std::string& name);
    void SendError(uint32_t function, const uint8_t* header);
    void ScheduleEvery();
    bool DirectionAllowed(const MessageDef& m) const;
    bool StartSession(std::string& error);
    // "listening on", "connecting to" or "SECS-I on", after each start.
    void PrintStarted();
    bool Active() const { return options_.kind == LinkOptions::Kind::Connect; }

    const LinkOptions options_;
    const Script* const script_;
    Printer& printer_;
    long handle_ = 0;
    uint16_t port_ = 0;
    bool started_ = false;
    bool connected_ = false;
    bool simulate_ = false;
    bool reconnect_ = false;
    bool printSent_ = true;
    bool restartPending_ = false;
    Clock::time_point restartAt_{};
    std::vector<Clock::time_point> everyDue_;  // per script EVERY statement
    // Names of messages handed to the session and not yet reported sent,
    // by function and system bytes.
    std::map<std::pair<uint32_t, uint32_t>, std::string> pendingNames_;
    // Primaries the application waits on: system bytes -> 0 waiting, 1
    // replied, -1 failed. The simulator's own sends are not kept.
    std::map<uint32_t, int> awaited_;
    // A send may serve window messages while it waits for the driver, so its
    // own events (and even the reply) can arrive before it returns: the
    // message in flight, and replies that came before anyone awaited them.
    struct InFlight {
        bool active = false;
        bool sent = false;
        uint32_t function = 0;
        std::string name;
    } inFlight_;
    std::vector<uint32_t> earlyReplies_;  // system bytes, a few at most
    Counters counters_;
    std::string matched_;  // the received message's format, kept for its memory
};

}  // namespace TolvaCli
