// An equipment and a host as two sessions on loopback: S1F1/S1F2,
// S1F13/S1F14 and an S6F11 event report with its S6F12. Every session event
// is printed as it arrives; the callbacks run on this thread, inside its
// message loop, and answer the primaries from there. Then both sessions stop
// and their communication logs are listed.
#include <tolva/configuration.h>
#include <tolva/platform/file.h>
#include <tolva/platform/socket.h>
#include <tolva/tolva.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds a body item by item with the raw item functions.
class Body {
  public:
    // Writes only the list header with its member count. The members are the items appended by the
    // calls that follow, so the nesting comes from the call order alone.
    Body& List(unsigned long members) { return Put(members, LIST_TYPE, nullptr); }
    Body& Ascii(const char* text) {
        // The count is the text length without a terminator. The cast is needed only because Put
        // takes a non-const pointer.
        return Put(std::strlen(text), ASCII_TYPE, const_cast<char*>(text));
    }
    // The parameter's address is valid only during this call, which is as long as Put needs it.
    Body& Binary(uint8_t value) { return Put(1, BINARY_TYPE, &value); }
    Body& U4(uint32_t value) { return Put(1, UINT_4_TYPE, &value); }
    std::vector<uint8_t>& bytes() { return bytes_; }

  private:
    // Tolva_DataItemOut encodes one item (header and data) into the local buffer and returns its
    // length n. Those n bytes are appended, so a body is the items concatenated in call order.
    Body& Put(unsigned long count, long format, void* data) {
        unsigned char item[64];
        const long n = Tolva_DataItemOut(item, count, format, data);
        bytes_.insert(bytes_.end(), item, item + n);
        return *this;
    }
    std::vector<uint8_t> bytes_;
};

// One line of SML-like text for a body: <L[2] <A "EQ"> <U4 7>>.
std::string Describe(const uint8_t* body, uint32_t length) {
    std::string out;
    const uint8_t* p = body;
    const uint8_t* const end = body + length;
    std::vector<unsigned long> open;  // members still to come in each open list
    while (p != nullptr && p < end) {
        // The low two bits of a SECS-II format byte give the number of length bytes. For example,
        // 0x41 has one length byte, so the header is 2 bytes.
        const size_t header = 1 + (p[0] & 3u);
        const long bytes = Tolva_GetDataItemBytes(const_cast<uint8_t*>(p));
        const long format = Tolva_GetDataItemType(const_cast<uint8_t*>(p));
        // An item whose header or data would run past the end stops the text with " ..." rather
        // than reading beyond the body.
        if (p + header > end || bytes < 0 || p + header + bytes > end) {
            out += " ...";
            break;
        }
        if (!out.empty())
            out += ' ';
        // One spare byte keeps the buffer non-empty even for a zero-length item.
        std::vector<uint8_t> data(static_cast<size_t>(bytes) + 1);
        unsigned long count = 0;
        // next is where the following item starts; p moves there after the item is printed.
        uint8_t* next = Tolva_DataItemIn(const_cast<uint8_t*>(p), format, &count, data.data());
        switch (format) {
            case LIST_TYPE:
                out += "<L[" + std::to_string(count) + "]";
                break;
            case ASCII_TYPE:
                out += "<A \"" + std::string(data.begin(), data.begin() + count) + "\"";
                break;
            case BINARY_TYPE:
                out += "<B";
                for (unsigned long i = 0; i < count; ++i)
                    out += " " + std::to_string(data[i]);
                break;
            case UINT_4_TYPE:
                out += "<U4";
                for (unsigned long i = 0; i < count; ++i) {
                    uint32_t v;
                    // memcpy reads each 4-byte value without depending on the buffer's alignment.
                    std::memcpy(&v, data.data() + 4 * i, 4);
                    out += " " + std::to_string(v);
                }
                break;
            default:
                out += "<" + std::to_string(format) + " (" + std::to_string(bytes) + " bytes)";
                break;
        }
        p = next;
        // A list with members stays open, with its count pushed onto open. An empty list falls
        // through and closes at once as "<L[0]>".
        if (format == LIST_TYPE && count > 0) {
            open.push_back(count);
            continue;
        }
        out += '>';
        // Close every list whose last member this was.
        while (!open.empty() && --open.back() == 0) {
            open.pop_back();
            out += '>';
        }
    }
    return out;
}

// Per-session state read by the Pump conditions in main. OnEvent sets connected and records every
// received stream/function pair.
struct Side {
    explicit Side(const char* side_name) : name(side_name) {}
    const char* name;
    long handle = 0;
    bool connected = false;
    std::vector<std::pair<uint32_t, uint32_t>> received;  // stream, function

    bool Received(uint32_t stream, uint32_t function) const {
        for (auto [s, f] : received) {
            if (s == stream && f == function)
                return true;
        }
        return false;
    }
};

Side g_equipment("equipment");
Side g_host("host");

// The secondary uses the primary's stream, function + 1, W bit 0 and the primary's system bytes,
// so the peer can match it to its request. The body is taken by value, so a temporary builder
// chain can be passed.
void Reply(Side& side, const EventData& d, Body body) {
    unsigned long systemBytes = d.SystemBytes;
    std::vector<uint8_t>& bytes = body.bytes();
    Tolva_SendSECSIIMessage(side.handle, d.Stream, d.Function + 1, 0, &systemBytes, bytes.data(),
                            bytes.size());
}

// An empty body is sent as a null pointer with length 0, as for S1F1.
void Send(Side& side, long stream, long function, Body body) {
    unsigned long systemBytes = 0;
    std::vector<uint8_t>& bytes = body.bytes();
    Tolva_SendSECSIIMessage(side.handle, stream, function, 1, &systemBytes,
                            bytes.empty() ? nullptr : bytes.data(), bytes.size());
}

// Both sessions' callback. It runs on main's thread, in its message loop.
long OnEvent(long session, long event, EventData* d, void*) {
    // Any session other than the equipment's handle is treated as the host.
    Side& side = session == g_equipment.handle ? g_equipment : g_host;
    static const char* const names[] = {"",          "RECEIVED",     "SENT",
                                        "CONNECTED", "DISCONNECTED", "REPLY TIMEOUT"};
    std::string line = std::string("[") + side.name + "] ";
    // Padding to columns 12 and 26 keeps the event names and message texts aligned.
    line.resize(12, ' ');
    // Event numbers 1 to 5 index names; any other number prints "?".
    line += event >= 1 && event <= 5 ? names[event] : "?";
    if (d != nullptr && (event == TOLVA_EVENT_RECV_MSG || event == TOLVA_EVENT_SEND_MSG)) {
        line.resize(26, ' ');
        line += "S" + std::to_string(d->Stream) + "F" + std::to_string(d->Function) +
                (d->WBit ? " W" : "") + " (" + std::to_string(d->SystemBytes) + ")";
        if (d->BodyLength > 0)
            line += "  " + Describe(d->Body, d->BodyLength);
    } else if (d != nullptr && d->Text != nullptr) {
        line.resize(26, ' ');
        line += d->Text;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);

    if (event == TOLVA_EVENT_CONNECTED)
        side.connected = true;
    // Only received messages are recorded, and of those only ones with the W bit set are answered
    // below.
    if (event != TOLVA_EVENT_RECV_MSG || d == nullptr)
        return 0;
    side.received.emplace_back(d->Stream, d->Function);
    if (d->WBit != 1)
        return 0;
    // Answered from inside the callback, the usual way.
    const char* softrev = CConfiguration::Instance().VersionNumber();
    // Both sides answer in the same way: S1F1 gets L[2] of two texts, S1F13 gets binary 0 followed
    // by the same L[2], and S6F11 gets binary 0.
    if (d->Stream == 1 && d->Function == 1) {
        Reply(side, *d, Body().List(2).Ascii("TOLVA-EQ").Ascii(softrev));
    } else if (d->Stream == 1 && d->Function == 13) {
        Reply(side, *d, Body().List(2).Binary(0).List(2).Ascii("TOLVA-EQ").Ascii(softrev));
    } else if (d->Stream == 6 && d->Function == 11) {
        Reply(side, *d, Body().Binary(0));
    }
    return 0;
}

// Both sessions use the same loopback address and port. The mode chooses which one listens and
// which connects. main treats a zero handle as failure.
long Create(Side& side, int mode, uint16_t port) {
    TolvaSettings s{};
    s.T3 = 45;
    s.T5 = 10;
    s.T6 = 5;
    s.T7 = 10;
    s.T8 = 5;
    s.HSMS_Connect_Mode = mode;
    std::strcpy(s.szLocalIP, "127.0.0.1");
    std::strcpy(s.szRemoteIP, "127.0.0.1");
    s.nLocalPort = port;
    s.nRemotePort = port;
    s.lDeviceID = 1;
    s.lCOMM_Mode = HSMS_MODE;
    s.lLogEnable = 1;
    s.lFlowControlEnable = 1;
    s.pfnEventProc = &OnEvent;
    long error = 0;
    if (Tolva_Initialize(&s, 0, &side.handle, &error) != 1)
        std::fprintf(stderr, "%s: Tolva_Initialize error %ld\n", side.name, error);
    return side.handle;
}

// Runs this thread's message loop until the condition holds (10 s at most).
template <typename Condition>
bool Pump(Condition condition) {
    // Pump gives up after 10 seconds. Callbacks run only inside TolvaPlatform_PumpMessages, so the
    // condition can change only between its calls.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        TolvaPlatform_PumpMessages(10);
    }
    return true;
}

}  // namespace

int main() {
    // Binding to port 0 lets the system choose a port, whose number both sessions then use.
    const uint16_t port = [] {
        auto probe = Tolva::Platform::Socket::CreateTcp();
        probe->Bind("127.0.0.1", 0);
        return probe->LocalPort();
    }();
    std::printf("%s, %s\n", CConfiguration::Instance().NameVersionNumber(),
                CConfiguration::Instance().CompanyName());
    std::printf("Equipment listens on 127.0.0.1:%u; the host connects.\n\n", port);

    // The || chain short-circuits, so nothing after the first failed step is attempted.
    if (Create(g_equipment, HSMS_PASSIVE_MODE, port) == 0 ||
        Create(g_host, HSMS_ACTIVE_MODE, port) == 0 || Tolva_Start(g_equipment.handle) != 1 ||
        Tolva_Start(g_host.handle) != 1) {
        std::fprintf(stderr, "could not start the sessions\n");
        return 1;
    }
    // Each later wait runs only while ok holds, but the messages are sent regardless.
    bool ok = Pump([] { return g_equipment.connected && g_host.connected; });

    Send(g_host, 1, 1, Body());
    ok = ok && Pump([] { return g_host.Received(1, 2); });
    Send(g_host, 1, 13, Body().List(2).Ascii("HOST").Ascii("1.0"));
    ok = ok && Pump([] { return g_host.Received(1, 14); });
    // L[3] of a U4, a U4 and a nested list: a report of a U4 and one text value.
    Send(g_equipment, 6, 11,
         Body().List(3).U4(1).U4(4001).List(1).List(2).U4(10).List(1).Ascii("LOT-0042"));
    ok = ok && Pump([] { return g_equipment.Received(6, 12); });

    // The host stops first and messages are pumped, so the equipment gets its disconnect event
    // before it is stopped itself.
    Tolva_Stop(g_host.handle);
    TolvaPlatform_PumpMessages(200);  // the equipment sees the link go
    Tolva_Stop(g_equipment.handle);
    Tolva_Destroy(g_host.handle);
    Tolva_Destroy(g_equipment.handle);

    const std::string dir = Tolva::Platform::ExecutableDirectory() + "/HSMS_Log";
    char port_text[16];
    // The port is zero-padded to five digits to match the log file names; for example, 8080
    // becomes "08080".
    std::snprintf(port_text, sizeof port_text, "%05u", port);
    std::printf("\nCommunication logs in %s:\n", dir.c_str());
    for (const char* role : {"AC_", "PA_"}) {
        for (const std::string& name : Tolva::Platform::ListFiles(
                 dir, std::string(role) + "127_000_000_001_" + port_text + "_????????.log")) {
            std::printf("  %s\n", name.c_str());
        }
    }
    // The logs are listed even after a failed exchange; only the exit status reports the failure.
    if (!ok) {
        std::fprintf(stderr, "the exchange did not complete\n");
        return 1;
    }
    return 0;
}
