// GEM's event report beside a bare session's: the time from firing an event
// (three linked reports of ten variables) to its S6F12 coming back, against
// a session sending the same S6F11 body and waiting for its S6F12. Both over
// 127.0.0.1, events on the drivers' threads, the host answering from its
// callback.
#include <tolva/gem/equipment.h>
#include <tolva/platform/socket.h>
#include <tolva/platform/sync.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using namespace Tolva::Gem;
using Tolva::Platform::Event;

std::atomic<long> g_host{0}, g_equipment{0};
std::atomic<bool> g_hostUp{false}, g_equipmentUp{false};
Event g_s6f12{Event::Mode::Auto};

// Answers every primary with W: S1F13 with COMMACK 0, the rest with <B 0>.
long OnHost(long session, long event, EventData* d, void*) {
    if (event == TOLVA_EVENT_CONNECTED)
        g_hostUp = true;
    if (event != TOLVA_EVENT_RECV_MSG || d == nullptr || d->WBit == 0)
        return 0;
    static const std::vector<uint8_t> ack = Value::Binary({0}).Encode();
    static const std::vector<uint8_t> commack =
        Value::List({Value::Binary({0}), Value::List()}).Encode();
    const std::vector<uint8_t>& body = d->Stream == 1 && d->Function == 13 ? commack : ack;
    unsigned long sb = d->SystemBytes;
    Tolva_SendSECSIIMessage(session, d->Stream, d->Function + 1, 0, &sb,
                            const_cast<uint8_t*>(body.data()), body.size());
    return 0;
}

long OnBareEquipment(long, long event, EventData* d, void*) {
    if (event == TOLVA_EVENT_CONNECTED)
        g_equipmentUp = true;
    if (event == TOLVA_EVENT_RECV_MSG && d && d->Function == 12)
        g_s6f12.Set();
    return 0;
}

TolvaSettings Link(uint16_t port, bool active, TolvaEventProc proc) {
    TolvaSettings s{};
    s.T3 = 45;
    s.T5 = 1;
    s.T6 = 5;
    s.T7 = 10;
    s.T8 = 5;
    s.HSMS_Connect_Mode = active ? HSMS_ACTIVE_MODE : HSMS_PASSIVE_MODE;
    std::strcpy(s.szLocalIP, "127.0.0.1");
    std::strcpy(s.szRemoteIP, "127.0.0.1");
    s.nLocalPort = s.nRemotePort = port;
    s.pfnEventProc = proc;
    return s;
}

uint16_t FreePort() {
    auto probe = Tolva::Platform::Socket::CreateTcp();
    probe->Bind("127.0.0.1", 0);
    return probe->LocalPort();
}

long StartHost(uint16_t port) {
    TolvaSettings s = Link(port, true, OnHost);
    long handle = 0, error = 0;
    Tolva_Initialize(&s, 0, &handle, &error);
    Tolva_DisableWndMsg(handle);
    Tolva_Start(handle);
    return handle;
}

template <typename Condition>
bool Await(Condition c) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!c() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return c();
}

// Thirty variables of mixed formats, three reports of ten linked to event 1.
Model BenchModel() {
    Model m;
    for (uint64_t i = 0; i < 30; ++i) {
        VariableDef v;
        v.id = 100 + i;
        v.name = "V" + std::to_string(i);
        v.format = i % 3 == 0 ? Format::U4 : i % 3 == 1 ? Format::F4 : Format::A;
        v.initial = i % 3 == 0   ? Value::U4(static_cast<uint32_t>(i))
                    : i % 3 == 1 ? Value::F4(21.5f)
                                 : Value::Text("LOT-0042");
        m.variables.push_back(v);
    }
    m.events.push_back({1, "Measured", {}, Builtin::None});
    m.settings.stateFile.clear();
    return m;
}

void BM_GemEventReport(benchmark::State& state) {
    const uint16_t port = FreePort();
    Equipment equipment(BenchModel());
    Event replied{Event::Mode::Auto};
    std::string error;
    if (!equipment.Start(Link(port, false, nullptr), error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    g_hostUp = false;
    g_host = StartHost(port);
    if (!Await([&] { return equipment.commState() == CommState::Communicating; })) {
        state.SkipWithError("no communication");
        return;
    }
    // The host defines and links the reports as a host would.
    const auto ask = [&](uint32_t function, const Value& body) {
        std::vector<uint8_t> bytes = body.Encode();
        unsigned long sb = 0;
        Tolva_SendSECSIIMessage(g_host, 2, function, 1, &sb, bytes.data(), bytes.size());
    };
    std::vector<Value> reports;
    for (uint32_t r = 0; r < 3; ++r) {
        std::vector<Value> vids;
        for (uint32_t i = 0; i < 10; ++i)
            vids.push_back(Value::U4(100 + r * 10 + i));
        reports.push_back(Value::List({Value::U4(r + 1), Value::List(std::move(vids))}));
    }
    ask(33, Value::List({Value::U4(1), Value::List(std::move(reports))}));
    ask(35, Value::List(
                {Value::U4(2),
                 Value::List({Value::List(
                     {Value::U4(1), Value::List({Value::U4(1), Value::U4(2), Value::U4(3)})})})}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    equipment.OnNotice([&](const Notice& n) {
        if (n.kind == Notice::Kind::Received && n.stream == 6 && n.function == 12)
            replied.Set();
    });
    for (auto _ : state) {
        equipment.FireEvent(1);
        if (!replied.Wait(5000)) {
            state.SkipWithError("no S6F12");
            break;
        }
    }
    state.counters["reports_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    equipment.OnNotice(nullptr);
    Tolva_Destroy(g_host);
    equipment.Stop();
}

void BM_BareSessionEventReport(benchmark::State& state) {
    const uint16_t port = FreePort();
    TolvaSettings s = Link(port, false, OnBareEquipment);
    long equipment = 0, error = 0;
    Tolva_Initialize(&s, 0, &equipment, &error);
    Tolva_DisableWndMsg(equipment);
    g_equipmentUp = false;
    Tolva_Start(equipment);
    g_host = StartHost(port);
    if (!Await([] { return g_equipmentUp.load(); })) {
        state.SkipWithError("no link");
        return;
    }
    // The body GEM builds for the same event, made once.
    Model model = BenchModel();
    std::vector<Value> reports;
    for (uint32_t r = 0; r < 3; ++r) {
        std::vector<Value> values;
        for (uint32_t i = 0; i < 10; ++i)
            values.push_back(model.variables[r * 10 + i].initial);
        reports.push_back(Value::List({Value::U4(r + 1), Value::List(std::move(values))}));
    }
    std::vector<uint8_t> body =
        Value::List({Value::U4(0), Value::U4(1), Value::List(std::move(reports))}).Encode();
    for (auto _ : state) {
        unsigned long sb = 0;
        Tolva_SendSECSIIMessage(equipment, 6, 11, 1, &sb, body.data(), body.size());
        if (!g_s6f12.Wait(5000)) {
            state.SkipWithError("no S6F12");
            break;
        }
    }
    state.counters["reports_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    Tolva_Destroy(g_host);
    Tolva_Destroy(equipment);
}

BENCHMARK(BM_BareSessionEventReport)->UseRealTime()->MinTime(3);
BENCHMARK(BM_GemEventReport)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
