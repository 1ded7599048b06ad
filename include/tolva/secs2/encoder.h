// CEncoder: builds a SECS-II message body item by item.
#pragma once

#include <tolva/export.h>
#include <tolva/secs2/item_type.h>

#include <cstdio>
#include <vector>

namespace SECSII {

class CEncoder;

// The part of an encoder that the flat functions hand out as its handle.
struct tag_Encoder {
    CEncoder* pEncoder;
};

class TOLVA_EXPORT CEncoder : public tag_Encoder {
  public:
    // Largest item the encoder produces, in data bytes (three length bytes).
    static constexpr unsigned int kMaxItemBytes = 0xFFFFFF;

    CEncoder();
    virtual ~CEncoder();
    // The handle part points back at its own encoder, so copies would dangle.
    CEncoder(const CEncoder&) = delete;
    CEncoder& operator=(const CEncoder&) = delete;

    // Appends one item of count elements read from data, of which size bytes
    // are readable (for L, count is the number of members appended next and
    // data is not read). 0 appended; 1 I8 or U8; 2 type below 0; 3 type above
    // 0xB0; 6 more than kMaxItemBytes data bytes; 7 size too small. Nothing is
    // appended when the call is refused.
    long AddItem(tag_ItemType type, unsigned int count, const unsigned char* data,
                 unsigned int size);
    // Appends the bytes of other as they stand. Returns 0.
    long AddItem(const CEncoder& other);

    unsigned long Size() const { return static_cast<unsigned long>(buffer_.size()); }

    // First encoded byte, or null while nothing has been appended. Valid until
    // the next append.
    operator unsigned char*() { return buffer_.empty() ? nullptr : buffer_.data(); }
    operator const unsigned char*() const { return buffer_.empty() ? nullptr : buffer_.data(); }

    // Writes the bare encoded bytes in one write; returns the bytes written,
    // 0 for a null stream.
    unsigned int WriteToFile(FILE* stream) const;

  private:
    std::vector<unsigned char> buffer_;
};

}  // namespace SECSII
