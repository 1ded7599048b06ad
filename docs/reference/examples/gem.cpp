// A GEM equipment built in code, and a bare host session that establishes
// communication, defines and links a report, starts the process with a
// remote command and receives the event report it fires.
#include <tolva/gem/equipment.h>
#include <tolva/platform/socket.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

using namespace Tolva::Gem;

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
Value g_reply, g_report;
bool g_haveReply = false, g_haveReport = false, g_connected = false;
long g_host = 0;

long OnHostEvent(long, long event, EventData* d, void*) {
    std::lock_guard lock(g_mutex);
    g_connected = g_connected || event == TOLVA_EVENT_CONNECTED;
    if (event == TOLVA_EVENT_RECV_MSG && d->Function % 2 == 0) {
        g_haveReply = Value::Decode(d->Body, d->BodyLength, g_reply);
    } else if (event == TOLVA_EVENT_RECV_MSG && d->Stream == 6 && d->Function == 11) {
        g_haveReport = Value::Decode(d->Body, d->BodyLength, g_report);
        const std::vector<uint8_t> ack = Value::Binary({0}).Encode();
        unsigned long sb = d->SystemBytes;
        Tolva_SendSECSIIMessage(g_host, 6, 12, 0, &sb, const_cast<uint8_t*>(ack.data()),
                                ack.size());
    } else if (event == TOLVA_EVENT_RECV_MSG && d->WBit) {  // S1F13: COMMACK 0
        const std::vector<uint8_t> ok = Value::List({Value::Binary({0}), Value::List()}).Encode();
        unsigned long sb = d->SystemBytes;
        Tolva_SendSECSIIMessage(g_host, d->Stream, d->Function + 1, 0, &sb,
                                const_cast<uint8_t*>(ok.data()), ok.size());
    }
    g_changed.notify_all();
    return 0;
}

// Sends a primary with W from the host and waits for its reply.
bool Ask(long stream, long function, const Value& body) {
    std::vector<uint8_t> bytes = body.Encode();
    std::unique_lock lock(g_mutex);
    g_haveReply = false;
    unsigned long sb = 0;
    lock.unlock();
    Tolva_SendSECSIIMessage(g_host, stream, function, 1, &sb, bytes.data(), bytes.size());
    lock.lock();
    return g_changed.wait_for(lock, std::chrono::seconds(5), [] { return g_haveReply; });
}

}  // namespace

int main() {
    // The model: one status variable, one event, one command that changes it.
    Model model;
    model.settings.mdln = "DEMO";
    VariableDef state;
    state.id = 1;
    state.name = "ProcessState";
    state.format = Format::U1;
    state.initial = Value::U1(1);
    model.variables.push_back(state);
    model.events.push_back({10, "ProcessStarted", {1}, Builtin::None});
    CommandDef start;
    start.name = "START";
    start.action.set = {{1, Value::U1(2)}};
    start.action.fire = {10};
    model.commands.push_back(start);
    model.AddStandard();

    auto probe = Tolva::Platform::Socket::CreateTcp();
    probe->Bind("127.0.0.1", 0);
    TolvaSettings link{};
    link.T3 = 10;
    link.T5 = 1;
    link.T6 = 5;
    link.T7 = 10;
    link.T8 = 5;
    std::strcpy(link.szLocalIP, "127.0.0.1");
    std::strcpy(link.szRemoteIP, "127.0.0.1");
    link.nLocalPort = link.nRemotePort = probe->LocalPort();
    link.HSMS_Connect_Mode = HSMS_PASSIVE_MODE;

    Equipment equipment(model);
    std::string error;
    if (!equipment.Start(link, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    TolvaSettings hostLink = link;
    hostLink.HSMS_Connect_Mode = HSMS_ACTIVE_MODE;
    hostLink.pfnEventProc = OnHostEvent;
    long code = 0;
    Tolva_Initialize(&hostLink, 0, &g_host, &code);
    Tolva_DisableWndMsg(g_host);
    Tolva_Start(g_host);
    {
        std::unique_lock lock(g_mutex);
        g_changed.wait_for(lock, std::chrono::seconds(5), [] { return g_connected; });
    }

    const Value report = Value::List(
        {Value::U4(1), Value::List({Value::List({Value::U4(7), Value::List({Value::U4(1)})})})});
    const Value linkReport = Value::List(
        {Value::U4(2), Value::List({Value::List({Value::U4(10), Value::List({Value::U4(7)})})})});
    bool ok = Ask(1, 13, Value::List()) && Ask(2, 33, report) && Ask(2, 35, linkReport) &&
              Ask(2, 41, Value::List({Value::Text("START"), Value::List()}));
    std::printf("S2F42: %s\n", g_reply.ToSml().c_str());
    {
        std::unique_lock lock(g_mutex);
        ok = ok && g_changed.wait_for(lock, std::chrono::seconds(5), [] { return g_haveReport; });
    }
    std::printf("S6F11: %s\n", g_report.ToSml().c_str());
    Tolva_Destroy(g_host);
    equipment.Stop();
    return ok && g_report[2].ToSml() == "<L <L <U4 7> <L <U1 2>>>>" ? 0 : 1;
}
