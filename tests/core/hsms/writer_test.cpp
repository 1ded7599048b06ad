// The writer on a real loopback connection whose peer reads only when told:
// frames keep their order, a data message counts once its last byte is out
// (or its write failed), and a stall is told by the clock.
#include <gtest/gtest.h>

#include <thread>

#include "core/hsms/writer.h"
#include "hsms_fixture.h"

using namespace tolva_test;
using Tolva::BlockRecord;
using Tolva::Hsms::Writer;

namespace {

// Far more than the socket buffers of a loopback connection take.
constexpr size_t kLargeBody = 32u << 20;

std::unique_ptr<BlockRecord> DataBlock(uint32_t systemBytes, size_t body) {
    auto block = std::make_unique<BlockRecord>();
    block->systemBytes = systemBytes;
    block->stream = 6;
    block->function = 11;
    block->bytes = DataFrame(6, 11, 0, systemBytes, std::vector<uint8_t>(body, 0x5A));
    return block;
}

// The writer's end of a connection to a raw peer.
struct Connection {
    Connection() {
        uint16_t port = 0;
        peer = RawPeer::Listen(&port);
        socket = Tolva::Platform::Socket::CreateTcp();
        socket->SelectEvents(Tolva::Platform::kNetConnect);
        socket->Connect("127.0.0.1", port);
        Tolva::Platform::NetworkEvents events;
        EXPECT_EQ(Tolva::Platform::WaitForAny({socket.get()}, 5000), 0);
        EXPECT_TRUE(socket->EnumNetworkEvents(&events));
        EXPECT_EQ(events.connect_error, 0);
        EXPECT_TRUE(peer->Accept());
        socket->SelectEvents(Tolva::Platform::kNetWrite);
    }
    std::unique_ptr<RawPeer> peer;
    std::unique_ptr<Tolva::Platform::Socket> socket;
};

// Flushes as room appears until nothing waits.
bool FlushAll(Writer& writer, Tolva::Platform::Socket& socket,
              std::vector<std::unique_ptr<BlockRecord>>* sent) {
    return WaitUntil([&] {
        writer.Flush(&socket, sent);
        if (!writer.Empty())
            Tolva::Platform::WaitForAny({&socket}, 50);
        return writer.Empty();
    });
}

}  // namespace

TEST(HsmsWriter, FramesLeaveInOrderAndDataCountsOnceItsLastByteIsOut) {
    Connection c;
    Writer writer;
    EXPECT_EQ(writer.PutControl(c.socket.get(), ControlFrame(Tolva::Hsms::kSelectReq, 1)),
              Writer::Put::kWritten);
    auto large = DataBlock(2, kLargeBody);
    ASSERT_EQ(writer.PutData(c.socket.get(), large), Writer::Put::kPending);
    EXPECT_EQ(large, nullptr);  // taken over
    // Behind a frame that waits, later frames wait whole, however small.
    auto small = DataBlock(4, 3);
    EXPECT_EQ(writer.PutControl(c.socket.get(), ControlFrame(Tolva::Hsms::kLinktestRsp, 3)),
              Writer::Put::kPending);
    EXPECT_EQ(writer.PutData(c.socket.get(), small), Writer::Put::kPending);
    EXPECT_EQ(writer.Size(), 3u);
    std::vector<std::unique_ptr<BlockRecord>> sent;
    writer.Flush(c.socket.get(), &sent);
    EXPECT_TRUE(sent.empty());  // the peer has read nothing yet

    std::vector<std::pair<uint8_t, uint32_t>> read;  // type, system bytes
    std::thread reader([&] {
        while (auto frame = c.peer->ReadFrame(10000)) {
            read.emplace_back(frame->first.header.sType, frame->first.header.systemBytes);
            if (read.size() == 4)
                break;
        }
    });
    EXPECT_TRUE(FlushAll(writer, *c.socket, &sent));
    reader.join();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]->systemBytes, 2u);
    EXPECT_EQ(sent[0]->bytes.size(), Tolva::Hsms::kFrameHeadBytes + kLargeBody);
    EXPECT_EQ(sent[1]->systemBytes, 4u);
    EXPECT_EQ(read, (std::vector<std::pair<uint8_t, uint32_t>>{{Tolva::Hsms::kSelectReq, 1},
                                                               {Tolva::Hsms::kDataMessage, 2},
                                                               {Tolva::Hsms::kLinktestRsp, 3},
                                                               {Tolva::Hsms::kDataMessage, 4}}));
}

TEST(HsmsWriter, AStallIsNothingTakenForTheWholeLimit) {
    ManualClockScope clock;
    Connection c;
    Writer writer;
    EXPECT_FALSE(writer.Stalled(1000));  // nothing waits
    auto large = DataBlock(1, kLargeBody);
    ASSERT_EQ(writer.PutData(c.socket.get(), large), Writer::Put::kPending);
    clock.Advance(999);
    EXPECT_FALSE(writer.Stalled(1000));
    EXPECT_FALSE(writer.Stalled(0));  // no limit
    clock.Advance(1);
    EXPECT_TRUE(writer.Stalled(1000));
    // The peer takes a little: the time starts again.
    uint8_t some[64 << 10];
    ASSERT_TRUE(WaitUntil([&] {
        return c.peer->socket().Receive(some, sizeof some).status == Tolva::Platform::IoStatus::Ok;
    }));
    std::vector<std::unique_ptr<BlockRecord>> sent;
    ASSERT_TRUE(WaitUntil([&] {
        writer.Flush(c.socket.get(), &sent);
        return !writer.Stalled(1000);
    }));
    clock.Advance(999);
    EXPECT_FALSE(writer.Stalled(1000));
    EXPECT_TRUE(sent.empty());
    // What waited goes with its connection, and with it the stall.
    writer.Clear();
    clock.Advance(5000);
    EXPECT_FALSE(writer.Stalled(1000));
}

TEST(HsmsWriter, AFailedWriteCountsDataAsSentAndDropsControlFrames) {
    Connection c;
    Writer writer;
    auto large = DataBlock(1, kLargeBody);
    ASSERT_EQ(writer.PutData(c.socket.get(), large), Writer::Put::kPending);
    EXPECT_EQ(writer.PutControl(c.socket.get(), ControlFrame(Tolva::Hsms::kSeparateReq, 2)),
              Writer::Put::kPending);
    auto small = DataBlock(3, 0);
    EXPECT_EQ(writer.PutData(c.socket.get(), small), Writer::Put::kPending);
    c.socket->Close();
    std::vector<std::unique_ptr<BlockRecord>> sent;
    writer.Flush(c.socket.get(), &sent);
    EXPECT_TRUE(writer.Empty());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]->systemBytes, 1u);
    EXPECT_EQ(sent[1]->systemBytes, 3u);
    // No socket at all: refused at once, and the caller keeps its message.
    auto kept = DataBlock(4, 1);
    EXPECT_EQ(writer.PutData(nullptr, kept), Writer::Put::kFailed);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(writer.PutControl(c.socket.get(), ControlFrame(Tolva::Hsms::kSeparateReq, 5)),
              Writer::Put::kFailed);
    EXPECT_TRUE(writer.Empty());
}
