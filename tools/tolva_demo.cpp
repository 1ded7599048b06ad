// A passive equipment and an active host on loopback: select, S1F1/S1F2,
// S1F13/S1F14 and an S6F11 event report with its S6F12, every event printed
// as it happens, then both stopped and their communication logs shown.
#include <tolva/hsms_ss.h>
#include <tolva/platform/file.h>
#include <tolva/platform/socket.h>
#include <tolva/tolva.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr unsigned long kEventMsg = 1;
constexpr unsigned long kDisconnectMsg = 2;

// Builds a body item by item with the raw item functions.
class Body {
  public:
    Body& List(unsigned long members) { return Put(members, LIST_TYPE, nullptr); }
    Body& Ascii(const char* text) {
        return Put(std::strlen(text), ASCII_TYPE, const_cast<char*>(text));
    }
    Body& Binary(uint8_t value) { return Put(1, BINARY_TYPE, &value); }
    Body& U4(uint32_t value) { return Put(1, UINT_4_TYPE, &value); }
    std::vector<uint8_t>& bytes() { return bytes_; }

  private:
    Body& Put(unsigned long count, long format, void* data) {
        unsigned char item[64];
        const long n = Tolva_DataItemOut(item, count, format, data);
        bytes_.insert(bytes_.end(), item, item + n);
        return *this;
    }
    std::vector<uint8_t> bytes_;
};

struct Side {
    explicit Side(const char* side_name) : name(side_name) {}
    const char* name;
    long id = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<uint16_t, uint16_t>> received;  // stream, function
    bool selected = false;

    void WaitFor(uint16_t stream, uint16_t function) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] {
            for (auto [s, f] : received) {
                if (s == stream && f == function)
                    return true;
            }
            return false;
        });
    }
    void WaitSelected() {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return selected; });
    }
};

void Reply(Side& side, const RECEIVE_DATA& r, Body body) {
    std::vector<uint8_t>& bytes = body.bytes();
    HSMS_SS_SendRawMessage2(side.id, r.Stream, r.Function + 1, 0, bytes.data(), bytes.size(),
                            r.SystemBytes);
}

long Handler(long tolvaId, RECEIVE_DATA* r, unsigned long message) {
    Side& side = *reinterpret_cast<Side*>(tolvaId);
    if (r == nullptr) {
        std::printf("[%s] link lost (message %lu)\n", side.name, message);
        return 0;
    }
    std::printf("[%s] %s\n", side.name, r->Text);
    std::fflush(stdout);
    if (r->EventCode == HSMS_EVENT_RECV_MSG && r->WBit == 1) {
        // The equipment answers the host's primaries, the host the event report.
        if (r->Stream == 1 && r->Function == 1) {
            Reply(side, *r, Body().List(2).Ascii("TOLVA-EQ").Ascii("2.3.5A"));
        } else if (r->Stream == 1 && r->Function == 13) {
            Reply(side, *r, Body().List(2).Binary(0).List(2).Ascii("TOLVA-EQ").Ascii("2.3.5A"));
        } else if (r->Stream == 6 && r->Function == 11) {
            Reply(side, *r, Body().Binary(0));
        }
    }
    std::lock_guard lock(side.mutex);
    if (r->EventCode == HSMS_EVENT_RECV_MSG)
        side.received.emplace_back(r->Stream, r->Function);
    if (r->EventCode == HSMS_EVENT_CLIENT_CONNECTED ||
        r->EventCode == HSMS_EVENT_CONNECTION_SUCCESSFUL) {
        side.selected = true;
    }
    side.changed.notify_all();
    return 0;
}

long Create(Side& side, int mode, uint16_t port) {
    HSMS_SETTINGS s{};
    s.T3 = 45;
    s.T5 = 10;
    s.T6 = 5;
    s.T7 = 10;
    s.T8 = 5;
    s.nConnectMode = mode;
    std::strcpy(s.szLocalIP, "127.0.0.1");
    std::strcpy(s.szRemoteIP, "127.0.0.1");
    s.nLocalPort = port;
    s.nRemotePort = port;
    s.nEventMsg = kEventMsg;
    s.nDisconnectMsg = kDisconnectMsg;
    side.id = HSMS_SS_CreateObject();
    HSMS_SS_SetTolvaID(side.id, reinterpret_cast<long>(&side));
    HSMS_SS_InstallHandler2(side.id, &Handler);
    HSMS_SS_InitialObject(side.id, &s);
    HSMS_SS_SetDeviceID(side.id, 1);
    HSMS_SS_EnableLogFunc(side.id, 1);
    return side.id;
}

void Send(Side& side, long stream, long function, Body body) {
    std::vector<uint8_t>& bytes = body.bytes();
    HSMS_SS_SendRawMessage2(side.id, stream, function, 1, bytes.data(), bytes.size(), 0);
}

}  // namespace

int main() {
    const uint16_t port = [] {
        auto probe = Tolva::Platform::Socket::CreateTcp();
        probe->Bind("127.0.0.1", 0);
        return probe->LocalPort();
    }();
    std::printf("Equipment listens on 127.0.0.1:%u; the host connects.\n", port);

    Side equipment("equipment"), host("host");
    Create(equipment, HSMS_PASSIVE_MODE, port);
    Create(host, HSMS_ACTIVE_MODE, port);
    if (HSMS_SS_StartObject(equipment.id) != 1 || HSMS_SS_StartObject(host.id) != 1) {
        std::fprintf(stderr, "could not start the link\n");
        return 1;
    }
    equipment.WaitSelected();
    host.WaitSelected();

    Send(host, 1, 1, Body());
    host.WaitFor(1, 2);
    Send(host, 1, 13, Body().List(2).Ascii("HOST").Ascii("1.0"));
    host.WaitFor(1, 14);
    Send(equipment, 6, 11,
         Body().List(3).U4(1).U4(4001).List(1).List(2).U4(10).List(1).Ascii("LOT-0042"));
    equipment.WaitFor(6, 12);

    HSMS_SS_StopObject(host.id);
    HSMS_SS_StopObject(equipment.id);
    HSMS_SS_DeleteObject(host.id);
    HSMS_SS_DeleteObject(equipment.id);

    const std::string dir = Tolva::Platform::ExecutableDirectory() + "/HSMS_Log";
    char port_text[16];
    std::snprintf(port_text, sizeof port_text, "%05u", port);
    std::printf("\nCommunication logs in %s:\n", dir.c_str());
    for (const char* role : {"AC_", "PA_"}) {
        for (const std::string& name : Tolva::Platform::ListFiles(
                 dir, std::string(role) + "127_000_000_001_" + port_text + "_????????.log")) {
            std::printf("  %s\n", name.c_str());
        }
    }
    return 0;
}
