// CDecoder: walks a SECS-II message body item by item, and the cursor-free
// functions that answer the same questions for any item address.
#pragma once

#include <tolva/export.h>
#include <tolva/secs2/item_type.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace SECSII {

class CDecoder;
class CItemSet;

// The part of a decoder that the flat functions hand out as its handle.
struct tag_Decoder {
    CDecoder* pDecoder;
};

// Holds its own copy of a body and a cursor on one item, the current item.
//
// Every item address the decoder hands out (Head, Next, the current item)
// designates a complete item: its header and, unless it is a list, its data
// lie inside the buffer. A walk that meets an item running past the end of
// the buffer stops there and says so (code 3 of GoToHeadItem and
// GoToNextItem), so the static functions below are safe on those addresses.
class TOLVA_EXPORT CDecoder : public tag_Decoder {
  public:
    CDecoder();
    // A copy of size bytes at data (nothing for a null data).
    CDecoder(const unsigned char* data, unsigned int size);
    // A zero-filled buffer of size bytes, to be filled through Buffer().
    explicit CDecoder(unsigned int size);
    // The stream from its position to its end, as ReadRawData reads it.
    explicit CDecoder(FILE* stream);
    // Copies are deep: each decoder owns its buffer, and the copy's cursor is
    // on the same item of its own buffer.
    CDecoder(const CDecoder& other);
    CDecoder& operator=(const CDecoder& other);
    CDecoder(CDecoder&& other) noexcept;
    CDecoder& operator=(CDecoder&& other) noexcept;
    virtual ~CDecoder();

    // Replaces the buffer with the bytes from the stream's position to its
    // end (or to a read error, keeping what was read); no current item after
    // it. A null stream changes nothing.
    void ReadRawData(FILE* stream);

    unsigned int Size() const { return static_cast<unsigned int>(buffer_.size()); }
    unsigned char* Buffer() { return buffer_.empty() ? nullptr : buffer_.data(); }

    // The first item; null for an empty buffer or a first item that runs past
    // its end.
    const unsigned char* Head() const;
    // The item after item in the flat walk (a list header's next item is its
    // first member); null after the last complete item, for an item that is
    // not inside the buffer, and for a following item that runs past its end.
    unsigned char* Next(const unsigned char* item);

    // Current item := Head(). 0; 3 when the buffer is not empty but its first
    // item runs past its end (no current item then).
    long GoToHeadItem();
    // 0 moved; 1 no current item; 2 passed the last item; 3 the next item
    // runs past the end of the buffer. No current item after 2 and 3.
    long GoToNextItem();
    bool IsEnd() const { return current_ == nullptr; }

    // Questions about the current item: 1 when there is none (output unchanged
    // except where said); 2 for an item that no longer fits the buffer.
    long GetCurrentItemType(tag_ItemType& type) const;
    long CheckCurrentItemType(tag_ItemType type) const;
    // size is 0 first; data bytes of an item other than L.
    long GetCurrentItemDataSize(unsigned int& size) const;
    long GetCurrentItemLength(unsigned int& length) const;
    long CheckCurrentItemLength(unsigned int length) const;
    // Copies the elements in host order: 0; 1 no current item; 2 size query
    // failed; 3 data above bufferSize; 4 to 7 CopyItemData's 1 to 4 plus 3.
    long GetCurrentItemData(unsigned char* buffer, unsigned int bufferSize) const;
    // The same with typed destinations (sizes in bytes; formats not checked;
    // no terminating zero).
    long GetCurrentItemDataASCII(char* buffer, unsigned int bufferSize) const;
    long GetCurrentItemDataInt32(int32_t* buffer, unsigned int bufferSize) const;
    long GetCurrentItemDataUInt32(uint32_t* buffer, unsigned int bufferSize) const;
    long GetCurrentItemDataUInt8(unsigned char* buffer, unsigned int bufferSize) const;

    // Cursor-free functions. The item must be complete (as every address a
    // decoder hands out is): they have no end to check against.

    // ITEM_UNKNOWN for a null item or an unknown format code.
    static tag_ItemType ItemType(const unsigned char* item);
    // The length field: data bytes, or members of a list; 0 for a null item.
    static unsigned int DataSize(const unsigned char* item);
    // Elements (members of a list); 0 for a null item or an unknown format.
    static unsigned int ItemLength(const unsigned char* item);
    // Whether the data size is a whole number of elements.
    static bool LengthSizeMatch(const unsigned char* item);
    // Copies the data in host order: 0; 1 null item; 2 unknown format; 3 L;
    // 4 data above destSize (or a null dest with data to copy).
    static long CopyItemData(const unsigned char* item, unsigned char* dest, unsigned int destSize);
    // A calloc'ed host-order copy of the data (released with free; never null
    // for an item of 0 bytes); null for a null item, an unknown format, L, or
    // no memory.
    static unsigned char* DuplicateItemData(const unsigned char* item);

    // Parses size bytes at data into item trees appended to set; lists not
    // complete at the end stay open, so the next call on the same set goes on
    // filling them. 0 done; 1 null set; 2 null data; 3 size below 2; 4 an item
    // runs past the end of the data; 5 an item of an unknown format code. On
    // 4 and 5 the items before it stay in the set and parsing stops there.
    // Raises std::bad_alloc when memory runs out (the set stays consistent).
    static long UnscrambleRawData(CItemSet* set, const unsigned char* data, unsigned int size);

    // One-line text of an item, appended to text: 0; 1 unknown format (text
    // replaced by "<unkown item format>"); 2 not one of the sixteen formats
    // ("<Unkown>" appended). A null item leaves text unchanged and returns 0.
    // W characters convert to the process code page (ISO-8859-1).
    static long DescriptItem(const unsigned char* item, std::string& text);
    // The same for an item given by its parts; data holds length elements in
    // host order, or is null.
    static long DescriptItem(tag_ItemType type, unsigned int length, const unsigned char* data,
                             unsigned int size, std::string& text);
    // The values part only (size is not consulted): 0; 1 for ITEM_UNKNOWN.
    static long DescriptItemData(tag_ItemType type, unsigned int length, const unsigned char* data,
                                 unsigned int size, std::string_view separator, std::string& text);
    // The values part as a new string; empty on a non-zero result.
    static std::string DescriptItemData(tag_ItemType type, unsigned int length,
                                        const unsigned char* data, unsigned int size,
                                        std::string_view separator);

  private:
    const unsigned char* End() const { return buffer_.data() + buffer_.size(); }
    bool Contains(const unsigned char* item) const;

    std::vector<unsigned char> buffer_;
    unsigned char* current_ = nullptr;
};

}  // namespace SECSII
