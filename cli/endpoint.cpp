#include "cli/endpoint.h"

#include <tolva/platform/serial.h>
#include <tolva/platform/socket.h>
#include <tolva/secs2/item_format.h>
#include <tolva/smlparser.h>
#include <tolva/tolvax/tolvax.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace TolvaCli {

namespace {

// Sessions of this process and their endpoints: the session callback has no
// user data of its own. Entries live from Start to the endpoint's end.
std::mutex g_registryLock;
std::map<long, Endpoint*>& Registry() {
    static std::map<long, Endpoint*> registry;
    return registry;
}

std::string Address(const std::string& ip, uint16_t port) {
    return ip + ":" + std::to_string(port);
}

std::string SfText(uint32_t stream, uint32_t function) {
    return "S" + std::to_string(stream) + "F" + std::to_string(function);
}

}  // namespace

Endpoint::Endpoint(const LinkOptions& options, const Script* script, Printer& printer)
    : options_(options), script_(script), printer_(printer) {}

Endpoint::~Endpoint() {
    Stop();
    if (handle_ != 0) {
        {
            std::lock_guard lock(g_registryLock);
            Registry().erase(handle_);
        }
        Tolva_Destroy(handle_);
    }
}

bool Endpoint::Start(std::string& error) {
    TolvaSettings s{};
    s.T3 = options_.t3;
    s.T5 = options_.t5;
    s.T6 = options_.t6;
    s.T7 = options_.t7;
    s.T8 = options_.t8;
    s.lLinkTestPeriod = options_.linkTest;
    s.lDeviceID = options_.deviceId;
    s.lLogEnable = options_.log ? 1 : 0;
    s.lFlowControlEnable = 0;  // a simulator answers and sends as its file says
    s.pfnEventProc = &Endpoint::OnSessionEvent;
    if (options_.kind == LinkOptions::Kind::Serial) {
        static std::atomic<long> nextPort{1};
        const long comPort = nextPort.fetch_add(1);
        TolvaPlatform_MapComPort(comPort, options_.device.c_str());
        s.lCOMM_Mode = SECS_MODE;
        s.lCOMPort = static_cast<int32_t>(comPort);
        s.lDeviceID_SECS = options_.deviceId;
        s.T1 = options_.t1 > 0 ? static_cast<float>(options_.t1) / 10 : 0.5f;
        s.T2 = options_.t2 > 0 ? static_cast<float>(options_.t2) / 10 : 10.0f;
        s.T3_SECS = options_.t3;
        s.T4 = options_.t4;
        s.RTY = options_.retry;
        s.lBaudRate = options_.baud;
        s.SECS_Connect_Mode = options_.equipment ? SECS_EQUIP_MODE : SECS_HOST_MODE;
    } else {
        s.lCOMM_Mode = HSMS_MODE;
        const bool active = Active();
        s.HSMS_Connect_Mode = active ? HSMS_ACTIVE_MODE : HSMS_PASSIVE_MODE;
        // Messages keep the name as given; the session gets its address.
        std::string address;
        std::string why;
        if (!Tolva::Platform::ResolveIPv4(options_.ip.c_str(), address, why)) {
            error = "cannot resolve host name '" + options_.ip + "': " + why;
            return false;
        }
        port_ = options_.port;
        if (!active) {
            // Bound once here to learn a free port, or to tell a port in use
            // from other failures; the session binds it again at once.
            auto probe = Tolva::Platform::Socket::CreateTcp();
            if (!probe || !probe->Bind(address.c_str(), port_) || !probe->Listen()) {
                error = "cannot listen on " + Address(options_.ip, port_) +
                        ": the port is in use or the address is not one of this machine";
                return false;
            }
            port_ = probe->LocalPort();
        }
        std::strcpy(active ? s.szRemoteIP : s.szLocalIP, address.c_str());
        std::strcpy(active ? s.szLocalIP : s.szRemoteIP, "0.0.0.0");
        s.nLocalPort = active ? 0 : port_;
        s.nRemotePort = active ? port_ : 0;
    }
    long code = 0;
    Tolva_Initialize(&s, 0, &handle_, &code);
    if (code != 0 || handle_ == 0) {
        error = options_.kind == LinkOptions::Kind::Serial
                    ? "cannot open " + options_.device + " as a SECS-I line (session error " +
                          std::to_string(code) + ")"
                    : "the session cannot be created (error " + std::to_string(code) + ")";
        return false;
    }
    {
        std::lock_guard lock(g_registryLock);
        Registry()[handle_] = this;
    }
    return StartSession(error);
}

bool Endpoint::StartSession(std::string& error) {
    if (Tolva_Start(handle_) != 1) {
        error = options_.kind == LinkOptions::Kind::Serial
                    ? "cannot open " + options_.device
                    : "cannot start the link on " + Address(options_.ip, port_) +
                          (Active() ? "" : ": the port is in use");
        return false;
    }
    started_ = true;
    PrintStarted();
    return true;
}

void Endpoint::PrintStarted() {
    switch (options_.kind) {
        case LinkOptions::Kind::Listen:
            printer_.Event(
                "listening", "listening on " + Address(options_.ip, port_),
                ",\"address\":" + JsonString(options_.ip) + ",\"port\":" + std::to_string(port_));
            break;
        case LinkOptions::Kind::Connect:
            printer_.Event(
                "connecting", "connecting to " + Address(options_.ip, port_),
                ",\"address\":" + JsonString(options_.ip) + ",\"port\":" + std::to_string(port_));
            break;
        case LinkOptions::Kind::Serial:
            printer_.Event("opened", "SECS-I on " + options_.device + " at " +
                                         std::to_string(options_.baud) + " baud");
            // A serial line has no selection: it is up once the port is open.
            connected_ = true;
            ScheduleEvery();
            break;
    }
}

void Endpoint::Stop() {
    if (!started_)
        return;
    started_ = false;
    restartPending_ = false;
    const bool wasConnected = connected_;
    connected_ = false;
    Tolva_Stop(handle_);
    pendingNames_.clear();
    if (wasConnected)
        printer_.Event("separated", "link separated");
}

long Endpoint::OnSessionEvent(long session, long event, EventData* data, void*) {
    Endpoint* endpoint = nullptr;
    {
        std::lock_guard lock(g_registryLock);
        auto it = Registry().find(session);
        if (it != Registry().end())
            endpoint = it->second;
    }
    if (endpoint != nullptr)
        endpoint->OnEvent(event, data);
    return 0;
}

void Endpoint::OnEvent(long event, EventData* data) {
    switch (event) {
        case TOLVA_EVENT_RECV_MSG:
            if (data)
                OnReceived(*data);
            break;
        case TOLVA_EVENT_SEND_MSG:
            if (data)
                OnSent(*data);
            break;
        case TOLVA_EVENT_CONNECTED:
            connected_ = true;
            printer_.Event("connected", "link selected");
            ScheduleEvery();
            break;
        case TOLVA_EVENT_DISCONNECTED:
            OnLinkLost();
            break;
        case TOLVA_EVENT_REPLY_TIMEOUT:
            if (data)
                OnReplyTimeout(*data);
            break;
        default:
            break;
    }
}

void Endpoint::OnLinkLost() {
    const bool wasConnected = connected_;
    connected_ = false;
    pendingNames_.clear();
    for (auto& [systemBytes, state] : awaited_) {
        if (state == 0)
            state = -1;
    }
    if (!started_)
        return;  // our own stop
    if (options_.kind == LinkOptions::Kind::Serial) {
        // SECS-I reports a message the peer did not take within RTY retries;
        // the port stays open and the next message tries again, so there is
        // nothing to restart (a start now would fail: the driver runs).
        connected_ = true;
        ++counters_.linkLosses;
        printer_.Event("disconnected",
                       "the peer did not take a message within " + std::to_string(options_.retry) +
                           " retries; the line stays open",
                       ",\"retry_seconds\":-1");
        return;
    }
    ++counters_.linkLosses;
    std::string text =
        wasConnected ? "link lost" : "cannot connect to " + Address(options_.ip, port_);
    if (reconnect_) {
        // The session is stopped after a lost link; starting it again
        // connects again (active side, after T5) or listens again.
        const int delay = Active() ? std::max(options_.t5, 1) : 0;
        restartPending_ = true;
        restartAt_ = Clock::now() + std::chrono::seconds(delay);
        if (delay > 0)
            text += "; connecting again in " + std::to_string(delay) + " s (T5)";
        else
            text += "; listening again";
        printer_.Event("disconnected", text,
                       ",\"retry_seconds\":" + std::to_string(reconnect_ ? delay : -1));
    } else {
        printer_.Event("disconnected", text);
    }
}

void Endpoint::Poll() {
    const Clock::time_point now = Clock::now();
    if (restartPending_ && now >= restartAt_ && started_) {
        restartPending_ = false;
        if (Tolva_Start(handle_) != 1) {
            restartPending_ = true;
            restartAt_ = now + std::chrono::seconds(std::max(options_.t5, 1));
            printer_.Event("retry", "the link does not start; trying again in " +
                                        std::to_string(std::max(options_.t5, 1)) + " s");
        } else {
            PrintStarted();
        }
    }
    if (!simulate_ || !connected_ || script_ == nullptr)
        return;
    const std::vector<Every>& every = script_->every();
    for (size_t i = 0; i < everyDue_.size() && i < every.size(); ++i) {
        if (now < everyDue_[i])
            continue;
        const auto period = std::chrono::seconds(every[i].seconds);
        // Keep the beat; a late turn does not make up for the missed ones.
        everyDue_[i] += period;
        if (everyDue_[i] <= now)
            everyDue_[i] = now + period;
        std::string error;
        uint32_t systemBytes = 0;
        if (!SendNamed(*script_, every[i].name, &systemBytes, error, false))
            printer_.Error(error);
    }
}

bool Endpoint::DirectionAllowed(const MessageDef& m) const {
    if (m.direction == SML_DIRECTION_E_TO_H)
        return options_.equipment;
    if (m.direction == SML_DIRECTION_E_FROM_H)
        return !options_.equipment;
    return true;
}

void Endpoint::ScheduleEvery() {
    everyDue_.clear();
    if (script_ == nullptr)
        return;
    const Clock::time_point now = Clock::now();
    for (const Every& e : script_->every()) {
        const MessageDef* m = script_->Find(e.name);
        // Statements for the other side's messages, and replies, never fall due.
        const bool mine = m != nullptr && DirectionAllowed(*m) && m->function % 2 == 1;
        everyDue_.push_back(mine ? now + std::chrono::seconds(e.seconds)
                                 : Clock::time_point::max());
    }
}

bool Endpoint::SendBody(uint32_t stream, uint32_t function, bool wbit, uint32_t* systemBytes,
                        std::vector<uint8_t>& body, const std::string& name) {
    unsigned long sb = *systemBytes;
    inFlight_ = {true, false, function, name};
    const long sent = Tolva_SendSECSIIMessage(handle_, stream, function, wbit ? 1 : 0, &sb,
                                              body.empty() ? nullptr : body.data(), body.size());
    const bool reported = inFlight_.sent;
    inFlight_ = {};
    if (sent != 1)
        return false;
    *systemBytes = static_cast<uint32_t>(sb);
    if (!reported)
        pendingNames_[{function, *systemBytes}] = name;
    return true;
}

bool Endpoint::SendNamed(const Script& script, const std::string& name, uint32_t* systemBytes,
                         std::string& error, bool awaitReply) {
    const MessageDef* m = script.Find(name);
    if (m == nullptr) {
        error = script.path() + " defines no message " + name;
        return false;
    }
    if (!connected_) {
        error = "cannot send " + name + ": the link is not up";
        return false;
    }
    std::vector<uint8_t> body;
    const long code = script.Encode(name, body);
    if (code != 0) {
        error = "cannot build " + name +
                (code == TolvaX::NoSupplySendMessageFunction
                     ? ": an item has neither a tag value nor a value "
                       "written in the file"
                     : " (format layer code " + std::to_string(code) + ")");
        return false;
    }
    *systemBytes = 0;
    if (!SendBody(m->stream, m->function, m->wbit, systemBytes, body, name)) {
        error = "the session refused " + name;
        return false;
    }
    if (m->wbit && awaitReply)
        Await(*systemBytes);
    return true;
}

void Endpoint::Await(uint32_t systemBytes) {
    auto early = std::find(earlyReplies_.begin(), earlyReplies_.end(), systemBytes);
    if (early != earlyReplies_.end()) {
        earlyReplies_.erase(early);
        awaited_[systemBytes] = 1;
        return;
    }
    awaited_[systemBytes] = 0;
}

bool Endpoint::ReplyArrived(uint32_t systemBytes, bool* failed) const {
    auto it = awaited_.find(systemBytes);
    *failed = it == awaited_.end() || it->second < 0;
    return it != awaited_.end() && it->second > 0;
}

void Endpoint::OnSent(const EventData& d) {
    ++counters_.sent;
    std::string name;
    auto it = pendingNames_.find({d.Function, d.SystemBytes});
    if (it != pendingNames_.end()) {
        name = std::move(it->second);
        pendingNames_.erase(it);
    } else if (inFlight_.active && !inFlight_.sent && inFlight_.function == d.Function) {
        name = inFlight_.name;
        inFlight_.sent = true;
    }
    if (!printSent_)
        return;
    printer_.Message({"send", d.Stream, d.Function, d.WBit != 0, d.SystemBytes, DeviceId(d), name,
                      d.Body, d.BodyLength});
}

void Endpoint::OnReplyTimeout(const EventData& d) {
    ++counters_.timeouts;
    auto it = awaited_.find(d.SystemBytes);
    if (it != awaited_.end())
        it->second = -1;
    printer_.Event("timeout",
                   "no reply to " + SfText(d.Stream, d.Function) + " (system bytes " +
                       std::to_string(d.SystemBytes) + ") within T3",
                   ",\"stream\":" + std::to_string(d.Stream) +
                       ",\"function\":" + std::to_string(d.Function) +
                       ",\"system_bytes\":" + std::to_string(d.SystemBytes));
    if (simulate_ && script_ && script_->Enabled(9) && d.Header && d.Stream != 9)
        SendError(9, d.Header);
}

void Endpoint::OnReceived(const EventData& d) {
    ++counters_.received;
    const uint32_t deviceId = DeviceId(d);
    if (d.Function % 2 == 0) {
        auto it = awaited_.find(d.SystemBytes);
        if (it != awaited_.end() && it->second == 0)
            it->second = 1;
        if (it == awaited_.end() && inFlight_.active) {
            if (earlyReplies_.size() >= 8)
                earlyReplies_.erase(earlyReplies_.begin());
            earlyReplies_.push_back(d.SystemBytes);
        }
    }
    long code = TolvaX::NoSuchMessageFormat;
    matched_.clear();
    const bool foreignDevice = deviceId != static_cast<uint32_t>(options_.deviceId);
    if (script_ != nullptr && !(foreignDevice && simulate_ && script_->Enabled(1))) {
        EventData copy = d;
        code = TolvaX::CTolvaX::Instance().CompareFormatAndStorageItems(
            script_->nick(), script_->nick(), &copy, matched_);
    }
    if (code != 0)
        ++counters_.unrecognised;
    printer_.Message({"recv", d.Stream, d.Function, d.WBit != 0, d.SystemBytes, deviceId, matched_,
                      d.Body, d.BodyLength});
    if (!simulate_ || script_ == nullptr)
        return;
    // Never an error reply to an error message: two simulators would
    // answer each other for ever.
    if (d.Stream != 9 && d.Header != nullptr) {
        if (foreignDevice && script_->Enabled(1)) {
            SendError(1, d.Header);
            return;
        }
        const uint32_t s9 = code == TolvaX::NoSuchStreamNumber     ? 3
                            : code == TolvaX::NoSuchFunctionNumber ? 5
                            : code != 0                            ? 7
                                                                   : 0;
        if (s9 != 0) {
            if (script_->Enabled(s9))
                SendError(s9, d.Header);
            return;
        }
    }
    if (code != 0)
        return;
    if (const MessageDef* trigger = script_->Find(matched_))
        Respond(*trigger, d);
}

uint32_t Endpoint::DeviceId(const EventData& d) const {
    if (d.Header == nullptr)
        return 0;
    // SECS-I keeps the direction (R bit) in the top bit of the device ID.
    const uint32_t high =
        options_.kind == LinkOptions::Kind::Serial ? d.Header[0] & 0x7Fu : d.Header[0];
    return high << 8 | d.Header[1];
}

bool Endpoint::RuleHolds(const Rule& rule) const {
    if (!rule.conditional)
        return true;
    TolvaX::CTolvaX& x = TolvaX::CTolvaX::Instance();
    long type = 0, length = 0;
    unsigned int size = 0;
    if (x.GetItemInfo(script_->nick(), rule.tag.c_str(), 0, &type, &length, &size) != 0)
        return false;
    if (static_cast<uint32_t>(type) != rule.type || length != rule.count)
        return false;
    if (type == LIST_TYPE)
        return true;
    std::vector<uint8_t> value(size);
    if (size > 0 && x.GetItemValue(script_->nick(), rule.tag.c_str(), 0, value.data(), size) != 0)
        return false;
    return value == rule.value;
}

void Endpoint::Respond(const MessageDef& trigger, const EventData& d) {
    for (const Rule& rule : trigger.rules) {
        if (!RuleHolds(rule))
            continue;
        const MessageDef* reply = script_->Find(rule.reply);
        if (reply == nullptr)
            return;
        std::vector<uint8_t> body;
        const long code = script_->Encode(reply->name, body);
        if (code != 0) {
            printer_.Error(
                "cannot build " + reply->name + " for " + trigger.name +
                (code == TolvaX::NoSupplySendMessageFunction
                     ? ": an item has neither a tag value nor a value written in the file"
                     : " (format layer code " + std::to_string(code) + ")"));
            return;
        }
        if (reply->function % 2 == 0) {
            if (d.WBit == 0 || reply->stream != d.Stream || reply->function != d.Function + 1) {
                printer_.Error("IF " + trigger.name + " " + reply->name +
                               ": not a reply the received message asks for; not sent");
                return;
            }
            uint32_t systemBytes = d.SystemBytes;
            if (SendBody(reply->stream, reply->function, false, &systemBytes, body, reply->name))
                ++counters_.answered;
        } else {
            uint32_t systemBytes = 0;
            SendBody(reply->stream, reply->function, reply->wbit, &systemBytes, body, reply->name);
        }
        return;
    }
}

void Endpoint::SendError(uint32_t function, const uint8_t* header) {
    // The offending message's header, as the error messages carry it.
    std::vector<uint8_t> body(2 + 10);
    unsigned char copy[10];
    std::memcpy(copy, header, sizeof copy);
    body.resize(static_cast<size_t>(Tolva_DataItemOut(body.data(), 10, BINARY_TYPE, copy)));
    uint32_t systemBytes = 0;
    if (SendBody(9, function, false, &systemBytes, body, SfText(9, function)))
        ++counters_.errorReplies;
}

}  // namespace TolvaCli
