/*
 * Implements the send queue and the pending lists as std::list containers of unique_ptr, each
 * guarded by its own mutex, which every public operation holds for its whole body. The send queue
 * keeps an iterator to its last priority record: Put moves it forward and TakeFirst moves it back.
 * Take operations unlink an entry and return ownership of it. Find operations return a raw
 * pointer, which Renew, Remove and AppendData accept back only after finding its address still
 * listed.
 */
#include "core/link/lists.h"

#include <tolva/platform/time.h>

#include <algorithm>
#include <cstring>

namespace Tolva {

namespace {

// Matches by address alone, so a pointer to an entry already freed is compared but never
// dereferenced.
template <typename Entries, typename T>
typename Entries::iterator Locate(Entries& entries, const T* entry) {
    return std::find_if(entries.begin(), entries.end(),
                        [entry](const auto& e) { return e.get() == entry; });
}

// Unlinks and frees the entry when it is still in the list; 0 for a null entry.
template <typename Entries, typename T>
int Erase(std::mutex& mutex, Entries& entries, const T* entry) {
    if (entry == nullptr)
        return 0;
    std::lock_guard lock(mutex);
    const auto it = Locate(entries, entry);
    if (it != entries.end())
        entries.erase(it);
    return 1;
}

}  // namespace

int CBlockQueue::Put(Where where, uint32_t systemBytes, int32_t stream, int32_t function,
                     std::vector<uint8_t> bytes) {
    auto record =
        std::make_unique<BlockRecord>(BlockRecord{systemBytes, stream, function, std::move(bytes)});
    std::lock_guard lock(mutex_);
    switch (where) {
        case Where::AfterPriority: {
            // Example: with [P1, A, B] and P1 marked, a new P2 goes before A, giving [P1, P2, A,
            // B] with P2 marked; with no mark it goes to the head.
            const auto at =
                last_priority_ == nodes_.end() ? nodes_.begin() : std::next(last_priority_);
            last_priority_ = nodes_.insert(at, std::move(record));
            break;
        }
        case Where::Back:
            nodes_.push_back(std::move(record));
            break;
        case Where::Front:
            nodes_.push_front(std::move(record));
            break;
    }
    return 1;
}

template <typename Predicate>
std::unique_ptr<BlockRecord> CBlockQueue::TakeFirst(Predicate predicate) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(nodes_.begin(), nodes_.end(),
                                 [&](const auto& node) { return predicate(*node); });
    if (it == nodes_.end())
        return nullptr;
    // Taking the marked record moves the mark to the node before it, or to none when it was the
    // head; erasing any other node leaves the mark valid, since list iterators to other nodes
    // survive.
    if (it == last_priority_) {
        last_priority_ = it == nodes_.begin() ? nodes_.end() : std::prev(it);
    }
    std::unique_ptr<BlockRecord> record = std::move(*it);
    nodes_.erase(it);
    return record;
}

std::unique_ptr<BlockRecord> CBlockQueue::TakeHead() {
    return TakeFirst([](const BlockRecord&) { return true; });
}

std::unique_ptr<BlockRecord> CBlockQueue::TakeFirstReply() {
    return TakeFirst([](const BlockRecord& r) { return (r.function & 1) == 0; });
}

std::unique_ptr<BlockRecord> CBlockQueue::TakeFirstStream9() {
    return TakeFirst([](const BlockRecord& r) { return r.stream == 9; });
}

size_t CBlockQueue::DropMessage(uint32_t systemBytes, int32_t stream, int32_t function) {
    size_t dropped = 0;
    // Each TakeFirst locks and rescans from the head on its own, so the records of the message go
    // one at a time rather than all at once.
    while (TakeFirst([&](const BlockRecord& r) {
        return r.systemBytes == systemBytes && r.stream == stream && r.function == function;
    }))
        ++dropped;
    return dropped;
}

void CBlockQueue::Clear() {
    std::lock_guard lock(mutex_);
    nodes_.clear();
    // The mark pointed at a node that is now freed, so it is reset to none.
    last_priority_ = nodes_.end();
}

size_t CBlockQueue::Size() const {
    std::lock_guard lock(mutex_);
    return nodes_.size();
}

// Example with one transaction open and [S1F1, S9F1, S1F2]: S1F2 leaves first, then S9F1, then
// nothing. With none open, a stream-9 record jumps the queue. Any other counter value takes the
// head.
std::unique_ptr<BlockRecord> TakeNextToSend(CBlockQueue& queue, bool flowControl,
                                            int32_t openTransactions) {
    if (!flowControl)
        return queue.TakeHead();
    if (openTransactions == 1) {
        if (auto reply = queue.TakeFirstReply())
            return reply;
        return queue.TakeFirstStream9();
    }
    if (openTransactions == 0) {
        if (auto stream9 = queue.TakeFirstStream9())
            return stream9;
    }
    return queue.TakeHead();
}

int PendingReplyList::Add(uint32_t systemBytes, int32_t stream, int32_t function, int32_t extra,
                          const RECEIVE_DATA* record) {
    // The entry is built before the lock is taken, so copying a large body does not hold up other
    // users of the list; its tick starts the timer now.
    auto entry = std::make_unique<PendingReply>();
    entry->systemBytes = systemBytes;
    entry->stream = stream;
    entry->function = function;
    entry->tick = Platform::GetTickCount();
    entry->extra = extra;
    entry->wbit = 0;
    std::memset(entry->header, 0, sizeof entry->header);
    // Without a record, the W-bit stays 0, the header is all zeros and the body is empty; a body
    // is copied only when both a positive length and a pointer are given.
    if (record != nullptr) {
        entry->wbit = record->WBit;
        std::memcpy(entry->header, record->Header, sizeof entry->header);
        if (record->DataLength > 0 && record->pData != nullptr) {
            entry->body.assign(record->pData, record->pData + record->DataLength);
        }
    }
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    return 1;
}

int PendingReplyList::Renew(const PendingReply* entry) {
    std::lock_guard lock(mutex_);
    const auto it = Locate(entries_, entry);
    // Only an entry still listed gets a new tick; a stale pointer is ignored, and the result is 1
    // either way.
    if (it != entries_.end())
        (*it)->tick = Platform::GetTickCount();
    return 1;
}

bool PendingReplyList::RenewFor(uint32_t systemBytes) {
    std::lock_guard lock(mutex_);
    const auto it = FindLocked(systemBytes);
    if (it == entries_.end())
        return false;
    (*it)->tick = Platform::GetTickCount();
    return true;
}

PendingReplyList::Entries::iterator PendingReplyList::FindLocked(uint32_t systemBytes) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [systemBytes](const auto& e) { return e->systemBytes == systemBytes; });
}

PendingReplyList::Entries::iterator PendingReplyList::FirstExpiredLocked(uint32_t limitMs) {
    // Entries are checked in list order, so after renewals the match may not be the one with the
    // oldest tick; an entry exactly limitMs old is not yet expired. Example: now 5 and tick
    // 4294967290 give 11, which exceeds a limit of 10.
    const uint32_t now = Platform::GetTickCount();
    // Unsigned difference, so the tick count's wrap never expires an entry early.
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const auto& e) { return now - e->tick > limitMs; });
}

PendingReply* PendingReplyList::Find(uint32_t systemBytes) {
    std::lock_guard lock(mutex_);
    const auto it = FindLocked(systemBytes);
    return it == entries_.end() ? nullptr : it->get();
}

PendingReply* PendingReplyList::FirstExpired(uint32_t limitMs) {
    std::lock_guard lock(mutex_);
    const auto it = FirstExpiredLocked(limitMs);
    return it == entries_.end() ? nullptr : it->get();
}

int PendingReplyList::Remove(const PendingReply* entry) {
    return Erase(mutex_, entries_, entry);
}

std::unique_ptr<PendingReply> PendingReplyList::Unlink(Entries::iterator it) {
    // Called with the lock held; moving the pointer out before the erase hands the entry to the
    // caller instead of freeing it.
    if (it == entries_.end())
        return nullptr;
    std::unique_ptr<PendingReply> entry = std::move(*it);
    entries_.erase(it);
    return entry;
}

std::unique_ptr<PendingReply> PendingReplyList::Take(uint32_t systemBytes) {
    std::lock_guard lock(mutex_);
    return Unlink(FindLocked(systemBytes));
}

// ExpiryScanner calls this until it returns null, and each call rescans from the head under a
// fresh lock.
std::unique_ptr<PendingReply> PendingReplyList::TakeFirstExpired(uint32_t limitMs) {
    std::lock_guard lock(mutex_);
    return Unlink(FirstExpiredLocked(limitMs));
}

void PendingReplyList::Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

size_t PendingReplyList::Size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

int PartialMessageList::Add(uint32_t identifier, const uint8_t* bytes, uint32_t count) {
    // nextBlock starts at its default of 2. Entries are appended, so list order follows the order
    // of Add calls, which OldestIdentifier relies on.
    auto entry = std::make_unique<PartialMessage>();
    entry->identifier = identifier;
    if (count > 0 && bytes != nullptr)
        entry->bytes.assign(bytes, bytes + count);
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    return 1;
}

int PartialMessageList::AppendData(PartialMessage* entry, const uint8_t* bytes, uint32_t count) {
    std::lock_guard lock(mutex_);
    const auto it = Locate(entries_, entry);
    // The entry is dereferenced only after its address is found in the list; nextBlock advances
    // even when no bytes come with the call.
    if (it != entries_.end()) {
        if (count > 0 && bytes != nullptr)
            entry->bytes.insert(entry->bytes.end(), bytes, bytes + count);
        ++entry->nextBlock;
    }
    return 1;
}

PartialMessage* PartialMessageList::Find(uint32_t identifier) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(), [identifier](const auto& e) {
        return e->identifier == identifier;
    });
    return it == entries_.end() ? nullptr : it->get();
}

int PartialMessageList::Remove(const PartialMessage* entry) {
    return Erase(mutex_, entries_, entry);
}

size_t PartialMessageList::Size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

size_t PartialMessageList::TotalBytes() const {
    std::lock_guard lock(mutex_);
    size_t total = 0;
    for (const auto& e : entries_)
        total += e->bytes.size();
    return total;
}

std::optional<uint32_t> PartialMessageList::OldestIdentifier() const {
    std::lock_guard lock(mutex_);
    if (entries_.empty())
        return std::nullopt;
    return entries_.front()->identifier;
}

}  // namespace Tolva
