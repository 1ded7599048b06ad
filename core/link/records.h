// RECEIVE_DATA records as both drivers fill them. Every text begins with the
// log timestamp; the texts of messages are formatted by hand, since every
// message carries one.
#pragma once

#include <tolva/records.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "core/link/lists.h"

namespace Tolva::Link {

// "<timestamp> <verb> S<stream>F<function>(<system bytes>)."
void WriteMessageText(RECEIVE_DATA& record, const char* verb, int stream, int function,
                      uint32_t systemBytes);
// "<timestamp> <what>"
void WriteNoticeText(RECEIVE_DATA& record, const char* what);
// "<timestamp><text>": the text exactly as given, cut to what the record holds.
void WriteTimestampedText(RECEIVE_DATA& record, std::string_view text);

struct MessageFields {
    uint32_t systemBytes = 0;
    uint16_t deviceId = 0;
    uint16_t stream = 0;
    uint16_t function = 0;
    bool wbit = false;
    const uint8_t* header = nullptr;  // the 10 header bytes as on the link
    std::span<const uint8_t> body;
};

// A message sent or received. The record points into `fields.body`, which
// must outlive it; an empty body gives length 0 and no pointer. (Inline: every
// message makes one, and the compiler folds the fields into it.)
inline RECEIVE_DATA MessageRecord(uint16_t code, const char* verb, const MessageFields& fields) {
    RECEIVE_DATA record{};
    record.SystemBytes = fields.systemBytes;
    record.DeviceID = fields.deviceId;
    record.EventCode = code;
    WriteMessageText(record, verb, fields.stream, fields.function, fields.systemBytes);
    record.Stream = fields.stream;
    record.Function = fields.function;
    record.WBit = fields.wbit ? 1 : 0;
    if (fields.header != nullptr)
        std::memcpy(record.Header, fields.header, sizeof record.Header);
    record.DataLength = static_cast<uint32_t>(fields.body.size());
    record.pData = fields.body.empty() ? nullptr : const_cast<uint8_t*>(fields.body.data());
    return record;
}

// A record that only tells something happened: code and text, nothing else.
RECEIVE_DATA NoticeRecord(uint16_t code, const char* what);

// "<timestamp> <timer> Timeout. (<system bytes>)" for an entry of a pending
// list that ran out (T3 of both drivers, T4 of SECS-I): system bytes, stream,
// function, W-bit, header and body of the entry. The record points into the
// entry's body, which must outlive it.
RECEIVE_DATA TimeoutRecord(uint16_t code, const char* timer, const PendingReply& entry);

// Records that belong to the receiver (SECS-I): the record and its body on the
// C heap, given back with FreeRecord (which also releases an item tree the
// receiver hung on it). Null when there is no memory.
RECEIVE_DATA* CopyRecord(const RECEIVE_DATA& record);
void FreeRecord(RECEIVE_DATA* record);

// Releases and frees a tree a receiver hung on a record, and clears the field.
void ReleaseRecordTree(RECEIVE_DATA& record);

}  // namespace Tolva::Link
