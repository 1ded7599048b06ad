// Feeds arbitrary bytes to CDecoder, UnscrambleRawData and DescriptItem.
//
// Walk: the cursor and the addresses from Head/Next go the same way over
// complete items only, each item's data copies and describes, and the walk
// ends where the bytes stop holding complete items.
// Objects: the input split in two calls on one set; whatever was parsed
// encodes, and that encoding parses and encodes again to the same bytes.
#include <tolva/secs2/decoder.h>
#include <tolva/secs2/encoder.h>
#include <tolva/secs2/items.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace SECSII;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "decoder_fuzz: %s\n", what);
        std::abort();
    }
}

void FuzzWalk(const uint8_t* data, size_t size) {
    CDecoder decoder(data, static_cast<unsigned int>(size));
    const unsigned char* first = decoder.Buffer();
    const unsigned char* end = first == nullptr ? nullptr : first + size;
    long result = decoder.GoToHeadItem();
    Check(result == 0 || result == 3, "GoToHeadItem result");
    unsigned char* at = const_cast<unsigned char*>(first);
    size_t consumed = 0;
    std::vector<unsigned char> values;
    std::string text;
    while (result == 0 && !decoder.IsEnd()) {
        Check(at != nullptr && at >= first && at < end, "item address outside the body");
        tag_ItemType type = ITEM_UNKNOWN;
        Check(decoder.GetCurrentItemType(type) == 0 && type == CDecoder::ItemType(at),
              "current item and address differ");
        unsigned int dataSize = 0, length = 0;
        Check(decoder.GetCurrentItemDataSize(dataSize) == 0, "size of a handed-out item");
        Check(decoder.GetCurrentItemLength(length) == 0, "length of a handed-out item");
        const size_t header = 1 + (at[0] & 3u);
        Check(at + header + dataSize <= end, "item reaches past the body");
        values.assign(dataSize + 1, 0);
        const long copied = decoder.GetCurrentItemData(values.data(), dataSize);
        Check(copied == (type == ITEM_L ? 6 : type == ITEM_UNKNOWN ? 5 : 0), "copy result");
        std::unique_ptr<unsigned char, decltype(&std::free)> block(CDecoder::DuplicateItemData(at),
                                                                   &std::free);
        if (copied == 0) {
            Check(block != nullptr && std::memcmp(block.get(), values.data(), dataSize) == 0,
                  "DuplicateItemData and GetCurrentItemData differ");
        }
        text.clear();
        const long described = CDecoder::DescriptItem(at, text);
        Check(described == (type == ITEM_UNKNOWN ? 1 : 0) && !text.empty(), "DescriptItem");
        consumed = static_cast<size_t>(at - first) + header + (type == ITEM_L ? 0 : dataSize);
        result = decoder.GoToNextItem();
        at = decoder.Next(at);
        Check((result == 0) == (at != nullptr), "GoToNextItem and Next differ");
    }
    Check(result != 2 || consumed == size, "clean end before the body ends");
    Check(result != 3 || consumed < size, "truncation reported at the end");
}

std::vector<unsigned char> Encode(const CItemSet& set, long& result) {
    CEncoder encoder;
    result = set.Encode(encoder);
    const unsigned char* bytes = encoder;
    return bytes == nullptr ? std::vector<unsigned char>()
                            : std::vector<unsigned char>(bytes, bytes + encoder.Size());
}

void FuzzObjects(const uint8_t* data, size_t size) {
    if (size < 1)
        return;
    // The first byte chooses where the body is split between two calls.
    const size_t split = 1 + (size > 1 ? data[0] % size : 0);
    CItemSet set;
    const long first =
        CDecoder::UnscrambleRawData(&set, data + 1, static_cast<unsigned int>(split - 1));
    Check(first >= 0 && first <= 5 && first != 1 && first != 2, "first result");
    if (first == 0 || first == 3) {
        const long second = CDecoder::UnscrambleRawData(&set, data + split,
                                                        static_cast<unsigned int>(size - split));
        Check(second == 0 || (second >= 3 && second <= 5), "second result");
    }
    for (const auto& item : set.Items()) {
        std::string text;
        CDecoder::DescriptItem(item->ItemType(), item->ItemLength(), item->Data(), item->DataSize(),
                               text);
    }
    long encoded = 0;
    const std::vector<unsigned char> once = Encode(set, encoded);
    if (encoded != 0) {
        Check(encoded == 1, "only I8 and U8 are refused");
        return;
    }
    CItemSet again;
    if (once.size() >= 2) {
        Check(CDecoder::UnscrambleRawData(&again, once.data(),
                                          static_cast<unsigned int>(once.size())) == 0,
              "an encoding does not parse");
    }
    long encodedAgain = 0;
    Check(Encode(again, encodedAgain) == once && encodedAgain == 0, "second encoding differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzWalk(data, size);
    FuzzObjects(data, size);
    return 0;
}
