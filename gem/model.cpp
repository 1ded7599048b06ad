#include <tolva/gem/config_file.h>
#include <tolva/gem/model.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

namespace Tolva::Gem {

namespace {

struct BuiltinInfo {
    Builtin builtin;
    std::string_view name;
    VariableClass cls;  // Status for events too; isEvent tells them apart
    bool isEvent;
    Format format;
    std::string_view displayName;
};

constexpr BuiltinInfo kBuiltins[] = {
    {Builtin::Clock, "clock", VariableClass::Status, false, Format::A, "Clock"},
    {Builtin::ControlState, "control-state", VariableClass::Status, false, Format::U1,
     "ControlState"},
    {Builtin::PreviousControlState, "previous-control-state", VariableClass::Status, false,
     Format::U1, "PreviousControlState"},
    {Builtin::CommunicationState, "communication-state", VariableClass::Status, false, Format::U1,
     "CommunicationState"},
    {Builtin::EventsEnabled, "events-enabled", VariableClass::Status, false, Format::L,
     "EventsEnabled"},
    {Builtin::AlarmsEnabled, "alarms-enabled", VariableClass::Status, false, Format::L,
     "AlarmsEnabled"},
    {Builtin::AlarmsSet, "alarms-set", VariableClass::Status, false, Format::L, "AlarmsSet"},
    {Builtin::SpoolCountActual, "spool-count-actual", VariableClass::Status, false, Format::U4,
     "SpoolCountActual"},
    {Builtin::SpoolCountTotal, "spool-count-total", VariableClass::Status, false, Format::U4,
     "SpoolCountTotal"},
    {Builtin::SpoolStartTime, "spool-start-time", VariableClass::Status, false, Format::A,
     "SpoolStartTime"},
    {Builtin::SpoolFullTime, "spool-full-time", VariableClass::Status, false, Format::A,
     "SpoolFullTime"},
    {Builtin::EstablishCommunicationsTimeout, "establish-communications-timeout",
     VariableClass::Constant, false, Format::U2, "EstablishCommunicationsTimeout"},
    {Builtin::TimeFormat, "time-format", VariableClass::Constant, false, Format::U1, "TimeFormat"},
    {Builtin::MaxSpoolTransmit, "max-spool-transmit", VariableClass::Constant, false, Format::U4,
     "MaxSpoolTransmit"},
    {Builtin::SpoolOverwrite, "spool-overwrite", VariableClass::Constant, false, Format::Boolean,
     "OverWriteSpool"},
    {Builtin::EquipmentOffline, "equipment-offline", VariableClass::Status, true, Format::L,
     "EquipmentOffline"},
    {Builtin::ControlStateLocal, "control-state-local", VariableClass::Status, true, Format::L,
     "ControlStateLocal"},
    {Builtin::ControlStateRemote, "control-state-remote", VariableClass::Status, true, Format::L,
     "ControlStateRemote"},
    {Builtin::HostOffline, "host-offline", VariableClass::Status, true, Format::L, "HostOffline"},
    {Builtin::ConstantChangedByHost, "constant-changed-by-host", VariableClass::Status, true,
     Format::L, "ConstantChangedByHost"},
    {Builtin::SpoolActivated, "spool-activated", VariableClass::Status, true, Format::L,
     "SpoolActivated"},
    {Builtin::SpoolDeactivated, "spool-deactivated", VariableClass::Status, true, Format::L,
     "SpoolDeactivated"},
    {Builtin::SpoolTransmitFailure, "spool-transmit-failure", VariableClass::Status, true,
     Format::L, "SpoolTransmitFailure"},
};

const BuiltinInfo* Info(Builtin b) {
    for (const BuiltinInfo& i : kBuiltins) {
        if (i.builtin == b)
            return &i;
    }
    return nullptr;
}

}  // namespace

std::string_view BuiltinName(Builtin b) {
    const BuiltinInfo* i = Info(b);
    return i ? i->name : "";
}

std::optional<Builtin> BuiltinFromName(std::string_view name) {
    for (const BuiltinInfo& i : kBuiltins) {
        if (i.name == name)
            return i.builtin;
    }
    return std::nullopt;
}

std::string_view ControlStateName(ControlState s) {
    switch (s) {
        case ControlState::EquipmentOffline:
            return "equipment-offline";
        case ControlState::AttemptOnline:
            return "attempt-online";
        case ControlState::HostOffline:
            return "host-offline";
        case ControlState::OnlineLocal:
            return "online-local";
        case ControlState::OnlineRemote:
            return "online-remote";
    }
    return "?";
}

std::string_view CommStateName(CommState s) {
    switch (s) {
        case CommState::Disabled:
            return "disabled";
        case CommState::WaitCra:
            return "wait-cra";
        case CommState::WaitDelay:
            return "wait-delay";
        case CommState::Communicating:
            return "communicating";
    }
    return "?";
}

std::optional<Value> ValueFromInteger(Format format, int64_t n) {
    if (IsFloat(format))
        return ValueFromNumber(format, static_cast<double>(n));
    if (!Value::Fits(format, n))
        return std::nullopt;
    return Value::Signed(format, n);
}

std::optional<Value> ValueFromNumber(Format format, double n) {
    if (format == Format::F4) {
        if (!std::isfinite(n) || std::fabs(n) > 3.4028234663852886e38)
            return std::nullopt;
        return Value::F4(static_cast<float>(n));
    }
    if (format == Format::F8)
        return Value::F8(n);
    if (!std::isfinite(n) || n != std::trunc(n) || std::fabs(n) > 9.2e18)
        return std::nullopt;
    return ValueFromInteger(format, static_cast<int64_t>(n));
}

std::optional<Value> ValueFromText(Format format, const std::string& text) {
    if (IsText(format))
        return Value::Text(text, format);
    if (format == Format::Boolean) {
        if (text == "true" || text == "TRUE" || text == "1")
            return Value::Bool(true);
        if (text == "false" || text == "FALSE" || text == "0")
            return Value::Bool(false);
        return std::nullopt;
    }
    if (format == Format::L)
        return std::nullopt;
    try {
        size_t used = 0;
        if (IsFloat(format)) {
            const double d = std::stod(text, &used);
            return used == text.size() ? ValueFromNumber(format, d) : std::nullopt;
        }
        if (format == Format::U8 && !text.empty() && text[0] != '-') {
            const uint64_t u = std::stoull(text, &used, 0);
            return used == text.size() ? std::optional(Value::U8(u)) : std::nullopt;
        }
        const int64_t i = std::stoll(text, &used, 0);
        return used == text.size() ? ValueFromInteger(format, i) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

const VariableDef* Model::FindVariable(uint64_t id) const {
    for (const VariableDef& v : variables) {
        if (v.id == id)
            return &v;
    }
    return nullptr;
}

const VariableDef* Model::FindVariable(const std::string& name) const {
    for (const VariableDef& v : variables) {
        if (v.name == name)
            return &v;
    }
    return nullptr;
}

const EventDef* Model::FindEvent(uint64_t id) const {
    for (const EventDef& e : events) {
        if (e.id == id)
            return &e;
    }
    return nullptr;
}

const EventDef* Model::FindEvent(const std::string& name) const {
    for (const EventDef& e : events) {
        if (e.name == name)
            return &e;
    }
    return nullptr;
}

const AlarmDef* Model::FindAlarm(uint64_t id) const {
    for (const AlarmDef& a : alarms) {
        if (a.id == id)
            return &a;
    }
    return nullptr;
}

const CommandDef* Model::FindCommand(const std::string& name) const {
    for (const CommandDef& c : commands) {
        if (c.name == name)
            return &c;
    }
    return nullptr;
}

void Model::AddStandard(uint64_t firstId) {
    std::set<uint64_t> used;
    std::set<Builtin> present;
    for (const VariableDef& v : variables) {
        used.insert(v.id);
        present.insert(v.builtin);
    }
    for (const EventDef& e : events)
        present.insert(e.builtin);
    std::set<uint64_t> usedEvents;
    for (const EventDef& e : events)
        usedEvents.insert(e.id);
    uint64_t nextVar = firstId, nextEvent = firstId;
    for (const BuiltinInfo& b : kBuiltins) {
        if (present.count(b.builtin))
            continue;
        if (b.isEvent) {
            while (usedEvents.count(nextEvent))
                ++nextEvent;
            EventDef e;
            e.id = nextEvent++;
            e.name = std::string(b.displayName);
            e.builtin = b.builtin;
            events.push_back(e);
            continue;
        }
        while (used.count(nextVar))
            ++nextVar;
        VariableDef v;
        v.id = nextVar++;
        v.name = std::string(b.displayName);
        v.cls = b.cls;
        v.format = b.format;
        v.builtin = b.builtin;
        switch (b.builtin) {
            case Builtin::EstablishCommunicationsTimeout:
                v.units = "s";
                v.initial = Value::U2(settings.establishCommunicationsTimeout);
                v.min = Value::U2(1);
                v.max = Value::U2(3600);
                break;
            case Builtin::TimeFormat:
                v.initial = Value::U1(settings.timeFormat16 ? 1 : 0);
                v.min = Value::U1(0);
                v.max = Value::U1(1);
                break;
            case Builtin::MaxSpoolTransmit:
                v.initial = Value::U4(settings.maxSpoolTransmit);
                v.min = Value::U4(0);
                v.max = Value::U4(UINT32_MAX);
                break;
            case Builtin::SpoolOverwrite:
                v.initial = Value::Bool(settings.spoolOverwrite);
                break;
            default:
                v.initial = b.format == Format::L ? Value::List() : Value::Empty(b.format);
                break;
        }
        variables.push_back(v);
    }
}

std::string Model::Validate() const {
    std::string problems;
    auto problem = [&](const std::string& text) { problems += text + "\n"; };
    std::set<uint64_t> ids;
    std::set<std::string> names;
    for (const VariableDef& v : variables) {
        if (!ids.insert(v.id).second)
            problem("variable " + std::to_string(v.id) + " is defined twice");
        if (!v.name.empty() && !names.insert(v.name).second)
            problem("variable name '" + v.name + "' is used twice");
        if (v.cls == VariableClass::Constant && v.format == Format::L)
            problem("constant " + std::to_string(v.id) + " cannot be a list");
        if (v.min && v.max) {
            const auto lo = v.min->ToDouble(), hi = v.max->ToDouble();
            if (lo && hi && *lo > *hi)
                problem("constant " + std::to_string(v.id) + ": min is above max");
        }
        if (const BuiltinInfo* b = Info(v.builtin); b && b->isEvent)
            problem("variable " + std::to_string(v.id) + ": '" + std::string(b->name) +
                    "' is an event");
    }
    ids.clear();
    names.clear();
    for (const EventDef& e : events) {
        if (!ids.insert(e.id).second)
            problem("event " + std::to_string(e.id) + " is defined twice");
        if (!e.name.empty() && !names.insert(e.name).second)
            problem("event name '" + e.name + "' is used twice");
        for (uint64_t dv : e.dataVariables) {
            if (!FindVariable(dv))
                problem("event " + std::to_string(e.id) + " names the unknown variable " +
                        std::to_string(dv));
        }
    }
    ids.clear();
    for (const AlarmDef& a : alarms) {
        if (!ids.insert(a.id).second)
            problem("alarm " + std::to_string(a.id) + " is defined twice");
        if (a.text.size() > 120)
            problem("alarm " + std::to_string(a.id) + ": text longer than 120 characters");
        if (a.category > 127)
            problem("alarm " + std::to_string(a.id) + ": category above 127");
        for (uint64_t ce : {a.setEvent, a.clearEvent}) {
            if (ce != 0 && !FindEvent(ce))
                problem("alarm " + std::to_string(a.id) + " names the unknown event " +
                        std::to_string(ce));
        }
    }
    names.clear();
    for (const CommandDef& c : commands) {
        if (c.name.empty())
            problem("a command has no name");
        if (!names.insert(c.name).second)
            problem("command " + c.name + " is defined twice");
    }
    return problems;
}

// ------------------------------------------------------------ model files

namespace {

using Config::Scalar;
using Config::Table;

std::optional<Value> FromScalar(Format format, const Scalar& s) {
    switch (s.kind) {
        case Scalar::Kind::Integer:
            return ValueFromInteger(format, s.integer);
        case Scalar::Kind::Float:
            return ValueFromNumber(format, s.number);
        case Scalar::Kind::String:
            return ValueFromText(format, s.text);
        case Scalar::Kind::Bool:
            if (format == Format::Boolean)
                return Value::Bool(s.flag);
            return ValueFromInteger(format, s.flag ? 1 : 0);
        case Scalar::Kind::Array: {
            if (format == Format::L || IsText(format))
                return std::nullopt;
            Value v = Value::Empty(format);
            std::vector<uint8_t> wire;
            for (const Scalar& item : s.items) {
                auto one = FromScalar(format, item);
                if (!one)
                    return std::nullopt;
                wire.insert(wire.end(), one->Wire().begin(), one->Wire().end());
            }
            return Value::FromWire(format, wire.data(), wire.size());
        }
    }
    return std::nullopt;
}

class Loader {
  public:
    Loader(Config::Document& doc, Model& model, std::string dir)
        : doc_(doc), model_(model), dir_(std::move(dir)) {}

    void Run() {
        Table root = doc_.Root();
        Settings(root);
        for (Table& t : root.Tables("variables"))
            Variable(t);
        eventTables_ = root.Tables("events");
        for (Table& t : eventTables_)
            EventPass1(t);
        for (size_t i = 0; i < eventTables_.size() && i < model_.events.size(); ++i)
            EventData(eventTables_[i], model_.events[i]);
        for (Table& t : root.Tables("alarms"))
            Alarm(t);
        for (Table& t : root.Tables("commands"))
            Command(t);
        root.RejectUnknown();
    }

  private:
    std::string Path(const std::string& p) const {
        if (p.empty() || p[0] == '/')
            return p;
        return (std::filesystem::path(dir_) / p).lexically_normal().string();
    }

    static std::optional<Format> FormatKey(Table& t, const std::string& key, bool required) {
        auto name = t.String(key, required);
        if (!name)
            return std::nullopt;
        auto f = FormatFromName(*name);
        if (!f)
            t.Error(key, "'" + *name +
                             "' is no item format (L, B, Boolean, A, J, W, I1..I8, "
                             "U1..U8, F4, F8)");
        return f;
    }

    static std::optional<ControlState> StateKey(Table& t, const std::string& key) {
        auto name = t.String(key);
        if (!name)
            return std::nullopt;
        for (ControlState s :
             {ControlState::EquipmentOffline, ControlState::AttemptOnline,
              ControlState::HostOffline, ControlState::OnlineLocal, ControlState::OnlineRemote}) {
            if (ControlStateName(s) == *name)
                return s;
        }
        t.Error(key, "'" + *name +
                         "' is no control state (equipment-offline, attempt-online, "
                         "host-offline, online-local, online-remote)");
        return std::nullopt;
    }

    void Settings(Table& root) {
        GemSettings& s = model_.settings;
        bool standard = false;
        if (auto t = root.Sub("equipment")) {
            if (auto v = t->String("model"))
                s.mdln = *v;
            if (auto v = t->String("software"))
                s.softrev = *v;
            if (s.mdln.size() > 20)
                t->Error("model", "MDLN has at most 20 characters");
            if (s.softrev.size() > 20)
                t->Error("software", "SOFTREV has at most 20 characters");
            if (auto f = FormatKey(*t, "id_format", false))
                s.idFormat = *f;
            if (auto f = FormatKey(*t, "alid_format", false))
                s.alidFormat = *f;
            for (auto [key, f] :
                 {std::pair{"id_format", s.idFormat}, {"alid_format", s.alidFormat}}) {
                if (!IsInteger(f))
                    t->Error(key, "identifiers are sent as an integer format");
            }
            if (auto v = t->Bool("standard"))
                standard = *v;
            if (auto v = t->Integer("standard_first_id", 1, INT64_MAX))
                standardFirst_ = static_cast<uint64_t>(*v);
            if (auto v = t->Integer("max_body_bytes", 16, 64 * 1024 * 1024))
                s.maxBodyBytes = static_cast<size_t>(*v);
            if (auto v = t->Integer("max_reports", 1, 1000000))
                s.maxReports = static_cast<uint32_t>(*v);
            if (auto v = t->Bool("events_with_reply"))
                s.eventsWithReply = *v;
            if (auto v = t->Bool("alarms_with_reply"))
                s.alarmsWithReply = *v;
            if (auto v = t->String("state_file"))
                s.stateFile = Path(*v);
            t->RejectUnknown();
        }
        if (auto t = root.Sub("communication")) {
            if (auto v = t->Bool("enabled"))
                s.communicationEnabled = *v;
            if (auto v = t->Integer("establish_timeout", 1, 3600))
                s.establishCommunicationsTimeout = static_cast<uint16_t>(*v);
            t->RejectUnknown();
        }
        if (auto t = root.Sub("control")) {
            if (auto v = StateKey(*t, "initial"))
                s.initialControlState = *v;
            if (auto v = StateKey(*t, "online_failed")) {
                if (*v != ControlState::EquipmentOffline && *v != ControlState::HostOffline)
                    t->Error("online_failed", "must be equipment-offline or host-offline");
                else
                    s.onlineFailed = *v;
            }
            t->RejectUnknown();
        }
        if (auto t = root.Sub("clock")) {
            if (auto v = t->Integer("format", 12, 16)) {
                if (*v != 12 && *v != 16)
                    t->Error("format", "must be 12 or 16");
                s.timeFormat16 = *v == 16;
            }
            t->RejectUnknown();
        }
        if (auto t = root.Sub("process_programs")) {
            if (auto v = t->String("folder", true))
                s.processProgramFolder = Path(*v);
            if (auto v = t->Integer("max_bytes", 1, 0xFFFFFF))
                s.maxProcessProgramBytes = static_cast<size_t>(*v);
            t->RejectUnknown();
        }
        if (auto t = root.Sub("spool")) {
            if (auto v = t->String("file", true))
                s.spoolFile = Path(*v);
            if (auto v = t->Integer("max_messages", 1, 10000000))
                s.maxSpoolMessages = static_cast<size_t>(*v);
            if (auto v = t->Bool("overwrite"))
                s.spoolOverwrite = *v;
            if (auto v = t->Bool("auto_unload"))
                s.spoolAutoUnload = *v;
            if (auto v = t->Integer("max_transmit", 0, UINT32_MAX))
                s.maxSpoolTransmit = static_cast<uint32_t>(*v);
            for (Table& st : t->Tables("streams")) {
                auto stream = st.Integer("stream", 2, 127, true);
                auto functions = st.Any("functions");
                std::vector<uint8_t> fs;
                if (functions && functions->kind == Scalar::Kind::Array) {
                    for (const Scalar& f : functions->items) {
                        if (f.kind != Scalar::Kind::Integer || f.integer < 1 || f.integer > 255 ||
                            f.integer % 2 == 0)
                            st.Error("functions", "must be odd function numbers");
                        else
                            fs.push_back(static_cast<uint8_t>(f.integer));
                    }
                } else if (functions) {
                    st.Error("functions", "must be an array of function numbers");
                }
                if (stream)
                    s.spoolStreams.emplace_back(static_cast<uint8_t>(*stream), fs);
                st.RejectUnknown();
            }
            t->RejectUnknown();
        }
        if (standard)
            standard_ = true;
    }

    void Variable(Table& t) {
        VariableDef v;
        if (auto id = t.Integer("id", 0, INT64_MAX, true))
            v.id = static_cast<uint64_t>(*id);
        v.name = t.String("name").value_or("");
        if (auto cls = t.String("class", true)) {
            if (*cls == "SV" || *cls == "status")
                v.cls = VariableClass::Status;
            else if (*cls == "DV" || *cls == "data")
                v.cls = VariableClass::Data;
            else if (*cls == "EC" || *cls == "constant")
                v.cls = VariableClass::Constant;
            else
                t.Error("class", "'" + *cls + "' is none of SV, DV, EC");
        }
        if (auto b = t.String("builtin")) {
            auto builtin = BuiltinFromName(*b);
            if (!builtin)
                t.Error("builtin", "'" + *b + "' is no standard variable");
            else
                v.builtin = *builtin;
        }
        if (const BuiltinInfo* b = Info(v.builtin); b && !b->isEvent) {
            v.format = b->format;
            if (v.name.empty())
                v.name = std::string(b->displayName);
            if (t.Has("format"))
                FormatKey(t, "format", false);  // read, fixed by the builtin
        } else if (auto f = FormatKey(t, "format", true)) {
            v.format = *f;
        }
        v.units = t.String("units").value_or("");
        auto read = [&](const char* key) -> std::optional<Value> {
            auto s = t.Any(key);
            if (!s)
                return std::nullopt;
            auto value = FromScalar(v.format, *s);
            if (!value)
                t.Error(key, "does not fit format " + std::string(FormatName(v.format)));
            return value;
        };
        v.initial = v.format == Format::L ? Value::List() : Value::Empty(v.format);
        if (auto value = read("value"))
            v.initial = *value;
        else if (v.builtin == Builtin::None && v.format != Format::L && IsInteger(v.format))
            v.initial = Value::Unsigned(v.format, 0);
        v.min = read("min");
        v.max = read("max");
        if ((v.min || v.max) && !IsInteger(v.format) && !IsFloat(v.format))
            t.Error("min", "limits need a number format");
        if (v.cls == VariableClass::Constant && v.initial.Count() == 1) {
            const auto x = v.initial.ToDouble();
            if (x && ((v.min && *x < *v.min->ToDouble()) || (v.max && *x > *v.max->ToDouble())))
                t.Error("value", "lies outside min and max");
        }
        t.RejectUnknown();
        model_.variables.push_back(std::move(v));
    }

    void EventPass1(Table& t) {
        EventDef e;
        if (auto id = t.Integer("id", 0, INT64_MAX, true))
            e.id = static_cast<uint64_t>(*id);
        e.name = t.String("name").value_or("");
        if (auto b = t.String("builtin")) {
            auto builtin = BuiltinFromName(*b);
            const BuiltinInfo* info = builtin ? Info(*builtin) : nullptr;
            if (!info || !info->isEvent)
                t.Error("builtin", "'" + *b + "' is no standard event");
            else
                e.builtin = *builtin;
        }
        model_.events.push_back(std::move(e));
    }

    // A variable named by name or id; 0 with an error when unknown.
    uint64_t VariableRef(Table& t, const std::string& key, const Scalar& s) {
        if (s.kind == Scalar::Kind::Integer && s.integer >= 0 &&
            model_.FindVariable(static_cast<uint64_t>(s.integer)))
            return static_cast<uint64_t>(s.integer);
        if (s.kind == Scalar::Kind::String) {
            if (const VariableDef* v = model_.FindVariable(s.text))
                return v->id;
        }
        t.Error(key, "names no variable of the model: " +
                         (s.kind == Scalar::Kind::String ? s.text : std::to_string(s.integer)));
        return 0;
    }

    uint64_t EventRef(Table& t, const std::string& key, const Scalar& s) {
        if (s.kind == Scalar::Kind::Integer && s.integer > 0 &&
            model_.FindEvent(static_cast<uint64_t>(s.integer)))
            return static_cast<uint64_t>(s.integer);
        if (s.kind == Scalar::Kind::String) {
            if (const EventDef* e = model_.FindEvent(s.text))
                return e->id;
        }
        t.Error(key, "names no event of the model: " +
                         (s.kind == Scalar::Kind::String ? s.text : std::to_string(s.integer)));
        return 0;
    }

    std::vector<Scalar> List(Table& t, const std::string& key) {
        auto s = t.Any(key);
        if (!s)
            return {};
        if (s->kind != Scalar::Kind::Array)
            return {*s};
        return s->items;
    }

    void EventData(Table& t, EventDef& e) {
        for (const Scalar& s : List(t, "data")) {
            if (uint64_t id = VariableRef(t, "data", s))
                e.dataVariables.push_back(id);
        }
        t.RejectUnknown();
    }

    void Alarm(Table& t) {
        AlarmDef a;
        if (auto id = t.Integer("id", 0, INT64_MAX, true))
            a.id = static_cast<uint64_t>(*id);
        a.text = t.String("text").value_or("");
        if (auto c = t.Integer("category", 0, 127))
            a.category = static_cast<uint8_t>(*c);
        if (auto s = t.Any("set_event"))
            a.setEvent = EventRef(t, "set_event", *s);
        if (auto s = t.Any("clear_event"))
            a.clearEvent = EventRef(t, "clear_event", *s);
        if (auto en = t.Bool("enabled"))
            a.enabled = *en;
        t.RejectUnknown();
        model_.alarms.push_back(std::move(a));
    }

    void Command(Table& t) {
        CommandDef c;
        c.name = t.String("name", true).value_or("");
        c.allowLocal = t.Bool("allow_local").value_or(false);
        for (Table& p : t.Tables("parameters")) {
            CommandParam param;
            param.name = p.String("name", true).value_or("");
            param.format = FormatKey(p, "format", false);
            param.required = p.Bool("required").value_or(false);
            param.min = p.Float("min");
            param.max = p.Float("max");
            if (auto var = p.Any("variable")) {
                param.variable = VariableRef(p, "variable", *var);
                if (const VariableDef* v = model_.FindVariable(param.variable)) {
                    if (param.format && *param.format != v->format)
                        p.Error("format", "differs from the format of its variable");
                    param.format = v->format;
                }
            }
            for (const Scalar& s : List(p, "choices")) {
                if (s.kind == Scalar::Kind::String)
                    param.choices.push_back(s.text);
                else
                    p.Error("choices", "must be strings");
            }
            p.RejectUnknown();
            c.params.push_back(std::move(param));
        }
        if (auto set = t.Sub("set")) {
            for (const std::string& key : set->Keys()) {
                const VariableDef* v = model_.FindVariable(key);
                if (!v) {
                    char* end = nullptr;
                    const unsigned long long id = std::strtoull(key.c_str(), &end, 10);
                    if (end && *end == '\0' && !key.empty())
                        v = model_.FindVariable(static_cast<uint64_t>(id));
                }
                auto s = set->Any(key);
                if (!v) {
                    set->Error(key, "names no variable of the model");
                    continue;
                }
                auto value = s ? FromScalar(v->format, *s) : std::nullopt;
                if (!value) {
                    set->Error(key, "does not fit format " + std::string(FormatName(v->format)));
                    continue;
                }
                c.action.set.emplace_back(v->id, *value);
            }
        }
        for (const Scalar& s : List(t, "fire")) {
            if (uint64_t id = EventRef(t, "fire", s))
                c.action.fire.push_back(id);
        }
        for (const char* key : {"set_alarms", "clear_alarms"}) {
            for (const Scalar& s : List(t, key)) {
                if (s.kind != Scalar::Kind::Integer || s.integer < 0 ||
                    !model_.FindAlarm(static_cast<uint64_t>(s.integer))) {
                    t.Error(key, "names no alarm of the model");
                    continue;
                }
                (std::string(key) == "set_alarms" ? c.action.setAlarms : c.action.clearAlarms)
                    .push_back(static_cast<uint64_t>(s.integer));
            }
        }
        t.RejectUnknown();
        model_.commands.push_back(std::move(c));
    }

  public:
    bool standard_ = false;
    uint64_t standardFirst_ = 10000;

  private:
    Config::Document& doc_;
    Model& model_;
    std::string dir_;
    std::vector<Table> eventTables_;
};

std::unique_ptr<Model> FromDocument(Config::Document& doc, const std::string& dir,
                                    std::string& error) {
    auto model = std::make_unique<Model>();
    Loader loader(doc, *model, dir);
    loader.Run();
    if (doc.errors().empty() && loader.standard_)
        model->AddStandard(loader.standardFirst_);
    std::string problems;
    for (const std::string& e : doc.errors())
        problems += e + "\n";
    if (problems.empty()) {
        const std::string invalid = model->Validate();
        if (!invalid.empty())
            problems = doc.name() + ": " + invalid;
    }
    if (!problems.empty()) {
        problems.pop_back();
        error = problems;
        return nullptr;
    }
    return model;
}

}  // namespace

std::unique_ptr<Model> Model::Load(const std::string& path, std::string& error) {
    auto doc = Config::Document::Load(path, error);
    if (!doc)
        return nullptr;
    return FromDocument(*doc, std::filesystem::path(path).parent_path().string(), error);
}

std::unique_ptr<Model> Model::Parse(const std::string& text, const std::string& name,
                                    std::string& error) {
    auto doc = Config::Document::Parse(text, name, error);
    if (!doc)
        return nullptr;
    return FromDocument(*doc, ".", error);
}

}  // namespace Tolva::Gem
