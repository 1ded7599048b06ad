#include "gem/messages.h"

namespace Tolva::Gem::Msg {

namespace {

bool IsListOf(const Value& v, size_t n) {
    return v.IsList() && v.Count() == n;
}

bool ReadText(const Value& v, std::string& out) {
    if (!IsText(v.format()))
        return false;
    out = v.ToText();
    return true;
}

// One byte code: B or U1 with one element.
bool ReadCode(const Value& v, uint8_t& out) {
    if ((v.format() != Format::B && v.format() != Format::U1 && v.format() != Format::Boolean) ||
        v.Count() != 1)
        return false;
    out = v.Wire()[0];
    return true;
}

}  // namespace

bool ReadIds(const Value& list, std::vector<uint64_t>& out) {
    if (!list.IsList())
        return false;
    out.clear();
    out.reserve(list.Count());
    for (const Value& m : list.Members()) {
        auto id = m.ToId();
        if (!id)
            return false;
        out.push_back(*id);
    }
    return true;
}

Value Id(Format format, uint64_t id) {
    return Value::Unsigned(format, id);
}

Value IdList(Format format, const std::vector<uint64_t>& ids) {
    std::vector<Value> members;
    members.reserve(ids.size());
    for (uint64_t id : ids)
        members.push_back(Id(format, id));
    return Value::List(std::move(members));
}

Value EstablishRequest(const std::string& mdln, const std::string& softrev) {
    return Value::List({Value::Text(mdln), Value::Text(softrev)});
}

Value EstablishReply(uint8_t commack, const std::string& mdln, const std::string& softrev) {
    return Value::List({Value::Binary({commack}), EstablishRequest(mdln, softrev)});
}

bool ParseEstablishReply(const Value& v, uint8_t& commack) {
    return IsListOf(v, 2) && ReadCode(v[0], commack) && v[1].IsList();
}

Value AreYouThereReply(const std::string& mdln, const std::string& softrev) {
    return EstablishRequest(mdln, softrev);
}

bool ParseDefineReports(const Value& v, DefineReports& out) {
    if (!IsListOf(v, 2) || v[0].IsList() || !v[1].IsList())
        return false;
    out.dataId = v[0];
    out.reports.clear();
    for (const Value& r : v[1].Members()) {
        ReportDefinition def;
        if (!IsListOf(r, 2))
            return false;
        auto rptid = r[0].ToId();
        if (!rptid || !ReadIds(r[1], def.vids))
            return false;
        def.rptid = *rptid;
        out.reports.push_back(std::move(def));
    }
    return true;
}

Value BuildDefineReports(const DefineReports& d, Format idFormat) {
    std::vector<Value> reports;
    for (const ReportDefinition& r : d.reports)
        reports.push_back(Value::List({Id(idFormat, r.rptid), IdList(idFormat, r.vids)}));
    return Value::List({d.dataId, Value::List(std::move(reports))});
}

bool ParseLinkEvents(const Value& v, LinkEvents& out) {
    if (!IsListOf(v, 2) || v[0].IsList() || !v[1].IsList())
        return false;
    out.dataId = v[0];
    out.links.clear();
    for (const Value& l : v[1].Members()) {
        if (!IsListOf(l, 2))
            return false;
        auto ceid = l[0].ToId();
        std::vector<uint64_t> rptids;
        if (!ceid || !ReadIds(l[1], rptids))
            return false;
        out.links.emplace_back(*ceid, std::move(rptids));
    }
    return true;
}

Value BuildLinkEvents(const LinkEvents& d, Format idFormat) {
    std::vector<Value> links;
    for (const auto& [ceid, rptids] : d.links)
        links.push_back(Value::List({Id(idFormat, ceid), IdList(idFormat, rptids)}));
    return Value::List({d.dataId, Value::List(std::move(links))});
}

bool ParseEnableEvents(const Value& v, bool& enable, std::vector<uint64_t>& ceids) {
    if (!IsListOf(v, 2) || v[0].format() != Format::Boolean || v[0].Count() != 1)
        return false;
    enable = v[0].Wire()[0] != 0;
    return ReadIds(v[1], ceids);
}

Value BuildEnableEvents(bool enable, const std::vector<uint64_t>& ceids, Format idFormat) {
    return Value::List({Value::Bool(enable), IdList(idFormat, ceids)});
}

bool ParseSetConstants(const Value& v, std::vector<std::pair<uint64_t, Value>>& out) {
    if (!v.IsList())
        return false;
    out.clear();
    for (const Value& pair : v.Members()) {
        if (!IsListOf(pair, 2))
            return false;
        auto id = pair[0].ToId();
        if (!id)
            return false;
        out.emplace_back(*id, pair[1]);
    }
    return true;
}

namespace {

bool ReadParamName(const Value& v, std::string& out) {
    if (ReadText(v, out))
        return true;
    if (auto n = v.ToInt(); n && IsInteger(v.format()) && v.Count() == 1) {
        out = std::to_string(*n);
        return true;
    }
    return false;
}

bool ReadParams(const Value& list, std::vector<std::pair<std::string, Value>>& out) {
    if (!list.IsList())
        return false;
    for (const Value& p : list.Members()) {
        std::string name;
        if (!IsListOf(p, 2) || !ReadParamName(p[0], name))
            return false;
        out.emplace_back(std::move(name), p[1]);
    }
    return true;
}

}  // namespace

bool ParseRemoteCommand(const Value& v, RemoteCommand& out) {
    out = {};
    return IsListOf(v, 2) && ReadParamName(v[0], out.rcmd) && ReadParams(v[1], out.params);
}

bool ParseEnhancedRemoteCommand(const Value& v, RemoteCommand& out) {
    out = {};
    out.enhanced = true;
    if (!IsListOf(v, 4) || v[0].IsList() || !IsText(v[1].format()))
        return false;
    out.dataId = v[0];
    out.objspec = v[1];
    return ReadParamName(v[2], out.rcmd) && ReadParams(v[3], out.params);
}

Value BuildRemoteCommand(const RemoteCommand& c) {
    std::vector<Value> params;
    for (const auto& [name, value] : c.params)
        params.push_back(Value::List({Value::Text(name), value}));
    if (c.enhanced)
        return Value::List(
            {c.dataId, c.objspec, Value::Text(c.rcmd), Value::List(std::move(params))});
    return Value::List({Value::Text(c.rcmd), Value::List(std::move(params))});
}

Value CommandReply(uint8_t hcack, const std::vector<std::pair<std::string, uint8_t>>& acks) {
    std::vector<Value> list;
    for (const auto& [name, code] : acks)
        list.push_back(Value::List({Value::Text(name), Value::Binary({code})}));
    return Value::List({Value::Binary({hcack}), Value::List(std::move(list))});
}

bool ParseSpoolStreams(const Value& v,
                       std::vector<std::pair<uint64_t, std::vector<uint64_t>>>& out) {
    if (!v.IsList())
        return false;
    out.clear();
    for (const Value& s : v.Members()) {
        if (!IsListOf(s, 2))
            return false;
        auto strid = s[0].ToId();
        std::vector<uint64_t> fcnids;
        if (!strid || !ReadIds(s[1], fcnids))
            return false;
        out.emplace_back(*strid, std::move(fcnids));
    }
    return true;
}

Value AlarmReport(uint8_t alcd, Format alidFormat, uint64_t alid, const std::string& altx) {
    return Value::List({Value::Binary({alcd}), Id(alidFormat, alid), Value::Text(altx)});
}

bool ParseEnableAlarm(const Value& v, bool& enable, std::optional<uint64_t>& alid) {
    uint8_t aled = 0;
    if (!IsListOf(v, 2) || !ReadCode(v[0], aled) || v[1].IsList())
        return false;
    enable = (aled & 0x80) != 0;
    if (v[1].Count() == 0 && IsInteger(v[1].format())) {
        alid.reset();
        return true;
    }
    alid = v[1].ToId();
    return alid.has_value();
}

bool ParseEventReport(const Value& v, EventReport& out) {
    if (!IsListOf(v, 3) || !v[2].IsList())
        return false;
    auto dataId = v[0].ToId();
    auto ceid = v[1].ToId();
    if (!dataId || !ceid)
        return false;
    out.dataId = *dataId;
    out.ceid = *ceid;
    out.reports.clear();
    for (const Value& r : v[2].Members()) {
        auto rptid = IsListOf(r, 2) ? r[0].ToId() : std::nullopt;
        if (!rptid || !r[1].IsList())
            return false;
        out.reports.emplace_back(*rptid, r[1].Members());
    }
    return true;
}

bool ParseProgramInquire(const Value& v, std::string& ppid, uint64_t& length) {
    if (!IsListOf(v, 2) || !ReadText(v[0], ppid))
        return false;
    auto n = v[1].ToId();
    if (!n)
        return false;
    length = *n;
    return true;
}

bool ParseProgram(const Value& v, std::string& ppid, std::vector<uint8_t>& body, Format& format) {
    if (!IsListOf(v, 2) || !ReadText(v[0], ppid))
        return false;
    const Format f = v[1].format();
    if (f != Format::A && f != Format::B && f != Format::J)
        return false;
    body = v[1].Wire();
    format = f;
    return true;
}

Value Program(const std::string& ppid, const std::vector<uint8_t>& body, Format format) {
    return Value::List({Value::Text(ppid), Value::FromWire(format, body.data(), body.size())});
}

bool ParseTerminalText(const Value& v, uint8_t& tid, std::string& text) {
    return IsListOf(v, 2) && ReadCode(v[0], tid) && ReadText(v[1], text);
}

bool ParseTerminalMultiBlock(const Value& v, uint8_t& tid, std::vector<std::string>& lines) {
    if (!IsListOf(v, 2) || !ReadCode(v[0], tid) || !v[1].IsList())
        return false;
    lines.clear();
    for (const Value& line : v[1].Members()) {
        std::string text;
        if (!ReadText(line, text))
            return false;
        lines.push_back(std::move(text));
    }
    return true;
}

Value TerminalText(uint8_t tid, const std::string& text) {
    return Value::List({Value::Binary({tid}), Value::Text(text)});
}

Value Ack(uint8_t code) {
    return Value::Binary({code});
}

bool ParseAck(const Value& v, uint8_t& code) {
    return ReadCode(v, code);
}

}  // namespace Tolva::Gem::Msg
