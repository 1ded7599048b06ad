// The thread-safe queue and lists of both drivers: the send queue, the
// primaries awaiting a reply, and (SECS-I) messages being assembled from blocks.
#pragma once

#include <tolva/records.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Tolva {

// One message (HSMS-SS: the complete frame) or block (SECS-I) on its way.
struct BlockRecord {
    uint32_t systemBytes;
    int32_t stream;
    int32_t function;  // lowest bit: 1 primary, 0 reply
    std::vector<uint8_t> bytes;

    uint32_t ByteCount() const { return static_cast<uint32_t>(bytes.size()); }
};

// Each operation takes the queue's own lock; none blocks otherwise. With only
// priority inserts the queue is first in, first out.
class CBlockQueue {
  public:
    CBlockQueue() = default;
    CBlockQueue(const CBlockQueue&) = delete;
    CBlockQueue& operator=(const CBlockQueue&) = delete;
    virtual ~CBlockQueue() = default;

    // Inserts right after the last priority record (at the head when there is
    // none); the new record becomes the last priority record.
    int InsertWithPriority(uint32_t systemBytes, int32_t stream, int32_t function,
                           std::vector<uint8_t> bytes) {
        return Put(Where::AfterPriority, systemBytes, stream, function, std::move(bytes));
    }
    int Append(uint32_t systemBytes, int32_t stream, int32_t function, std::vector<uint8_t> bytes) {
        return Put(Where::Back, systemBytes, stream, function, std::move(bytes));
    }
    int PushFront(uint32_t systemBytes, int32_t stream, int32_t function,
                  std::vector<uint8_t> bytes) {
        return Put(Where::Front, systemBytes, stream, function, std::move(bytes));
    }

    // Null when there is nothing to take.
    std::unique_ptr<BlockRecord> TakeHead();
    std::unique_ptr<BlockRecord> TakeFirstReply();
    std::unique_ptr<BlockRecord> TakeFirstStream9();
    // Drops every record of one message (same system bytes, stream and
    // function) wherever it stands; returns how many went.
    size_t DropMessage(uint32_t systemBytes, int32_t stream, int32_t function);

    // Drops every record: a new start begins with an empty queue.
    void Clear();
    size_t Size() const;

  private:
    using Nodes = std::list<std::unique_ptr<BlockRecord>>;
    enum class Where { AfterPriority, Back, Front };
    int Put(Where where, uint32_t systemBytes, int32_t stream, int32_t function,
            std::vector<uint8_t> bytes);
    template <typename Predicate>
    std::unique_ptr<BlockRecord> TakeFirst(Predicate predicate);

    mutable std::mutex mutex_;
    Nodes nodes_;
    Nodes::iterator last_priority_ = nodes_.end();  // end(): none
};

// The flow-control choice of the next message to send, taken out of the
// queue: without flow control the head; with one transaction open only a reply
// or a stream-9 message; with none open a stream-9 message first.
std::unique_ptr<BlockRecord> TakeNextToSend(CBlockQueue& queue, bool flowControl,
                                            int32_t openTransactions);

struct PendingReply {
    uint32_t systemBytes;
    int32_t stream;
    int32_t function;
    uint32_t tick;  // when made or last renewed
    int32_t extra;  // kept for the caller
    int32_t wbit;
    uint8_t header[10];
    std::vector<uint8_t> body;  // copy of the primary's body; empty when none
};

class PendingReplyList {
  public:
    PendingReplyList() = default;
    PendingReplyList(const PendingReplyList&) = delete;
    PendingReplyList& operator=(const PendingReplyList&) = delete;

    // record may be null; from it come the W-bit, header and a body copy.
    int Add(uint32_t systemBytes, int32_t stream, int32_t function, int32_t extra,
            const RECEIVE_DATA* record);
    int Renew(const PendingReply* entry);
    // Renews the first entry with these system bytes, if any; true when one was.
    bool RenewFor(uint32_t systemBytes);
    // find and first expired leave the entry in the list, where another thread
    // may free it at once: callers that share the list use the take operations.
    PendingReply* Find(uint32_t systemBytes);
    PendingReply* FirstExpired(uint32_t limitMs);
    int Remove(const PendingReply* entry);
    std::unique_ptr<PendingReply> Take(uint32_t systemBytes);
    std::unique_ptr<PendingReply> TakeFirstExpired(uint32_t limitMs);

    void Clear();
    size_t Size() const;

  private:
    using Entries = std::list<std::unique_ptr<PendingReply>>;
    Entries::iterator FindLocked(uint32_t systemBytes);
    Entries::iterator FirstExpiredLocked(uint32_t limitMs);
    std::unique_ptr<PendingReply> Unlink(Entries::iterator it);  // lock held

    mutable std::mutex mutex_;
    Entries entries_;
};

struct PartialMessage {
    uint32_t identifier;  // system bytes of the message being assembled
    std::vector<uint8_t> bytes;
    uint32_t nextBlock = 2;
};

class PartialMessageList {
  public:
    PartialMessageList() = default;
    PartialMessageList(const PartialMessageList&) = delete;
    PartialMessageList& operator=(const PartialMessageList&) = delete;

    int Add(uint32_t identifier, const uint8_t* bytes, uint32_t count);
    int AppendData(PartialMessage* entry, const uint8_t* bytes, uint32_t count);
    PartialMessage* Find(uint32_t identifier);
    int Remove(const PartialMessage* entry);

    size_t Size() const;
    // Bytes gathered over all entries.
    size_t TotalBytes() const;
    // The identifier of the entry added first; none when empty.
    std::optional<uint32_t> OldestIdentifier() const;

  private:
    mutable std::mutex mutex_;
    std::list<std::unique_ptr<PartialMessage>> entries_;
};

}  // namespace Tolva
