#include <tolva/gem/config_file.h>
#include <tolva/gem/equipment.h>
#include <tolva/platform/thread.h>
#include <tolva/platform/time.h>

#include "gem/clock_text.h"
#include "gem/messages.h"
#include "gem/spool.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace Tolva::Gem {

namespace {

bool IsOnline(ControlState s) {
    return s == ControlState::OnlineLocal || s == ControlState::OnlineRemote;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::optional<std::vector<uint8_t>> FromHex(const std::string& text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 2) {
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            return -1;
        };
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string IdArray(const std::vector<uint64_t>& ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i)
        out += (i ? ", " : "") + std::to_string(ids[i]);
    return out + "]";
}

// What a primary of this side is waiting for.
enum class Pending { Establish, Online, Event, Alarm, Terminal, Spooled, Error };

// Streams and functions the equipment sends as primaries and may spool.
bool SpoolableMessage(uint64_t stream, uint64_t function) {
    return (stream == 5 && function == 1) || (stream == 6 && function == 11) ||
           (stream == 10 && function == 1);
}

}  // namespace

struct Equipment::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(Model m) : model(std::move(m)) {}

    // ---------------------------------------------------------- state
    Model model;  // not changed after construction

    // Start, Stop: one at a time; taken before mutex.
    std::mutex lifecycle;
    // Everything below; recursive so that handlers may call back in.
    mutable std::recursive_mutex mutex;

    long handle = 0;
    bool hsms = true;
    bool active = false;
    uint32_t deviceId = 0;
    int32_t t5 = 10;
    bool linkUp = false;
    bool commEnabled = true;
    CommState comm = CommState::Disabled;
    ControlState control = ControlState::EquipmentOffline;
    ControlState previous = ControlState::EquipmentOffline;
    bool remoteSwitch = true;

    std::map<uint64_t, Value> values;
    std::map<uint64_t, std::function<Value()>> providers;
    std::map<uint64_t, std::vector<uint64_t>> reports;
    std::map<uint64_t, std::vector<uint64_t>> links;
    std::set<uint64_t> enabledEvents, enabledAlarms, alarmsSet;
    std::map<std::string, CommandHandler> handlers;
    std::function<void(uint64_t, const Value&)> onConstant;
    std::function<uint8_t(uint8_t, const std::vector<std::string>&)> onTerminal;
    std::function<bool(const std::string&)> onClock;
    std::function<void(const Notice&)> onNotice;
    std::unique_ptr<ProgramStore> programs;
    std::map<uint32_t, Pending> pending;
    uint32_t nextDataId = 0;
    int64_t clockOffsetMs = 0;

    Spool spool;
    bool unloading = false;
    uint32_t unloadSent = 0;
    std::map<uint64_t, std::set<uint64_t>> spoolStreams;  // empty set: every function

    // Worker: the establish-communications delay and session restarts.
    Platform::Event stopEvent{Platform::Event::Mode::Manual};
    Platform::Event delayEvent{Platform::Event::Mode::Auto};
    Platform::Event restartEvent{Platform::Event::Mode::Auto};
    Platform::OneShotTimer delayTimer, restartTimer;
    Platform::Thread worker;  // started and joined under lifecycle

    // ---------------------------------------------------------- helpers
    using Lock = std::lock_guard<std::recursive_mutex>;

    void Notify(Notice n) {
        if (onNotice)
            onNotice(n);
    }
    void NotifyText(Notice::Kind kind, std::string text) {
        Notice n;
        n.kind = kind;
        n.text = std::move(text);
        Notify(n);
    }

    const VariableDef* Variable(uint64_t id) const { return model.FindVariable(id); }

    Format IdFormat() const { return model.settings.idFormat; }

    Value BuiltinValue(Builtin b) {
        switch (b) {
            case Builtin::Clock:
                return Value::Text(ClockNow());
            case Builtin::ControlState:
                return Value::U1(static_cast<uint8_t>(control));
            case Builtin::PreviousControlState:
                return Value::U1(static_cast<uint8_t>(previous));
            case Builtin::CommunicationState:
                return Value::U1(comm == CommState::Disabled        ? 1
                                 : comm == CommState::Communicating ? 3
                                                                    : 2);
            case Builtin::EventsEnabled:
                return Msg::IdList(IdFormat(), {enabledEvents.begin(), enabledEvents.end()});
            case Builtin::AlarmsEnabled:
                return Msg::IdList(model.settings.alidFormat,
                                   {enabledAlarms.begin(), enabledAlarms.end()});
            case Builtin::AlarmsSet:
                return Msg::IdList(model.settings.alidFormat, {alarmsSet.begin(), alarmsSet.end()});
            case Builtin::SpoolCountActual:
                return Value::U4(static_cast<uint32_t>(spool.Size()));
            case Builtin::SpoolCountTotal:
                return Value::U4(spool.Total());
            case Builtin::SpoolStartTime:
                return Value::Text(spool.StartTime());
            case Builtin::SpoolFullTime:
                return Value::Text(spool.FullTime());
            default:
                return Value();
        }
    }

    std::optional<Value> GetValue(uint64_t vid) {
        const VariableDef* v = Variable(vid);
        if (!v)
            return std::nullopt;
        if (v->builtin != Builtin::None && v->cls != VariableClass::Constant)
            return BuiltinValue(v->builtin);
        if (auto p = providers.find(vid); p != providers.end())
            return p->second();
        auto it = values.find(vid);
        return it != values.end() ? it->second : v->initial;
    }

    // A constant of the standard kind, as a number.
    std::optional<uint64_t> Constant(Builtin b) {
        for (const VariableDef& v : model.variables) {
            if (v.builtin == b) {
                auto value = GetValue(v.id);
                return value ? value->ToUnsigned() : std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::string ClockNow() {
        const bool sixteen =
            Constant(Builtin::TimeFormat).value_or(model.settings.timeFormat16 ? 1 : 0) != 0;
        return Gem::ClockText(Platform::GetLocalTime(), clockOffsetMs, sixteen);
    }

    // ------------------------------------------------------- sending
    bool SendPrimary(uint32_t stream, uint32_t function, bool wbit,
                     const std::vector<uint8_t>& body, uint32_t* systemBytes) {
        if (handle == 0)
            return false;
        unsigned long sb = 0;
        const long ok = Tolva_SendSECSIIMessage(
            handle, stream, function, wbit ? 1 : 0, &sb,
            body.empty() ? nullptr : const_cast<uint8_t*>(body.data()), body.size());
        if (ok != 1)
            return false;
        if (systemBytes)
            *systemBytes = static_cast<uint32_t>(sb);
        return true;
    }

    void SendReply(uint32_t stream, uint32_t function, uint32_t systemBytes,
                   const std::vector<uint8_t>& body) {
        if (handle == 0)
            return;
        unsigned long sb = systemBytes;
        Tolva_SendSECSIIMessage(handle, stream, function, 0, &sb,
                                body.empty() ? nullptr : const_cast<uint8_t*>(body.data()),
                                body.size());
    }

    void SendError(uint32_t function, const uint8_t* header) {
        if (header == nullptr)
            return;
        const Value mhead = Value::Binary(header, 10);
        SendPrimary(9, function, false, mhead.Encode(), nullptr);
    }

    // A GEM primary to the host: sent while communicating, spooled while not
    // (when its stream and function are spooled), dropped otherwise.
    bool SendOrSpool(uint32_t stream, uint32_t function, bool wbit,
                     const std::vector<uint8_t>& body, Pending kind) {
        // While the spool is sent, what it may hold queues behind it.
        if (comm == CommState::Communicating && !(unloading && SpoolSelected(stream, function))) {
            uint32_t sb = 0;
            if (SendPrimary(stream, function, wbit, body, &sb)) {
                if (wbit)
                    pending[sb] = kind;
                return true;
            }
            // The link went away under us: this is a communication failure.
            CommunicationFailure();
        }
        if (comm != CommState::Disabled && SpoolSelected(stream, function))
            return SpoolMessage(stream, function, wbit, body);
        NotifyText(Notice::Kind::Error, "S" + std::to_string(stream) + "F" +
                                            std::to_string(function) +
                                            " not sent: not communicating");
        return false;
    }

    // ------------------------------------------------------- spooling
    bool SpoolSelected(uint64_t stream, uint64_t function) const {
        if (!spool.IsOpen())
            return false;
        auto it = spoolStreams.find(stream);
        return it != spoolStreams.end() && (it->second.empty() || it->second.count(function));
    }

    bool SpoolMessage(uint32_t stream, uint32_t function, bool wbit,
                      const std::vector<uint8_t>& body) {
        if (spool.Size() == 0 && !spool.Active()) {
            spool.Activate(ClockNow());
            NotifyText(Notice::Kind::Spool, "spooling activated");
            FireBuiltin(Builtin::SpoolActivated);
        }
        const bool overwrite =
            Constant(Builtin::SpoolOverwrite).value_or(model.settings.spoolOverwrite ? 1 : 0) != 0;
        std::string error;
        const Spool::Added added =
            spool.Add({static_cast<uint8_t>(stream), static_cast<uint8_t>(function), wbit, body},
                      overwrite, ClockNow(), error);
        if (!error.empty())
            NotifyText(Notice::Kind::Error, "spool: " + error);
        if (added == Spool::Added::Full)
            NotifyText(Notice::Kind::Spool, "spool full: S" + std::to_string(stream) + "F" +
                                                std::to_string(function) + " discarded");
        return added != Spool::Added::Full;
    }

    void StartUnload() {
        if (unloading || spool.Size() == 0)
            return;
        unloading = true;
        unloadSent = 0;
        NotifyText(Notice::Kind::Spool,
                   "sending " + std::to_string(spool.Size()) + " spooled messages");
        SendNextSpooled();
    }

    void SendNextSpooled() {
        const uint64_t limit =
            Constant(Builtin::MaxSpoolTransmit).value_or(model.settings.maxSpoolTransmit);
        while (unloading) {
            if (spool.Size() == 0) {
                FinishUnload();
                return;
            }
            if (limit != 0 && unloadSent >= limit) {
                unloading = false;  // the host asks for the rest with S6F23
                return;
            }
            const SpoolRecord& r = spool.Front();
            uint32_t sb = 0;
            if (!SendPrimary(r.stream, r.function, r.wbit, r.body, &sb)) {
                UnloadFailed();
                return;
            }
            ++unloadSent;
            if (r.wbit) {
                pending[sb] = Pending::Spooled;
                return;
            }
            spool.PopFront();
        }
    }

    void FinishUnload() {
        unloading = false;
        spool.Deactivate();
        NotifyText(Notice::Kind::Spool, "spool empty");
        FireBuiltin(Builtin::SpoolDeactivated);
    }

    void UnloadFailed() {
        if (!unloading)
            return;
        unloading = false;
        NotifyText(Notice::Kind::Spool, "sending spooled messages failed; they stay spooled");
        FireBuiltin(Builtin::SpoolTransmitFailure);
    }

    // ------------------------------------------------------- communication
    void SetComm(CommState to) {
        if (comm == to)
            return;
        comm = to;
        Notice n;
        n.kind = Notice::Kind::CommState;
        n.commState = to;
        n.text = std::string(CommStateName(to));
        Notify(n);
        if (to == CommState::Communicating) {
            delayTimer.Cancel();
            if (model.settings.spoolAutoUnload)
                StartUnload();
        }
    }

    uint32_t DelayMs() {
        const uint64_t s = Constant(Builtin::EstablishCommunicationsTimeout)
                               .value_or(model.settings.establishCommunicationsTimeout);
        return static_cast<uint32_t>(std::clamp<uint64_t>(s, 1, 3600) * 1000);
    }

    void EnterWaitDelay() {
        SetComm(CommState::WaitDelay);
        delayTimer.Arm(DelayMs(), delayEvent);
    }

    // Entry to WAIT CRA: S1F13 to the host.
    void SendEstablish() {
        if (!commEnabled)
            return;
        for (auto it = pending.begin(); it != pending.end();) {
            it = it->second == Pending::Establish ? pending.erase(it) : std::next(it);
        }
        uint32_t sb = 0;
        const Value body = Msg::EstablishRequest(model.settings.mdln, model.settings.softrev);
        if (linkUp && SendPrimary(1, 13, true, body.Encode(), &sb)) {
            pending[sb] = Pending::Establish;
            SetComm(CommState::WaitCra);
            delayTimer.Cancel();
        } else {
            EnterWaitDelay();
        }
    }

    void CommunicationFailure() {
        if (comm == CommState::Disabled)
            return;
        UnloadFailed();
        if (comm == CommState::Communicating || comm == CommState::WaitCra)
            SendEstablish();
    }

    // ------------------------------------------------------- control
    void FireBuiltin(Builtin b) {
        for (const EventDef& e : model.events) {
            if (e.builtin == b)
                FireEvent(e.id);
        }
    }

    void SetControl(ControlState to) {
        if (control == to)
            return;
        const ControlState from = control;
        // Leaving on-line: the report still goes out, before the door shuts.
        if (IsOnline(from) && !IsOnline(to))
            FireBuiltin(to == ControlState::HostOffline ? Builtin::HostOffline
                                                        : Builtin::EquipmentOffline);
        previous = from;
        control = to;
        Notice n;
        n.kind = Notice::Kind::ControlState;
        n.controlState = to;
        n.text = std::string(ControlStateName(to));
        Notify(n);
        if (to == ControlState::OnlineLocal)
            FireBuiltin(Builtin::ControlStateLocal);
        else if (to == ControlState::OnlineRemote)
            FireBuiltin(Builtin::ControlStateRemote);
    }

    ControlState OnlineState() const {
        return remoteSwitch ? ControlState::OnlineRemote : ControlState::OnlineLocal;
    }

    void AttemptOnline() {
        SetControl(ControlState::AttemptOnline);
        uint32_t sb = 0;
        if (comm == CommState::Communicating && SendPrimary(1, 1, true, {}, &sb)) {
            pending[sb] = Pending::Online;
            return;
        }
        SetControl(model.settings.onlineFailed);
    }

    // ------------------------------------------------------- events
    void AppendValue(BodyWriter& w, uint64_t vid) {
        auto v = GetValue(vid);
        w.Item(v ? *v : Value::List());
    }

    std::vector<uint8_t> EventBody(uint64_t ceid, uint64_t dataId) {
        std::vector<uint8_t> body;
        body.reserve(256);
        BodyWriter w(body);
        w.ListHeader(3);
        w.Unsigned(IdFormat(), dataId);
        w.Unsigned(IdFormat(), ceid);
        auto it = links.find(ceid);
        if (it == links.end()) {
            w.ListHeader(0);
            return body;
        }
        w.ListHeader(it->second.size());
        for (uint64_t rptid : it->second) {
            w.ListHeader(2);
            w.Unsigned(IdFormat(), rptid);
            const std::vector<uint64_t>& vids = reports[rptid];
            w.ListHeader(vids.size());
            for (uint64_t vid : vids)
                AppendValue(w, vid);
        }
        return body;
    }

    bool FireEvent(uint64_t ceid) {
        if (!model.FindEvent(ceid))
            return false;
        if (!enabledEvents.count(ceid) || !IsOnline(control) || comm == CommState::Disabled)
            return true;
        const std::vector<uint8_t> body = EventBody(ceid, nextDataId++);
        SendOrSpool(6, 11, model.settings.eventsWithReply, body, Pending::Event);
        return true;
    }

    bool ChangeAlarm(uint64_t alid, bool set) {
        const AlarmDef* a = model.FindAlarm(alid);
        if (!a)
            return false;
        if (alarmsSet.count(alid) == static_cast<size_t>(set))
            return true;
        if (set)
            alarmsSet.insert(alid);
        else
            alarmsSet.erase(alid);
        if (enabledAlarms.count(alid) && IsOnline(control) && comm != CommState::Disabled) {
            const uint8_t alcd = static_cast<uint8_t>((set ? 0x80 : 0) | (a->category & 0x7F));
            const Value body = Msg::AlarmReport(alcd, model.settings.alidFormat, alid, a->text);
            SendOrSpool(5, 1, model.settings.alarmsWithReply, body.Encode(), Pending::Alarm);
        }
        const uint64_t ce = set ? a->setEvent : a->clearEvent;
        if (ce != 0)
            FireEvent(ce);
        return true;
    }

    // ------------------------------------------------------- state file
    void LoadState() {
        const std::string& path = model.settings.stateFile;
        std::error_code ec;
        if (path.empty() || !std::filesystem::exists(path, ec))
            return;
        std::string error;
        auto doc = Config::Document::Load(path, error);
        if (!doc) {
            NotifyText(Notice::Kind::Error, "state file: " + error);
            return;
        }
        Config::Table root = doc->Root();
        auto ids = [&](Config::Table& t, const char* key) {
            std::vector<uint64_t> out;
            if (auto s = t.Any(key); s && s->kind == Config::Scalar::Kind::Array) {
                for (const Config::Scalar& i : s->items) {
                    if (i.kind == Config::Scalar::Kind::Integer && i.integer >= 0)
                        out.push_back(static_cast<uint64_t>(i.integer));
                }
            }
            return out;
        };
        std::map<uint64_t, std::vector<uint64_t>> r, l;
        for (Config::Table& t : root.Tables("reports")) {
            auto id = t.Integer("id", 0, INT64_MAX);
            if (id)
                r[static_cast<uint64_t>(*id)] = ids(t, "vids");
        }
        for (Config::Table& t : root.Tables("links")) {
            auto id = t.Integer("ceid", 0, INT64_MAX);
            if (id)
                l[static_cast<uint64_t>(*id)] = ids(t, "rptids");
        }
        if (root.Has("events_enabled")) {
            auto e = ids(root, "events_enabled");
            enabledEvents = {e.begin(), e.end()};
        }
        if (root.Has("alarms_enabled")) {
            auto a = ids(root, "alarms_enabled");
            enabledAlarms = {a.begin(), a.end()};
        }
        // The host's selection (S2F43) replaces the model's, an empty one too.
        if (root.Has("spool_off")) {
            std::map<uint64_t, std::set<uint64_t>> streams;
            for (Config::Table& t : root.Tables("spool_streams")) {
                if (auto st = t.Integer("stream", 0, 255)) {
                    auto f = ids(t, "functions");
                    streams[static_cast<uint64_t>(*st)] = {f.begin(), f.end()};
                }
            }
            root.Bool("spool_off");
            spoolStreams = std::move(streams);
        }
        if (auto c = root.Sub("constants")) {
            for (const std::string& key : c->Keys()) {
                auto text = c->String(key);
                const VariableDef* v = Variable(std::strtoull(key.c_str(), nullptr, 10));
                auto bytes = text ? FromHex(*text) : std::nullopt;
                Value value;
                if (v && v->cls == VariableClass::Constant && bytes &&
                    Value::Decode(bytes->data(), bytes->size(), value) &&
                    value.format() == v->format)
                    values[v->id] = value;
            }
        }
        // Only references the model still knows survive a changed model.
        for (auto& [rptid, vids] : r) {
            if (std::all_of(vids.begin(), vids.end(), [&](uint64_t v) { return Variable(v); }))
                reports[rptid] = vids;
        }
        for (auto& [ceid, rptids] : l) {
            if (model.FindEvent(ceid) && std::all_of(rptids.begin(), rptids.end(),
                                                     [&](uint64_t x) { return reports.count(x); }))
                links[ceid] = rptids;
        }
    }

    void SaveState() {
        const std::string& path = model.settings.stateFile;
        if (path.empty())
            return;
        std::ostringstream out;
        out << "# Written by the equipment: report definitions, links, enabled events and\n"
               "# alarms, spooled streams and constants set by the host.\n";
        out << "events_enabled = " << IdArray({enabledEvents.begin(), enabledEvents.end()}) << "\n";
        out << "alarms_enabled = " << IdArray({enabledAlarms.begin(), enabledAlarms.end()}) << "\n";
        out << "spool_off = " << (spoolStreams.empty() ? "true" : "false") << "\n";
        out << "\n[constants]\n";
        for (const auto& [id, v] : values) {
            const VariableDef* def = Variable(id);
            if (def && def->cls == VariableClass::Constant)
                out << "\"" << id << "\" = \"" << Hex(v.Encode()) << "\"\n";
        }
        for (const auto& [rptid, vids] : reports)
            out << "\n[[reports]]\nid = " << rptid << "\nvids = " << IdArray(vids) << "\n";
        for (const auto& [ceid, rptids] : links)
            out << "\n[[links]]\nceid = " << ceid << "\nrptids = " << IdArray(rptids) << "\n";
        for (const auto& [stream, fns] : spoolStreams)
            out << "\n[[spool_streams]]\nstream = " << stream
                << "\nfunctions = " << IdArray({fns.begin(), fns.end()}) << "\n";
        const std::string temp = path + ".tmp";
        {
            std::ofstream f(temp, std::ios::binary | std::ios::trunc);
            f << out.str();
            if (!f) {
                NotifyText(Notice::Kind::Error, "cannot write " + temp);
                return;
            }
        }
        std::error_code ec;
        std::filesystem::rename(temp, path, ec);
        if (ec)
            NotifyText(Notice::Kind::Error, "cannot replace " + path);
    }

    // ------------------------------------------------------- messages
    void OnEvent(long event, EventData* d);
    void OnReceived(const EventData& d);
    void OnSecondary(const EventData& d);
    void OnTimeout(const EventData& d);
    void OnLinkLost();
    // The answer to a primary: a body, S9F7, or an abort (SxF0).
    struct Answer {
        enum Kind { Reply, Illegal, Abort, None } kind = Reply;
        Value body;
    };
    Answer Dispatch(uint32_t stream, uint32_t function, const Value& body, bool hasBody,
                    bool& known);
    Answer Stream1(uint32_t f, const Value& v, bool has, bool& known);
    Answer Stream2(uint32_t f, const Value& v, bool has, bool& known);
    Answer Stream5(uint32_t f, const Value& v, bool has, bool& known);
    Answer Stream6(uint32_t f, const Value& v, bool has, bool& known);
    Answer Stream7(uint32_t f, const Value& v, bool has, bool& known);
    Answer Stream10(uint32_t f, const Value& v, bool has, bool& known);
    Answer RemoteCommand(const Msg::RemoteCommand& c);
    CommandResult RunModelCommand(const CommandDef& def, const CommandRequest& req);

    void WorkerLoop();
};

// ------------------------------------------------------------ registry

namespace {

std::mutex g_registryMutex;
std::map<long, std::weak_ptr<Equipment::Impl>>& Registry() {
    static std::map<long, std::weak_ptr<Equipment::Impl>> registry;
    return registry;
}

long OnSessionEvent(long session, long event, EventData* data, void*) {
    std::shared_ptr<Equipment::Impl> impl;
    {
        std::lock_guard lock(g_registryMutex);
        auto it = Registry().find(session);
        if (it != Registry().end())
            impl = it->second.lock();
    }
    if (impl)
        impl->OnEvent(event, data);
    return 0;
}

}  // namespace

void Equipment::Impl::OnEvent(long event, EventData* d) {
    Lock lock(mutex);
    if (handle == 0)
        return;
    switch (event) {
        case TOLVA_EVENT_RECV_MSG:
            if (d)
                OnReceived(*d);
            break;
        case TOLVA_EVENT_SEND_MSG:
            if (d) {
                Notice n;
                n.kind = Notice::Kind::Sent;
                n.stream = d->Stream;
                n.function = d->Function;
                n.wbit = d->WBit != 0;
                n.systemBytes = d->SystemBytes;
                n.body = d->Body;
                n.bodyLength = d->BodyLength;
                Notify(n);
            }
            break;
        case TOLVA_EVENT_CONNECTED:
            linkUp = true;
            NotifyText(Notice::Kind::Link, "connected");
            if (commEnabled && comm != CommState::Communicating)
                SendEstablish();
            break;
        case TOLVA_EVENT_DISCONNECTED:
            OnLinkLost();
            break;
        case TOLVA_EVENT_REPLY_TIMEOUT:
            if (d)
                OnTimeout(*d);
            break;
        default:
            break;
    }
}

void Equipment::Impl::OnLinkLost() {
    pending.clear();
    UnloadFailed();
    if (!hsms) {
        // SECS-I: the host did not take a block within the retries; the line
        // stays open.
        NotifyText(Notice::Kind::Link, "the host did not take a message");
        CommunicationFailure();
        return;
    }
    linkUp = false;
    NotifyText(Notice::Kind::Link, "disconnected");
    if (comm != CommState::Disabled)
        EnterWaitDelay();
    // The driver stops a run whose link was lost: start it again.
    if (active)
        restartTimer.Arm(static_cast<uint32_t>(std::max(t5, 1)) * 1000, restartEvent);
    else
        restartEvent.Set();
}

void Equipment::Impl::OnTimeout(const EventData& d) {
    Notice n;
    n.kind = Notice::Kind::Timeout;
    n.stream = d.Stream;
    n.function = d.Function;
    n.systemBytes = d.SystemBytes;
    Notify(n);
    auto it = pending.find(d.SystemBytes);
    if (it == pending.end())
        return;
    const Pending kind = it->second;
    pending.erase(it);
    switch (kind) {
        case Pending::Establish:
            EnterWaitDelay();
            break;
        case Pending::Online:
            SetControl(model.settings.onlineFailed);
            break;
        default:
            SendError(9, d.Header);
            CommunicationFailure();
            break;
    }
}

void Equipment::Impl::OnSecondary(const EventData& d) {
    auto it = pending.find(d.SystemBytes);
    if (it == pending.end())
        return;
    const Pending kind = it->second;
    pending.erase(it);
    Value body;
    const bool has = d.BodyLength > 0 && Value::Decode(d.Body, d.BodyLength, body);
    const bool aborted = d.Function == 0;
    switch (kind) {
        case Pending::Establish: {
            uint8_t commack = 1;
            if (!aborted && has && Msg::ParseEstablishReply(body, commack) && commack == 0) {
                SetComm(CommState::Communicating);
            } else {
                EnterWaitDelay();
            }
            break;
        }
        case Pending::Online:
            SetControl(aborted ? model.settings.onlineFailed : OnlineState());
            break;
        case Pending::Spooled:
            if (unloading) {
                spool.PopFront();
                SendNextSpooled();
            }
            break;
        default:
            break;
    }
}

void Equipment::Impl::OnReceived(const EventData& d) {
    Notice n;
    n.kind = Notice::Kind::Received;
    n.stream = d.Stream;
    n.function = d.Function;
    n.wbit = d.WBit != 0;
    n.systemBytes = d.SystemBytes;
    n.body = d.Body;
    n.bodyLength = d.BodyLength;
    Notify(n);
    if (d.Function % 2 == 0) {
        OnSecondary(d);
        return;
    }
    // No error message ever answers an error message.
    if (d.Stream == 9)
        return;
    const bool wbit = d.WBit != 0;
    if (d.Header != nullptr) {
        const uint32_t id = static_cast<uint32_t>((d.Header[0] & 0x7F) << 8 | d.Header[1]);
        if (id != (deviceId & 0x7FFF)) {
            SendError(1, d.Header);
            return;
        }
    }
    if (d.BodyLength > model.settings.maxBodyBytes) {
        SendError(11, d.Header);
        return;
    }
    Value body;
    const bool has = d.BodyLength > 0;
    if (has && !Value::Decode(d.Body, d.BodyLength, body)) {
        SendError(7, d.Header);
        return;
    }
    const bool establish = d.Stream == 1 && d.Function == 13;
    if (comm != CommState::Communicating && !establish) {
        // Not communicating: nothing but S1F13 is taken; the standard's abort
        // answers a question, and in WAIT DELAY a message from the host is a
        // reason to try again at once.
        if (wbit)
            SendReply(d.Stream, 0, d.SystemBytes, {});
        if (comm == CommState::WaitDelay)
            SendEstablish();
        return;
    }
    const bool offlineAllowed = establish || (d.Stream == 1 && d.Function == 17);
    if (!IsOnline(control) && !offlineAllowed) {
        if (wbit)
            SendReply(d.Stream, 0, d.SystemBytes, {});
        return;
    }
    bool known = true;
    Answer a = Dispatch(d.Stream, d.Function, body, has, known);
    if (!known) {
        SendError(a.kind == Answer::Illegal ? 3 : 5, d.Header);
        return;
    }
    switch (a.kind) {
        case Answer::Illegal:
            SendError(7, d.Header);
            break;
        case Answer::Abort:
            if (wbit)
                SendReply(d.Stream, 0, d.SystemBytes, {});
            break;
        case Answer::Reply:
            if (wbit)
                SendReply(d.Stream, d.Function + 1, d.SystemBytes, a.body.Encode());
            break;
        case Answer::None:
            break;
    }
}

Equipment::Impl::Answer Equipment::Impl::Dispatch(uint32_t stream, uint32_t function,
                                                  const Value& v, bool has, bool& known) {
    switch (stream) {
        case 1:
            return Stream1(function, v, has, known);
        case 2:
            return Stream2(function, v, has, known);
        case 5:
            return Stream5(function, v, has, known);
        case 6:
            return Stream6(function, v, has, known);
        case 7:
            return Stream7(function, v, has, known);
        case 10:
            return Stream10(function, v, has, known);
        default:
            known = false;
            // Illegal marks the stream unknown (S9F3), not the function.
            return {Answer::Illegal, {}};
    }
}

namespace {
using Answer = Equipment::Impl::Answer;
Answer Reply(Value v) {
    return {Answer::Reply, std::move(v)};
}
Answer Illegal() {
    return {Answer::Illegal, {}};
}
Answer UnknownFunction(bool& known) {
    known = false;
    return {Answer::Reply, {}};
}
}  // namespace

Answer Equipment::Impl::Stream1(uint32_t f, const Value& v, bool has, bool& known) {
    const GemSettings& s = model.settings;
    switch (f) {
        case 1:
            return Reply(Msg::AreYouThereReply(s.mdln, s.softrev));
        case 3:
        case 11:
        case 21: {
            // S1F3/S1F11: status variables; S1F21: data variables.
            const VariableClass cls = f == 21 ? VariableClass::Data : VariableClass::Status;
            std::vector<uint64_t> ids;
            if (has && !Msg::ReadIds(v, ids))
                return Illegal();
            if (ids.empty()) {
                for (const VariableDef& def : model.variables) {
                    if (def.cls == cls)
                        ids.push_back(def.id);
                }
            }
            std::vector<Value> out;
            out.reserve(ids.size());
            for (uint64_t id : ids) {
                const VariableDef* def = Variable(id);
                const bool ok = def && def->cls == cls;
                if (f == 3) {
                    auto value = ok ? GetValue(id) : std::nullopt;
                    out.push_back(value ? *value : Value::List());
                } else {
                    out.push_back(
                        Value::List({Msg::Id(IdFormat(), id), Value::Text(ok ? def->name : ""),
                                     Value::Text(ok ? def->units : "")}));
                }
            }
            return Reply(Value::List(std::move(out)));
        }
        case 13:
            if (!commEnabled)
                return Reply(Msg::EstablishReply(1, s.mdln, s.softrev));
            if (has && !v.IsList())
                return Illegal();
            for (auto it = pending.begin(); it != pending.end();)
                it = it->second == Pending::Establish ? pending.erase(it) : std::next(it);
            {
                Answer a = Reply(Msg::EstablishReply(0, s.mdln, s.softrev));
                SetComm(CommState::Communicating);
                return a;
            }
        case 15:
            SetControl(ControlState::HostOffline);
            return Reply(Msg::Ack(0));
        case 17:
            if (IsOnline(control))
                return Reply(Msg::Ack(2));
            if (control != ControlState::HostOffline)
                return Reply(Msg::Ack(1));
            SetControl(OnlineState());
            return Reply(Msg::Ack(0));
        case 23: {
            std::vector<uint64_t> ids;
            if (has && !Msg::ReadIds(v, ids))
                return Illegal();
            if (ids.empty()) {
                for (const EventDef& e : model.events)
                    ids.push_back(e.id);
            }
            std::vector<Value> out;
            for (uint64_t id : ids) {
                const EventDef* e = model.FindEvent(id);
                out.push_back(Value::List(
                    {Msg::Id(IdFormat(), id),
                     Msg::IdList(IdFormat(), e ? e->dataVariables : std::vector<uint64_t>{})}));
            }
            return Reply(Value::List(std::move(out)));
        }
        default:
            return UnknownFunction(known);
    }
}

Answer Equipment::Impl::Stream2(uint32_t f, const Value& v, bool has, bool& known) {
    switch (f) {
        case 13: {
            std::vector<uint64_t> ids;
            if (has && !Msg::ReadIds(v, ids))
                return Illegal();
            if (ids.empty()) {
                for (const VariableDef& def : model.variables) {
                    if (def.cls == VariableClass::Constant)
                        ids.push_back(def.id);
                }
            }
            std::vector<Value> out;
            for (uint64_t id : ids) {
                const VariableDef* def = Variable(id);
                auto value =
                    def && def->cls == VariableClass::Constant ? GetValue(id) : std::nullopt;
                out.push_back(value ? *value : Value::List());
            }
            return Reply(Value::List(std::move(out)));
        }
        case 15: {
            std::vector<std::pair<uint64_t, Value>> sets;
            if (!has || !Msg::ParseSetConstants(v, sets))
                return Illegal();
            // All or nothing: every pair is checked before any is taken.
            uint8_t eac = 0;
            for (const auto& [id, value] : sets) {
                const VariableDef* def = Variable(id);
                if (!def || def->cls != VariableClass::Constant) {
                    eac = 1;
                    break;
                }
                const auto x = value.ToDouble();
                const bool fits = value.format() == def->format &&
                                  (value.Count() == 1 || !(def->min || def->max)) &&
                                  (!def->min || (x && *x >= *def->min->ToDouble())) &&
                                  (!def->max || (x && *x <= *def->max->ToDouble()));
                if (!fits)
                    eac = 3;
            }
            if (eac == 0) {
                for (const auto& [id, value] : sets) {
                    values[id] = value;
                    if (onConstant)
                        onConstant(id, value);
                }
                SaveState();
                FireBuiltin(Builtin::ConstantChangedByHost);
            }
            return Reply(Msg::Ack(eac));
        }
        case 17:
            return Reply(Value::Text(ClockNow()));
        case 29: {
            std::vector<uint64_t> ids;
            if (has && !Msg::ReadIds(v, ids))
                return Illegal();
            if (ids.empty()) {
                for (const VariableDef& def : model.variables) {
                    if (def.cls == VariableClass::Constant)
                        ids.push_back(def.id);
                }
            }
            std::vector<Value> out;
            for (uint64_t id : ids) {
                const VariableDef* def = Variable(id);
                if (!def || def->cls != VariableClass::Constant) {
                    out.push_back(
                        Value::List({Msg::Id(IdFormat(), id), Value::Text(""), Value::List(),
                                     Value::List(), Value::List(), Value::Text("")}));
                    continue;
                }
                out.push_back(Value::List({Msg::Id(IdFormat(), id), Value::Text(def->name),
                                           def->min ? *def->min : Value::Empty(def->format),
                                           def->max ? *def->max : Value::Empty(def->format),
                                           def->initial, Value::Text(def->units)}));
            }
            return Reply(Value::List(std::move(out)));
        }
        case 31: {
            if (!has || !IsText(v.format()))
                return Reply(Msg::Ack(1));
            const std::string text = v.ToText();
            auto offset = ClockOffset(Platform::GetLocalTime(), text);
            if (!offset)
                return Reply(Msg::Ack(1));
            if (onClock) {
                if (!onClock(text))
                    return Reply(Msg::Ack(1));
            } else {
                clockOffsetMs = *offset;
            }
            return Reply(Msg::Ack(0));
        }
        case 33: {
            Msg::DefineReports d;
            if (!has || !Msg::ParseDefineReports(v, d))
                return Reply(Msg::Ack(2));
            if (d.reports.empty()) {
                reports.clear();
                links.clear();
                SaveState();
                return Reply(Msg::Ack(0));
            }
            std::set<uint64_t> seen;
            size_t added = 0;
            for (const auto& r : d.reports) {
                if (!seen.insert(r.rptid).second)
                    return Reply(Msg::Ack(3));
                if (!r.vids.empty() && reports.count(r.rptid))
                    return Reply(Msg::Ack(3));
                for (uint64_t vid : r.vids) {
                    if (!Variable(vid))
                        return Reply(Msg::Ack(4));
                }
                added += r.vids.empty() ? 0 : 1;
            }
            if (reports.size() + added > model.settings.maxReports)
                return Reply(Msg::Ack(1));
            for (const auto& r : d.reports) {
                if (r.vids.empty()) {
                    // Deleting a report unlinks it from every event.
                    reports.erase(r.rptid);
                    for (auto& [ceid, rptids] : links)
                        std::erase(rptids, r.rptid);
                    std::erase_if(links, [](const auto& l) { return l.second.empty(); });
                } else {
                    reports[r.rptid] = r.vids;
                }
            }
            SaveState();
            return Reply(Msg::Ack(0));
        }
        case 35: {
            Msg::LinkEvents d;
            if (!has || !Msg::ParseLinkEvents(v, d))
                return Reply(Msg::Ack(2));
            std::set<uint64_t> seen;
            for (const auto& [ceid, rptids] : d.links) {
                if (!model.FindEvent(ceid))
                    return Reply(Msg::Ack(4));
                if (!seen.insert(ceid).second)
                    return Reply(Msg::Ack(3));
                if (!rptids.empty() && links.count(ceid))
                    return Reply(Msg::Ack(3));
                std::set<uint64_t> own;
                for (uint64_t r : rptids) {
                    if (!reports.count(r))
                        return Reply(Msg::Ack(5));
                    if (!own.insert(r).second)
                        return Reply(Msg::Ack(3));
                }
            }
            for (const auto& [ceid, rptids] : d.links) {
                if (rptids.empty())
                    links.erase(ceid);
                else
                    links[ceid] = rptids;
            }
            SaveState();
            return Reply(Msg::Ack(0));
        }
        case 37: {
            bool enable = false;
            std::vector<uint64_t> ceids;
            if (!has || !Msg::ParseEnableEvents(v, enable, ceids))
                return Illegal();
            for (uint64_t ce : ceids) {
                if (!model.FindEvent(ce))
                    return Reply(Msg::Ack(1));
            }
            if (ceids.empty()) {
                for (const EventDef& e : model.events)
                    ceids.push_back(e.id);
            }
            for (uint64_t ce : ceids) {
                if (enable)
                    enabledEvents.insert(ce);
                else
                    enabledEvents.erase(ce);
            }
            SaveState();
            return Reply(Msg::Ack(0));
        }
        case 41:
        case 49: {
            Msg::RemoteCommand c;
            const bool ok =
                f == 41 ? Msg::ParseRemoteCommand(v, c) : Msg::ParseEnhancedRemoteCommand(v, c);
            if (!has || !ok)
                return Illegal();
            return RemoteCommand(c);
        }
        case 43: {
            std::vector<std::pair<uint64_t, std::vector<uint64_t>>> req;
            if (has && !Msg::ParseSpoolStreams(v, req))
                return Illegal();
            std::vector<Value> errors;
            for (const auto& [stream, fns] : req) {
                uint8_t strack = 0;
                std::vector<uint64_t> bad;
                if (stream == 1) {
                    strack = 1;
                } else if (stream != 5 && stream != 6 && stream != 10) {
                    strack = 2;
                } else {
                    for (uint64_t fn : fns) {
                        if (fn % 2 == 0) {
                            strack = 4;
                            bad.push_back(fn);
                        } else if (!SpoolableMessage(stream, fn)) {
                            strack = strack ? strack : 3;
                            bad.push_back(fn);
                        }
                    }
                }
                if (strack != 0)
                    errors.push_back(Value::List({Msg::Id(Format::U1, stream), Msg::Ack(strack),
                                                  Msg::IdList(Format::U1, bad)}));
            }
            if (!errors.empty())
                return Reply(Value::List({Msg::Ack(1), Value::List(std::move(errors))}));
            // Each request replaces the selection; no functions: all of the stream.
            spoolStreams.clear();
            for (const auto& [stream, fns] : req)
                spoolStreams[stream] = {fns.begin(), fns.end()};
            SaveState();
            return Reply(Value::List({Msg::Ack(0), Value::List()}));
        }
        default:
            return UnknownFunction(known);
    }
}

CommandResult Equipment::Impl::RunModelCommand(const CommandDef& def, const CommandRequest& req) {
    CommandResult result;
    std::set<std::string> given;
    for (const auto& [name, value] : req.params) {
        given.insert(name);
        const CommandParam* p = nullptr;
        for (const CommandParam& cp : def.params) {
            if (cp.name == name)
                p = &cp;
        }
        if (!p) {
            result.paramAcks.emplace_back(name, 1);
            continue;
        }
        if ((p->format && value.format() != *p->format) || value.IsList()) {
            result.paramAcks.emplace_back(name, 3);
            continue;
        }
        const auto x = value.ToDouble();
        const bool inRange = (!p->min || (x && *x >= *p->min)) && (!p->max || (x && *x <= *p->max));
        const bool chosen = p->choices.empty() || std::find(p->choices.begin(), p->choices.end(),
                                                            value.ToText()) != p->choices.end();
        if (!inRange || !chosen)
            result.paramAcks.emplace_back(name, 2);
    }
    for (const CommandParam& cp : def.params) {
        if (cp.required && !given.count(cp.name))
            result.paramAcks.emplace_back(cp.name, 1);
    }
    if (!result.paramAcks.empty()) {
        result.hcack = 3;
        return result;
    }
    for (const auto& [name, value] : req.params) {
        for (const CommandParam& cp : def.params) {
            if (cp.name == name && cp.variable != 0)
                values[cp.variable] = value;
        }
    }
    for (const auto& [vid, value] : def.action.set)
        values[vid] = value;
    for (uint64_t alid : def.action.setAlarms)
        ChangeAlarm(alid, true);
    for (uint64_t alid : def.action.clearAlarms)
        ChangeAlarm(alid, false);
    for (uint64_t ce : def.action.fire)
        FireEvent(ce);
    return result;
}

Answer Equipment::Impl::RemoteCommand(const Msg::RemoteCommand& c) {
    CommandRequest req{c.rcmd, c.params, c.enhanced, c.objspec};
    const CommandDef* def = model.FindCommand(c.rcmd);
    auto handler = handlers.find(c.rcmd);
    CommandResult result;
    if (!def && handler == handlers.end()) {
        result.hcack = 1;
    } else if (control == ControlState::OnlineLocal && !(def && def->allowLocal)) {
        result.hcack = 2;
    } else if (handler != handlers.end()) {
        // A copy: the handler may replace itself.
        CommandHandler h = handler->second;
        result = h(req);
    } else {
        result = RunModelCommand(*def, req);
    }
    return Reply(Msg::CommandReply(result.hcack, result.paramAcks));
}

Answer Equipment::Impl::Stream5(uint32_t f, const Value& v, bool has, bool& known) {
    const Format alid = model.settings.alidFormat;
    auto report = [&](uint64_t id) {
        const AlarmDef* a = model.FindAlarm(id);
        if (!a)
            return Value::List({Value::Binary({}), Msg::Id(alid, id), Value::Text("")});
        const uint8_t alcd = static_cast<uint8_t>((alarmsSet.count(id) ? 0x80 : 0) | a->category);
        return Msg::AlarmReport(alcd, alid, id, a->text);
    };
    switch (f) {
        case 3: {
            bool enable = false;
            std::optional<uint64_t> id;
            if (!has || !Msg::ParseEnableAlarm(v, enable, id))
                return Illegal();
            if (id && !model.FindAlarm(*id))
                return Reply(Msg::Ack(1));
            std::vector<uint64_t> ids;
            if (id)
                ids.push_back(*id);
            else
                for (const AlarmDef& a : model.alarms)
                    ids.push_back(a.id);
            for (uint64_t a : ids) {
                if (enable)
                    enabledAlarms.insert(a);
                else
                    enabledAlarms.erase(a);
            }
            SaveState();
            return Reply(Msg::Ack(0));
        }
        case 5: {
            std::vector<uint64_t> ids;
            if (has) {
                if (v.IsList() || !IsInteger(v.format()))
                    return Illegal();
                for (size_t i = 0; i < v.Count(); ++i) {
                    auto id = v.ToUnsigned(i);
                    if (!id)
                        return Illegal();
                    ids.push_back(*id);
                }
            }
            if (ids.empty())
                for (const AlarmDef& a : model.alarms)
                    ids.push_back(a.id);
            std::vector<Value> out;
            for (uint64_t id : ids)
                out.push_back(report(id));
            return Reply(Value::List(std::move(out)));
        }
        case 7: {
            std::vector<Value> out;
            for (uint64_t id : enabledAlarms)
                out.push_back(report(id));
            return Reply(Value::List(std::move(out)));
        }
        default:
            return UnknownFunction(known);
    }
}

Answer Equipment::Impl::Stream6(uint32_t f, const Value& v, bool has, bool& known) {
    switch (f) {
        case 15: {
            auto ceid = has ? v.ToId() : std::nullopt;
            if (!ceid)
                return Illegal();
            std::vector<uint8_t> body = EventBody(*ceid, nextDataId++);
            Value out;
            Value::Decode(body.data(), body.size(), out);
            return Reply(std::move(out));
        }
        case 19: {
            auto rptid = has ? v.ToId() : std::nullopt;
            if (!rptid)
                return Illegal();
            std::vector<Value> out;
            auto it = reports.find(*rptid);
            if (it != reports.end()) {
                for (uint64_t vid : it->second) {
                    auto value = GetValue(vid);
                    out.push_back(value ? *value : Value::List());
                }
            }
            return Reply(Value::List(std::move(out)));
        }
        case 23: {
            uint8_t rsdc = 0;
            if (!has || !Msg::ParseAck(v, rsdc) || rsdc > 1)
                return Illegal();
            if (spool.Size() == 0)
                return Reply(Msg::Ack(2));
            if (unloading)
                return Reply(Msg::Ack(1));
            if (rsdc == 1) {
                spool.Clear();
                spool.Deactivate();
                NotifyText(Notice::Kind::Spool, "spool purged");
                FireBuiltin(Builtin::SpoolDeactivated);
                return Reply(Msg::Ack(0));
            }
            Answer a = Reply(Msg::Ack(0));
            StartUnload();
            return a;
        }
        default:
            return UnknownFunction(known);
    }
}

Answer Equipment::Impl::Stream7(uint32_t f, const Value& v, bool has, bool& known) {
    const size_t maxBytes = model.settings.maxProcessProgramBytes;
    if (f == 1 || f == 3 || f == 5 || f == 17 || f == 19) {
        if (!programs)
            return {Answer::Abort, {}};
    }
    switch (f) {
        case 1: {
            std::string ppid;
            uint64_t length = 0;
            if (!has || !Msg::ParseProgramInquire(v, ppid, length))
                return Illegal();
            if (!IsSafeProgramId(ppid))
                return Reply(Msg::Ack(3));
            if (length > maxBytes)
                return Reply(Msg::Ack(2));
            return Reply(Msg::Ack(0));
        }
        case 3: {
            std::string ppid;
            std::vector<uint8_t> body;
            Format format = Format::A;
            if (!has || !Msg::ParseProgram(v, ppid, body, format))
                return Illegal();
            if (!IsSafeProgramId(ppid))
                return Reply(Msg::Ack(1));
            if (body.size() > maxBytes)
                return Reply(Msg::Ack(2));
            return Reply(Msg::Ack(programs->Write(ppid, body)));
        }
        case 5: {
            if (!has || !IsText(v.format()))
                return Illegal();
            const std::string ppid = v.ToText();
            auto body = IsSafeProgramId(ppid) ? programs->Read(ppid) : std::nullopt;
            if (!body)
                return Reply(Value::List());
            // Text stays text; anything else travels as binary.
            const bool text = std::all_of(body->begin(), body->end(), [](uint8_t c) {
                return c == '\n' || c == '\r' || c == '\t' || (c >= 0x20 && c < 0x7F);
            });
            return Reply(Msg::Program(ppid, *body, text ? Format::A : Format::B));
        }
        case 17: {
            if (!has || !v.IsList())
                return Illegal();
            std::vector<std::string> ppids;
            for (const Value& m : v.Members()) {
                if (!IsText(m.format()))
                    return Illegal();
                ppids.push_back(m.ToText());
            }
            if (ppids.empty())
                ppids = programs->List();
            for (const std::string& p : ppids) {
                if (!IsSafeProgramId(p) || !programs->Exists(p))
                    return Reply(Msg::Ack(4));
            }
            uint8_t ack = 0;
            for (const std::string& p : ppids) {
                const uint8_t r = programs->Delete(p);
                ack = ack ? ack : r;
            }
            return Reply(Msg::Ack(ack));
        }
        case 19: {
            std::vector<Value> out;
            for (const std::string& p : programs->List())
                out.push_back(Value::Text(p));
            return Reply(Value::List(std::move(out)));
        }
        default:
            return UnknownFunction(known);
    }
}

Answer Equipment::Impl::Stream10(uint32_t f, const Value& v, bool has, bool& known) {
    uint8_t tid = 0;
    std::vector<std::string> lines;
    if (f == 3) {
        std::string text;
        if (!has || !Msg::ParseTerminalText(v, tid, text))
            return Illegal();
        lines.push_back(std::move(text));
    } else if (f == 5) {
        if (!has || !Msg::ParseTerminalMultiBlock(v, tid, lines))
            return Illegal();
    } else {
        return UnknownFunction(known);
    }
    uint8_t ack = 0;
    if (onTerminal) {
        ack = onTerminal(tid, lines);
    }
    for (const std::string& line : lines) {
        Notice n;
        n.kind = Notice::Kind::Terminal;
        n.tid = tid;
        n.text = line;
        Notify(n);
    }
    return Reply(Msg::Ack(ack));
}

void Equipment::Impl::WorkerLoop() {
    for (;;) {
        const int i =
            Platform::WaitForAny({&stopEvent, &delayEvent, &restartEvent}, Platform::kInfinite);
        if (i == 0 || i == Platform::kWaitFailed)
            return;
        if (i == 1) {
            Lock lock(mutex);
            if (comm == CommState::WaitDelay && commEnabled)
                SendEstablish();
        } else if (i == 2) {
            long h = 0;
            {
                Lock lock(mutex);
                h = handle;
            }
            // Started outside the lock: a start may deliver events at once.
            if (h != 0 && Tolva_Start(h) != 1) {
                Lock lock(mutex);
                NotifyText(Notice::Kind::Error, "the link does not start again; retrying");
                restartTimer.Arm(static_cast<uint32_t>(std::max(t5, 1)) * 1000, restartEvent);
            } else if (h != 0) {
                Lock lock(mutex);
                NotifyText(Notice::Kind::Link, active ? "connecting" : "listening");
            }
        }
    }
}

// ---------------------------------------------------------------- public

Equipment::Equipment(Model model) : impl_(std::make_shared<Impl>(std::move(model))) {
    Impl& m = *impl_;
    const GemSettings& s = m.model.settings;
    m.commEnabled = s.communicationEnabled;
    m.comm = s.communicationEnabled ? CommState::WaitDelay : CommState::Disabled;
    m.control = s.initialControlState == ControlState::AttemptOnline
                    ? ControlState::EquipmentOffline
                    : s.initialControlState;
    m.previous = m.control;
    m.remoteSwitch = m.control != ControlState::OnlineLocal;
    for (const EventDef& e : m.model.events)
        m.enabledEvents.insert(e.id);
    for (const AlarmDef& a : m.model.alarms) {
        if (a.enabled)
            m.enabledAlarms.insert(a.id);
    }
    if (!s.processProgramFolder.empty())
        m.programs = FolderStore(s.processProgramFolder);
    if (s.spoolStreams.empty()) {
        m.spoolStreams[5] = {1};
        m.spoolStreams[6] = {11};
    } else {
        for (const auto& [stream, fns] : s.spoolStreams)
            m.spoolStreams[stream] = {fns.begin(), fns.end()};
    }
    m.LoadState();
}

Equipment::~Equipment() {
    Stop();
}

const Model& Equipment::model() const {
    return impl_->model;
}

bool Equipment::Start(const TolvaSettings& link, std::string& error) {
    Impl& m = *impl_;
    std::lock_guard life(m.lifecycle);
    if (m.handle != 0) {
        error = "the equipment is already started";
        return false;
    }
    {
        Impl::Lock lock(m.mutex);
        if (!m.model.settings.spoolFile.empty() && !m.spool.IsOpen()) {
            if (!m.spool.Open(m.model.settings.spoolFile, m.model.settings.maxSpoolMessages, error))
                return false;
        }
    }
    TolvaSettings s = link;
    s.pfnEventProc = &OnSessionEvent;
    long handle = 0, code = 0;
    if (Tolva_Initialize(&s, 0, &handle, &code) != 1 || handle == 0) {
        if (handle != 0)
            Tolva_Destroy(handle);
        error = "the session cannot be created (error " + std::to_string(code) + ")";
        return false;
    }
    Tolva_DisableWndMsg(handle);
    {
        Impl::Lock lock(m.mutex);
        m.handle = handle;
        m.hsms = s.lCOMM_Mode != SECS_MODE;
        m.active = m.hsms && s.HSMS_Connect_Mode != HSMS_PASSIVE_MODE;
        m.deviceId = static_cast<uint32_t>(m.hsms ? s.lDeviceID : s.lDeviceID_SECS);
        m.t5 = s.T5;
        m.linkUp = !m.hsms;  // a serial line is up once its port is open
        m.pending.clear();
        // Nothing armed by an earlier run may act on this one.
        m.delayTimer.Cancel();
        m.restartTimer.Cancel();
        m.stopEvent.Reset();
        m.delayEvent.Reset();
        m.restartEvent.Reset();
    }
    {
        std::lock_guard lock(g_registryMutex);
        Registry()[handle] = impl_;
    }
    if (Tolva_Start(handle) != 1) {
        {
            std::lock_guard lock(g_registryMutex);
            Registry().erase(handle);
        }
        {
            Impl::Lock lock(m.mutex);
            m.handle = 0;
        }
        Tolva_Destroy(handle);
        error =
            m.hsms ? "the link cannot start (port in use?)" : "the serial port cannot be opened";
        return false;
    }
    std::weak_ptr<Impl> weak = impl_;
    m.worker.Start([weak] {
        if (auto impl = weak.lock())
            impl->WorkerLoop();
    });
    Impl::Lock lock(m.mutex);
    m.NotifyText(Notice::Kind::Link, "started");
    if (!m.hsms && m.commEnabled)
        m.SendEstablish();
    return true;
}

void Equipment::Stop() {
    Impl& m = *impl_;
    std::lock_guard life(m.lifecycle);
    long handle = 0;
    {
        Impl::Lock lock(m.mutex);
        handle = m.handle;
        if (handle == 0)
            return;
    }
    m.stopEvent.Set();
    m.worker.Join();
    Tolva_Stop(handle);
    {
        std::lock_guard lock(g_registryMutex);
        Registry().erase(handle);
    }
    Tolva_Destroy(handle);
    Impl::Lock lock(m.mutex);
    m.handle = 0;
    m.linkUp = false;
    m.pending.clear();
    m.unloading = false;
    m.delayTimer.Cancel();
    m.restartTimer.Cancel();
    if (m.comm != CommState::Disabled)
        m.comm = CommState::WaitDelay;
    m.NotifyText(Notice::Kind::Link, "stopped");
}

long Equipment::session() const {
    Impl::Lock lock(impl_->mutex);
    return impl_->handle;
}

void Equipment::EnableCommunication(bool enabled) {
    Impl& m = *impl_;
    Impl::Lock lock(m.mutex);
    if (enabled == m.commEnabled)
        return;
    m.commEnabled = enabled;
    if (!enabled) {
        m.delayTimer.Cancel();
        m.pending.clear();
        m.UnloadFailed();
        m.SetComm(CommState::Disabled);
    } else {
        m.SendEstablish();
    }
}

void Equipment::SwitchOnline() {
    Impl::Lock lock(impl_->mutex);
    if (impl_->control == ControlState::EquipmentOffline)
        impl_->AttemptOnline();
}

void Equipment::SwitchOffline() {
    Impl::Lock lock(impl_->mutex);
    for (auto it = impl_->pending.begin(); it != impl_->pending.end();)
        it = it->second == Pending::Online ? impl_->pending.erase(it) : std::next(it);
    impl_->SetControl(ControlState::EquipmentOffline);
}

void Equipment::SwitchLocal() {
    Impl::Lock lock(impl_->mutex);
    impl_->remoteSwitch = false;
    if (IsOnline(impl_->control))
        impl_->SetControl(ControlState::OnlineLocal);
}

void Equipment::SwitchRemote() {
    Impl::Lock lock(impl_->mutex);
    impl_->remoteSwitch = true;
    if (IsOnline(impl_->control))
        impl_->SetControl(ControlState::OnlineRemote);
}

CommState Equipment::commState() const {
    Impl::Lock lock(impl_->mutex);
    return impl_->comm;
}

ControlState Equipment::controlState() const {
    Impl::Lock lock(impl_->mutex);
    return impl_->control;
}

bool Equipment::SetValue(uint64_t vid, const Value& value) {
    Impl::Lock lock(impl_->mutex);
    const VariableDef* def = impl_->Variable(vid);
    if (!def || (def->builtin != Builtin::None && def->cls != VariableClass::Constant) ||
        value.format() != def->format)
        return false;
    impl_->values[vid] = value;
    if (def->cls == VariableClass::Constant)
        impl_->SaveState();
    return true;
}

bool Equipment::SetValue(const std::string& name, const Value& value) {
    const VariableDef* def = impl_->model.FindVariable(name);
    return def && SetValue(def->id, value);
}

std::optional<Value> Equipment::GetValue(uint64_t vid) {
    Impl::Lock lock(impl_->mutex);
    return impl_->GetValue(vid);
}

bool Equipment::SetValueProvider(uint64_t vid, std::function<Value()> provider) {
    Impl::Lock lock(impl_->mutex);
    const VariableDef* def = impl_->Variable(vid);
    if (!def || def->builtin != Builtin::None)
        return false;
    if (provider)
        impl_->providers[vid] = std::move(provider);
    else
        impl_->providers.erase(vid);
    return true;
}

bool Equipment::FireEvent(uint64_t ceid) {
    Impl::Lock lock(impl_->mutex);
    return impl_->FireEvent(ceid);
}

bool Equipment::FireEvent(const std::string& name) {
    const EventDef* e = impl_->model.FindEvent(name);
    return e && FireEvent(e->id);
}

bool Equipment::SetAlarm(uint64_t alid) {
    Impl::Lock lock(impl_->mutex);
    return impl_->ChangeAlarm(alid, true);
}

bool Equipment::ClearAlarm(uint64_t alid) {
    Impl::Lock lock(impl_->mutex);
    return impl_->ChangeAlarm(alid, false);
}

std::vector<uint64_t> Equipment::AlarmsSet() const {
    Impl::Lock lock(impl_->mutex);
    return {impl_->alarmsSet.begin(), impl_->alarmsSet.end()};
}

void Equipment::OnRemoteCommand(const std::string& name, CommandHandler handler) {
    Impl::Lock lock(impl_->mutex);
    if (handler)
        impl_->handlers[name] = std::move(handler);
    else
        impl_->handlers.erase(name);
}

void Equipment::OnConstantChanged(std::function<void(uint64_t, const Value&)> callback) {
    Impl::Lock lock(impl_->mutex);
    impl_->onConstant = std::move(callback);
}

void Equipment::OnTerminal(std::function<uint8_t(uint8_t, const std::vector<std::string>&)> cb) {
    Impl::Lock lock(impl_->mutex);
    impl_->onTerminal = std::move(cb);
}

bool Equipment::SendTerminal(uint8_t tid, const std::string& text) {
    Impl& m = *impl_;
    Impl::Lock lock(m.mutex);
    if (!IsOnline(m.control) || m.comm == CommState::Disabled)
        return false;
    return m.SendOrSpool(10, 1, true, Msg::TerminalText(tid, text).Encode(), Pending::Terminal);
}

void Equipment::OnClockSet(std::function<bool(const std::string&)> callback) {
    Impl::Lock lock(impl_->mutex);
    impl_->onClock = std::move(callback);
}

void Equipment::UseProgramStore(std::unique_ptr<ProgramStore> store) {
    Impl::Lock lock(impl_->mutex);
    impl_->programs = std::move(store);
}

void Equipment::OnNotice(std::function<void(const Notice&)> callback) {
    Impl::Lock lock(impl_->mutex);
    impl_->onNotice = std::move(callback);
}

size_t Equipment::SpoolCount() const {
    Impl::Lock lock(impl_->mutex);
    return impl_->spool.Size();
}

std::string Equipment::ClockText() {
    Impl::Lock lock(impl_->mutex);
    return impl_->ClockNow();
}

}  // namespace Tolva::Gem
