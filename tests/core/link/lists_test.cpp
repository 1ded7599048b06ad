#include <gtest/gtest.h>
#include <tolva/platform/time.h>

#include <string>
#include <vector>

#include "core/link/lists.h"
#include "support/manual_clock.h"
#include "support/wait.h"

using namespace Tolva;

namespace {

std::vector<uint8_t> Bytes(uint8_t tag) {
    return {tag, tag};
}

// The order in which the queue gives its records away (by system bytes).
std::string Drain(CBlockQueue& q) {
    std::string order;
    while (auto r = q.TakeHead())
        order += std::to_string(r->systemBytes) + " ";
    return order;
}

}  // namespace

TEST(CBlockQueue, PriorityInsertsAloneAreFirstInFirstOut) {
    CBlockQueue q;
    for (uint32_t sb = 1; sb <= 4; ++sb)
        q.InsertWithPriority(sb, 1, 1, Bytes(1));
    EXPECT_EQ(Drain(q), "1 2 3 4 ");
    EXPECT_EQ(q.TakeHead(), nullptr);
}

TEST(CBlockQueue, PriorityInsertsGoAheadOfAppendedRecordsAndTheMarkFollowsRemovals) {
    CBlockQueue q;
    q.Append(10, 1, 1, Bytes(1));
    q.Append(11, 1, 1, Bytes(1));
    q.InsertWithPriority(1, 1, 1, Bytes(1));  // head: there was no priority record
    q.InsertWithPriority(2, 1, 1, Bytes(1));  // after 1
    q.PushFront(0, 1, 1, Bytes(1));           // head; the mark stays on 2
    q.InsertWithPriority(3, 1, 1, Bytes(1));  // after 2
    EXPECT_EQ(q.Size(), 6u);
    {
        CBlockQueue copy;
        // Removing the last priority record moves the mark to the one before it.
        copy.InsertWithPriority(1, 1, 1, Bytes(1));
        copy.InsertWithPriority(2, 9, 1, Bytes(1));
        copy.Append(10, 1, 1, Bytes(1));
        ASSERT_EQ(copy.TakeFirstStream9()->systemBytes, 2u);
        copy.InsertWithPriority(3, 1, 1, Bytes(1));
        EXPECT_EQ(Drain(copy), "1 3 10 ");
        // Removing the head while it is the mark leaves no mark.
        copy.InsertWithPriority(1, 1, 1, Bytes(1));
        copy.Append(10, 1, 1, Bytes(1));
        ASSERT_EQ(copy.TakeHead()->systemBytes, 1u);
        copy.InsertWithPriority(2, 1, 1, Bytes(1));
        EXPECT_EQ(Drain(copy), "2 10 ");
    }
    EXPECT_EQ(Drain(q), "0 1 2 3 10 11 ");
}

TEST(CBlockQueue, TakeFirstReplyAndStream9HandOverTheWholeRecord) {
    CBlockQueue q;
    q.InsertWithPriority(1, 2, 1, Bytes(1));
    q.InsertWithPriority(2, 9, 7, Bytes(2));
    q.InsertWithPriority(3, 6, 12, Bytes(3));
    auto reply = q.TakeFirstReply();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->systemBytes, 3u);
    EXPECT_EQ(reply->bytes, Bytes(3));
    EXPECT_EQ(reply->ByteCount(), 2u);
    EXPECT_EQ(q.TakeFirstReply(), nullptr);
    EXPECT_EQ(q.TakeFirstStream9()->systemBytes, 2u);
    EXPECT_EQ(q.TakeFirstStream9(), nullptr);
    EXPECT_EQ(Drain(q), "1 ");
}

TEST(PendingReplyList, TakeFindsTheOldestEntryOfDuplicateSystemBytes) {
    PendingReplyList list;
    RECEIVE_DATA record{};
    record.WBit = 1;
    record.Header[9] = 7;
    uint8_t body[3] = {1, 2, 3};
    record.pData = body;
    record.DataLength = 3;
    list.Add(7, 1, 1, 0, &record);
    list.Add(7, 2, 3, 5, nullptr);
    auto first = list.Take(7);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->stream, 1);
    EXPECT_EQ(first->wbit, 1);
    EXPECT_EQ(first->header[9], 7);
    EXPECT_EQ(first->body, std::vector<uint8_t>(body, body + 3));
    auto second = list.Take(7);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->extra, 5);
    EXPECT_TRUE(second->body.empty());
    EXPECT_EQ(list.Take(7), nullptr);
    EXPECT_EQ(list.Remove(nullptr), 0);
}

TEST(PendingReplyList, ExpiresOnlyAfterItsLimitAlsoAcrossTheTickWrap) {
    // The tick count wraps 100 ms from now.
    tolva_test::ManualClockScope clock(0u - 100u);
    PendingReplyList list;
    list.Add(1, 1, 1, 0, nullptr);
    list.Add(2, 1, 1, 0, nullptr);
    EXPECT_EQ(list.TakeFirstExpired(0), nullptr);  // no time has passed
    clock.Advance(200);
    ASSERT_LT(Platform::GetTickCount(), 0x80000000u);
    EXPECT_EQ(list.TakeFirstExpired(5000), nullptr);  // the wrap alone expires nothing
    EXPECT_EQ(list.TakeFirstExpired(200), nullptr);   // older than the limit, not as old
    clock.Advance(1);
    std::unique_ptr<PendingReply> expired = list.TakeFirstExpired(200);
    ASSERT_NE(expired, nullptr);
    EXPECT_EQ(expired->systemBytes, 1u);
    PendingReply* renewed = list.Find(2);
    ASSERT_NE(renewed, nullptr);
    list.Renew(renewed);
    EXPECT_EQ(list.FirstExpired(0), nullptr);
    clock.Advance(1);
    // A limit of 0 expires every entry once a millisecond has passed.
    EXPECT_EQ(list.FirstExpired(0), renewed);
}

TEST(PartialMessageList, GathersBlocksInOrderAndCountsThem) {
    PartialMessageList list;
    const uint8_t a[2] = {1, 2}, b[3] = {3, 4, 5};
    list.Add(42, a, 2);
    list.Add(43, nullptr, 0);
    PartialMessage* entry = list.Find(42);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->nextBlock, 2u);
    list.AppendData(entry, b, 3);
    EXPECT_EQ(entry->bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(entry->nextBlock, 3u);
    EXPECT_TRUE(list.Find(43)->bytes.empty());
    EXPECT_EQ(list.Remove(entry), 1);
    EXPECT_EQ(list.Find(42), nullptr);
    EXPECT_EQ(list.Remove(nullptr), 0);
}

TEST(FlowControlChoice, TakesWhatTheOpenTransactionsAllow) {
    struct Message {
        int32_t stream, function;
    };
    struct Case {
        bool flow;
        int32_t open;
        std::vector<Message> queue;
        std::string order;  // queue positions in the order they are taken
    } cases[] = {
        {false, 1, {{2, 1}, {9, 7}, {6, 12}}, "0 1 2 "},
        {true, 1, {{2, 1}, {9, 7}}, "1 "},
        {true, 1, {{2, 1}, {6, 12}, {9, 7}}, "1 2 "},
        {true, 1, {{2, 1}, {1, 3}}, ""},
        {true, 0, {{2, 1}, {9, 7}, {6, 12}}, "1 0 2 "},
        {true, 0, {{2, 1}, {6, 12}}, "0 1 "},
        {true, 2, {{2, 1}, {9, 7}}, "0 1 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        CBlockQueue q;
        for (size_t i = 0; i < c.queue.size(); ++i) {
            q.InsertWithPriority(static_cast<uint32_t>(i), c.queue[i].stream, c.queue[i].function,
                                 {});
        }
        std::string order;
        while (auto r = TakeNextToSend(q, c.flow, c.open))
            order += std::to_string(r->systemBytes) + " ";
        EXPECT_EQ(order, c.order);
    }
}
