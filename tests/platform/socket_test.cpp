#include <gtest/gtest.h>
#include <tolva/platform/socket.h>
#include <tolva/platform/sync.h>
#include <tolva/platform/thread.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

using namespace Tolva::Platform;

namespace {

constexpr uint32_t kAll = kNetRead | kNetAccept | kNetConnect | kNetClose;

// Waits for the socket to be signalled and returns the events it reports.
NetworkEvents NextEvents(Socket& socket, uint32_t timeout_ms = 5000) {
    NetworkEvents events;
    if (WaitForAny({&socket}, timeout_ms) != 0)
        return events;
    socket.EnumNetworkEvents(&events);
    return events;
}

struct Link {
    std::unique_ptr<Socket> listener, client, server;
};

Link Connected() {
    Link link;
    link.listener = Socket::CreateTcp();
    EXPECT_TRUE(link.listener->Bind("127.0.0.1", 0));
    EXPECT_TRUE(link.listener->Listen());
    link.listener->SelectEvents(kNetAccept | kNetRead | kNetClose);
    link.client = Socket::CreateTcp();
    link.client->SelectEvents(kNetConnect | kNetRead | kNetClose);
    EXPECT_TRUE(link.client->Connect("127.0.0.1", link.listener->LocalPort()));
    EXPECT_EQ(NextEvents(*link.listener).events, kNetAccept);
    link.server = link.listener->Accept();
    EXPECT_NE(link.server, nullptr);
    if (link.server)
        link.server->SelectEvents(kNetRead | kNetClose);
    const NetworkEvents connected = NextEvents(*link.client);
    EXPECT_EQ(connected.events, kNetConnect);
    EXPECT_EQ(connected.connect_error, 0);
    return link;
}

}  // namespace

TEST(Socket, AcceptAndConnectArriveAsNetworkEvents) {
    Link link = Connected();
    ASSERT_NE(link.server, nullptr);
    // Connect is reported once; nothing else is pending on either side.
    EXPECT_EQ(WaitForAny({link.client.get(), link.server.get()}, 50), kWaitTimeout);
}

TEST(Socket, RefusedConnectArrivesAsConnectEventWithError) {
    auto probe = Socket::CreateTcp();
    ASSERT_TRUE(probe->Bind("127.0.0.1", 0));
    const uint16_t port = probe->LocalPort();
    probe->Close();  // bound once, nobody listens there now
    auto client = Socket::CreateTcp();
    client->SelectEvents(kAll);
    ASSERT_TRUE(client->Connect("127.0.0.1", port));
    const NetworkEvents events = NextEvents(*client);
    EXPECT_EQ(events.events, kNetConnect);
    EXPECT_EQ(events.connect_error, ECONNREFUSED);
    EXPECT_EQ(WaitForAny({client.get()}, 50), kWaitTimeout);
}

TEST(Socket, ReadThenCloseArriveInOrderAndNothingIsLost) {
    Link link = Connected();
    ASSERT_NE(link.server, nullptr);
    const unsigned char frame[14] = {0, 0, 0, 10, 0xFF, 0xFF, 0, 0, 0, 5, 1, 2, 3, 4};
    ASSERT_EQ(link.client->Send(frame, sizeof frame).bytes, sizeof frame);
    link.client->Shutdown(ShutdownHow::Send);
    link.client->Close();

    EXPECT_EQ(NextEvents(*link.server).events, kNetRead);
    EXPECT_EQ(link.server->BytesAvailable(), sizeof frame);
    unsigned char got[32];
    IoResult r = link.server->Receive(got, 10);
    ASSERT_EQ(r.status, IoStatus::Ok);
    EXPECT_EQ(r.bytes, 10u);
    // The rest is still reported as read before the close.
    EXPECT_EQ(NextEvents(*link.server).events, kNetRead);
    r = link.server->Receive(got + 10, sizeof got - 10);
    EXPECT_EQ(r.bytes, 4u);
    EXPECT_EQ(std::memcmp(got, frame, sizeof frame), 0);

    const NetworkEvents closed = NextEvents(*link.server);
    EXPECT_EQ(closed.events, kNetClose);
    EXPECT_EQ(closed.close_error, 0);
    EXPECT_EQ(link.server->Receive(got, sizeof got).status, IoStatus::Closed);
    // Close is reported once, so a thread that keeps the socket does not spin.
    EXPECT_EQ(WaitForAny({link.server.get()}, 50), kWaitTimeout);
}

TEST(Socket, EmptyReceiveWouldBlockAndWritesToAGonePeerDoNotRaiseSigpipe) {
    Link link = Connected();
    ASSERT_NE(link.server, nullptr);
    unsigned char buffer[64] = {};
    EXPECT_EQ(link.server->Receive(buffer, sizeof buffer).status, IoStatus::WouldBlock);
    EXPECT_EQ(link.server->BytesAvailable(), 0u);
    link.server->Close();
    IoStatus last = IoStatus::Ok;
    for (int i = 0; i < 100 && last != IoStatus::Failed; ++i) {
        last = link.client->Send(buffer, sizeof buffer).status;
        if (last == IoStatus::Ok)
            NextEvents(*link.client, 20);
    }
    EXPECT_EQ(last, IoStatus::Failed);
}

TEST(Socket, WriteIsReportedOnlyWhileSelectedAndWhileThereIsRoom) {
    Link link = Connected();
    ASSERT_NE(link.server, nullptr);
    link.server->SelectEvents(kNetRead | kNetClose | kNetWrite);
    EXPECT_EQ(NextEvents(*link.server).events, kNetWrite);
    // Fill everything the system buffers while the peer reads nothing.
    std::vector<unsigned char> chunk(1 << 16, 0x5A);
    size_t queued = 0;
    while (link.server->Send(chunk.data(), chunk.size()).status == IoStatus::Ok)
        queued += chunk.size();
    EXPECT_EQ(WaitForAny({link.server.get()}, 50), kWaitTimeout);
    // The peer reads: room again.
    unsigned char sink[1 << 16];
    size_t drained = 0;
    while (drained < queued / 2) {
        const IoResult r = link.client->Receive(sink, sizeof sink);
        if (r.status == IoStatus::Ok)
            drained += r.bytes;
        else
            NextEvents(*link.client, 100);
    }
    EXPECT_EQ(NextEvents(*link.server).events, kNetWrite);
    link.server->SelectEvents(kNetRead | kNetClose);
    EXPECT_EQ(WaitForAny({link.server.get()}, 50), kWaitTimeout);
}

TEST(Socket, CloseFromAnotherThreadLeavesTheWaiterSafe) {
    Link link = Connected();
    ASSERT_NE(link.server, nullptr);
    Event stop(Event::Mode::Manual);
    int woke = kWaitFailed;
    NetworkEvents after;
    bool enum_result = true;
    Thread waiter;
    waiter.Start([&] {
        woke = WaitForAny({link.server.get(), &stop}, 5000);
        enum_result = link.server->EnumNetworkEvents(&after);
    });
    link.server->Close();
    stop.Set();
    ASSERT_TRUE(waiter.Join(5000));
    EXPECT_EQ(woke, 1);
    EXPECT_FALSE(enum_result);
    EXPECT_EQ(link.server->Send("x", 1).status, IoStatus::Failed);
}

TEST(Socket, AddressParsing) {
    struct Case {
        const char* text;
        uint32_t expected_host_order;
    } cases[] = {
        {"127.0.0.1", 0x7F000001},
        {"192.168.1.5", 0xC0A80105},
        {"255.255.255.255", 0xFFFFFFFF},
        {"not an address", 0xFFFFFFFF},
        {"", 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(__builtin_bswap32(ParseIPv4(c.text)), c.expected_host_order);
    }
    auto s = Socket::CreateTcp();
    EXPECT_FALSE(s->Bind("300.1.1.1", 0));
    s->SelectEvents(kAll);
    ASSERT_TRUE(s->Connect("nonsense", 1));
    const NetworkEvents events = NextEvents(*s);
    EXPECT_EQ(events.events, kNetConnect);
    EXPECT_EQ(events.connect_error, EADDRNOTAVAIL);
    s->Close();
    EXPECT_FALSE(s->Connect("127.0.0.1", 1));
}

TEST(Socket, HostNamesResolveToDottedAddresses) {
    struct Case {
        const char* host;
        const char* expected;  // null: does not resolve
    } cases[] = {
        {"localhost", "127.0.0.1"},  // from /etc/hosts
        {"127.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},  // the classic short form, as the sessions read it
        {"255.255.255.255", "255.255.255.255"},
        {"nosuch.invalid", nullptr},  // a name that no resolver knows
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        std::string address = "unchanged", error;
        EXPECT_EQ(ResolveIPv4(c.host, address, error), c.expected != nullptr);
        if (c.expected != nullptr) {
            EXPECT_EQ(address, c.expected);
        } else {
            EXPECT_EQ(address, "unchanged");
            EXPECT_FALSE(error.empty());
        }
    }
}
