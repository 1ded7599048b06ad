/*
 * Reads and writes single encoded items in place and walks flat runs of them, with C entry points
 * for each driver family. A format value here is the header byte's code plus 1, so a header byte
 * is format + k - 1 for k length bytes. Code 0 is a list, which StepSize enters rather than
 * skipping its members. Only SumItems stops at a given byte count.
 */
#include "core/secs2/raw_items.h"

#include <tolva/hsms_ss.h>
#include <tolva/secsi.h>
#include <tolva/tolva.h>

#include "core/secs2/byte_order.h"

namespace SECSII::Raw {

uint32_t LengthField(const unsigned char* item) {
    // The low two bits of the format byte give the number of length bytes, read big-endian.
    return detail::GetBigEndian(item + 1, item[0] & 3u);
}

unsigned char* DataItemIn(unsigned char* item, long format, unsigned long* count, void* data) {
    // A null count is pointed here so the writes below need no test.
    unsigned long ignored;
    if (count == nullptr)
        count = &ignored;
    *count = 0;
    if (item == nullptr)
        return nullptr;
    // A header of another format gives null, with *count left at 0.
    if ((item[0] & 0xFC) + 1 != format)
        return nullptr;
    const uint32_t length = LengthField(item);
    unsigned char* const next = item + HeaderSize(item);
    // Empty items, lists included, return just past the header and copy nothing.
    if (length == 0)
        return next;
    if (format == LIST_TYPE) {
        *count = length;
        return next;
    }
    const unsigned int elementSize = FormatElementSize(format);
    if (elementSize >= 2) {
        *count = length / elementSize;
        if (data != nullptr) {
            detail::CopyElements(static_cast<unsigned char*>(data), next, length, elementSize);
        }
    } else {
        *count = length;
        if (data != nullptr)
            detail::CopyElements(static_cast<unsigned char*>(data), next, length, 1);
    }
    return next + length;
}

long DataItemOut(unsigned char* out, unsigned long count, long format, const void* data) {
    if (out == nullptr)
        return 0;
    const unsigned int elementSize = FormatElementSize(format);
    if (elementSize == 0) {
        out[0] = static_cast<unsigned char>(format);
        out[1] = 0;
        return 2;
    }
    // A length the three length bytes cannot carry would give a header that
    // disagrees with the data: refuse instead.
    if (count > 0xFFFFFF || count * elementSize > 0xFFFFFF)
        return 0;
    const bool list = format == LIST_TYPE;
    if (!list && count > 0 && data == nullptr)
        return 0;
    // Example: 300 elements of a 2-byte format give a length of 600, which needs k = 2. out then
    // gets format + 1, the bytes 0x02 0x58 and 600 data bytes, and 603 is returned.
    const auto length = static_cast<uint32_t>(count * elementSize);
    const unsigned int k = length <= 0xFF ? 1 : length <= 0xFFFF ? 2 : 3;
    out[0] = static_cast<unsigned char>(format + k - 1);
    detail::PutBigEndian(out + 1, length, k);
    // A list writes only its header; its members are written by later calls.
    if (list)
        return 1 + k;
    detail::CopyElements(out + 1 + k, static_cast<const unsigned char*>(data), length, elementSize);
    return static_cast<long>(1 + k + length);
}

long GetDataItemType(const unsigned char* item) {
    if (item == nullptr)
        return -1;
    return (item[0] & 0xFC) + 1;
}

long GetDataItemBytes(const unsigned char* item) {
    if (item == nullptr)
        return -1;
    // A list reports 0 bytes rather than its member count.
    if ((item[0] & 0xFC) == 0)
        return 0;
    return static_cast<long>(LengthField(item));
}

namespace {

// Bytes from an item to the next one in the flat walk: a list header is
// stepped over alone, so the walk goes into the list.
size_t StepSize(const unsigned char* item) {
    const size_t header = HeaderSize(item);
    return (item[0] & 0xFC) == 0 ? header : header + LengthField(item);
}

}  // namespace

unsigned char* DataItemInSkip(unsigned char* item, long n) {
    if (item == nullptr)
        return nullptr;
    // Nothing checks the end of the buffer; skipping once from a list header lands on its first
    // member, and n of 0 or less returns item unchanged.
    for (long i = 0; i < n; ++i)
        item += StepSize(item);
    return item;
}

long SumItems(const unsigned char* item, unsigned long byteCount) {
    if (item == nullptr || byteCount == 0)
        return 0;
    long items = 0;
    // List headers and members each count once: a 2-byte list header followed by two 3-byte items
    // fills 8 bytes and gives 3.
    for (unsigned long at = 0; at < byteCount; ++items) {
        // An item whose length bytes run past the end still begins within the
        // bytes; it is counted and ends the walk without reading them.
        if (HeaderSize(item + at) > byteCount - at)
            return items + 1;
        // An item whose data runs past byteCount is still counted, and it ends the loop.
        at += StepSize(item + at);
    }
    return items;
}

}  // namespace SECSII::Raw

using namespace SECSII;

// The same six operations under the names of each family.
extern "C" {

// Each wrapper forwards its arguments unchanged; the non-const pointers of the C signatures
// convert to the const ones Raw takes.
unsigned char* Tolva_DataItemIn(unsigned char* item, long format, unsigned long* count,
                                void* data) {
    return Raw::DataItemIn(item, format, count, data);
}
long Tolva_DataItemOut(unsigned char* out, unsigned long count, long format, void* data) {
    return Raw::DataItemOut(out, count, format, data);
}
long Tolva_GetDataItemType(unsigned char* item) {
    return Raw::GetDataItemType(item);
}
long Tolva_GetDataItemBytes(unsigned char* item) {
    return Raw::GetDataItemBytes(item);
}
unsigned char* Tolva_DataItemInSkip(unsigned char* item, long n) {
    return Raw::DataItemInSkip(item, n);
}

unsigned char* HSMS_SS_DecodeItemData(unsigned char* item, long format, unsigned long* count,
                                      void* data) {
    return Raw::DataItemIn(item, format, count, data);
}
long HSMS_SS_EncodeItemData(unsigned char* out, unsigned long count, long format, void* data) {
    return Raw::DataItemOut(out, count, format, data);
}

unsigned char* SECSI_DecodeItemData(unsigned char* item, long format, unsigned long* count,
                                    void* data) {
    return Raw::DataItemIn(item, format, count, data);
}
long SECSI_EncodeItemData(unsigned char* out, unsigned long count, long format, void* data) {
    return Raw::DataItemOut(out, count, format, data);
}
long SECSI_GetItemType(unsigned char* item) {
    return Raw::GetDataItemType(item);
}
long SECSI_GetItemByteSize(unsigned char* item) {
    return Raw::GetDataItemBytes(item);
}
unsigned char* SECSI_SkipItems(unsigned char* item, long n) {
    return Raw::DataItemInSkip(item, n);
}
long SECSI_SumItems(unsigned char* item, unsigned long byteCount) {
    return Raw::SumItems(item, byteCount);
}

}  // extern "C"
