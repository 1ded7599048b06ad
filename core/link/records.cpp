/*
 * Fills RECEIVE_DATA records for both drivers. A scoped TextWriter stamps the log time, appends
 * bounded text into the record's fixed Text array, and writes the terminator when it goes out of
 * scope. The record builders then set the other fields and point at bodies owned by the caller.
 * CopyRecord, FreeRecord and ReleaseRecordTree move records to and from the C heap.
 */
#include "core/link/records.h"

#include <tolva/platform/time.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/log/timestamp.h"
#include "core/secs2/item_node.h"

namespace Tolva::Link {

namespace {

// Appends to a record's text, never beyond its 79 characters.
class TextWriter {
  public:
    explicit TextWriter(RECEIVE_DATA& record)
        : p_(record.Text), end_(record.Text + sizeof record.Text - 1) {
        p_ += WriteLogTimestamp(Platform::GetLocalTime(), p_);
    }
    ~TextWriter() { *p_ = '\0'; }
    TextWriter& operator<<(const char* text) {
        while (*text != '\0' && p_ < end_)
            *p_++ = *text++;
        return *this;
    }
    TextWriter& operator<<(std::string_view text) {
        for (char c : text) {
            if (p_ == end_)
                break;
            *p_++ = c;
        }
        return *this;
    }
    template <typename Value>
    TextWriter& Number(Value value) {
        // When the digits do not fit, to_chars returns end_, which leaves the writer full, so
        // later text is dropped instead of running past the array.
        p_ = std::to_chars(p_, end_, value).ptr;
        return *this;
    }

  private:
    char* p_;
    char* const end_;
};

}  // namespace

void WriteMessageText(RECEIVE_DATA& record, const char* verb, int stream, int function,
                      uint32_t systemBytes) {
    TextWriter text(record);
    text << " " << verb << " S";
    text.Number(stream) << "F";
    text.Number(function) << "(";
    text.Number(systemBytes) << ").";
}

void WriteNoticeText(RECEIVE_DATA& record, const char* what) {
    TextWriter(record) << " " << what;
}

void WriteTimestampedText(RECEIVE_DATA& record, std::string_view text) {
    TextWriter(record) << text;
}

RECEIVE_DATA NoticeRecord(uint16_t code, const char* what) {
    RECEIVE_DATA record{};
    record.EventCode = code;
    WriteNoticeText(record, what);
    return record;
}

RECEIVE_DATA TimeoutRecord(uint16_t code, const char* timer, const PendingReply& entry) {
    RECEIVE_DATA record{};
    record.SystemBytes = entry.systemBytes;
    record.EventCode = code;
    {
        TextWriter text(record);
        text << " " << timer << " Timeout. (";
        text.Number(entry.systemBytes) << ")";
    }
    // The casts keep only the low 16 bits of stream and function.
    record.Stream = static_cast<uint16_t>(entry.stream);
    record.Function = static_cast<uint16_t>(entry.function);
    record.WBit = entry.wbit;
    std::memcpy(record.Header, entry.header, sizeof record.Header);
    record.DataLength = static_cast<uint32_t>(entry.body.size());
    record.pData = entry.body.empty() ? nullptr : const_cast<uint8_t*>(entry.body.data());
    return record;
}

RECEIVE_DATA* CopyRecord(const RECEIVE_DATA& record) {
    auto* copy = static_cast<RECEIVE_DATA*>(std::calloc(1, sizeof(RECEIVE_DATA)));
    if (copy == nullptr)
        return nullptr;
    *copy = record;
    // calloc zeroed the rest of the copy. Clearing pItem keeps the copy from sharing the
    // original's item tree. The body gets its own malloc block, and an empty body leaves pData
    // null.
    copy->pItem = nullptr;
    copy->pData = nullptr;
    copy->DataLength = 0;
    if (record.pData != nullptr && record.DataLength > 0) {
        copy->pData = static_cast<uint8_t*>(std::malloc(record.DataLength));
        if (copy->pData == nullptr) {
            std::free(copy);
            return nullptr;
        }
        std::memcpy(copy->pData, record.pData, record.DataLength);
        copy->DataLength = record.DataLength;
    }
    return copy;
}

void FreeRecord(RECEIVE_DATA* record) {
    if (record == nullptr)
        return;
    ReleaseRecordTree(*record);
    std::free(record->pData);
    std::free(record);
}

void ReleaseRecordTree(RECEIVE_DATA& record) {
    if (record.pItem == nullptr)
        return;
    // The tree's nodes are released before the root itself is freed; clearing the field makes a
    // second call do nothing.
    SECSII::ReleaseItem(record.pItem);
    std::free(record.pItem);
    record.pItem = nullptr;
}

}  // namespace Tolva::Link
