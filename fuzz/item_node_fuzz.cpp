// Feeds arbitrary bytes to the ITEM_NODE parser and to the raw item walk.
//
// Parser: a parsed tree must encode, parse back to the same bytes and be
// released completely; a failed parse's partial tree must be released too.
// Raw walk: item by item while header and data lie inside the input, decoding
// with Tolva_DataItemIn, stepping with Tolva_DataItemInSkip and re-encoding
// with Tolva_DataItemOut and CEncoder, which must agree; SECSI_SumItems must
// count the same items.
#include <tolva/secs2/encoder.h>
#include <tolva/secsi.h>
#include <tolva/tolva.h>

#include "core/secs2/item_node.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "item_node_fuzz: %s\n", what);
        std::abort();
    }
}

void FuzzParser(const uint8_t* data, size_t size) {
    using namespace SECSII;
    ITEM_NODE root{};
    const uint8_t* next = ParseItem(&root, data, data + size);
    if (next == nullptr) {
        ReleaseItem(&root);
        return;
    }
    Check(next > data && next <= data + size, "parse end outside the input");
    Check(ItemDataSize(&root) <= size, "data size above the input size");
    const auto encoded = EncodeItemTree(&root);
    Check(encoded.has_value(), "a parsed tree does not encode");
    Check(encoded->size() <= static_cast<size_t>(next - data) * 2, "encoding grew too much");

    ITEM_NODE again{};
    const uint8_t* end = encoded->data() + encoded->size();
    Check(ParseItem(&again, encoded->data(), end) == end, "re-encoded tree does not parse");
    Check(EncodeItemTree(&again) == encoded, "second encoding differs");
    Check(ItemDataSize(&again) == ItemDataSize(&root), "data size changed");
    ReleaseItem(&again);
    ReleaseItem(&root);
    Check(root.data == nullptr && root.members == nullptr, "root still holds memory");
}

// Re-encodes one decoded item both ways and checks that they agree and read back.
void Reencode(long format, unsigned long count, std::vector<uint8_t>& values) {
    std::vector<uint8_t> out(values.size() + 8);
    const long written = Tolva_DataItemOut(out.data(), count, format, values.data());
    Check(written >= 2 && static_cast<size_t>(written) <= out.size(), "DataItemOut size");
    const int type = static_cast<int>(format - 1);
    if (SECSII::ItemType(type) == SECSII::ITEM_UNKNOWN)
        return;  // written as format, 0
    if (type != SECSII::ITEM_I8 && type != SECSII::ITEM_U8) {
        SECSII::CEncoder encoder;
        Check(encoder.AddItem(static_cast<SECSII::tag_ItemType>(type),
                              static_cast<unsigned int>(count), values.data(),
                              static_cast<unsigned int>(values.size())) == 0,
              "CEncoder refused a decoded item");
        const unsigned char* bytes = encoder;
        Check(encoder.Size() == static_cast<unsigned long>(written) &&
                  std::memcmp(bytes, out.data(), written) == 0,
              "CEncoder and DataItemOut disagree");
    }
    std::vector<uint8_t> back(values.size());
    unsigned long backCount = 0;
    Check(Tolva_DataItemIn(out.data(), format, &backCount, back.data()) == out.data() + written,
          "re-encoded item does not read back");
    Check(backCount == count, "count changed");
    const size_t dataBytes = format == LIST_TYPE ? 0 : written - (1 + (out[0] & 3));
    Check(dataBytes == 0 || std::memcmp(back.data(), values.data(), dataBytes) == 0,
          "values changed");
}

void FuzzRawWalk(const uint8_t* data, size_t size) {
    auto* body = const_cast<uint8_t*>(data);
    size_t at = 0;
    long items = 0;
    std::vector<uint8_t> values;
    while (at < size) {
        uint8_t* item = body + at;
        const size_t header = 1 + (item[0] & 3u);
        if (header > size - at)
            break;
        const long format = Tolva_GetDataItemType(item);
        const long bytes = Tolva_GetDataItemBytes(item);
        Check(format >= 1 && bytes >= 0, "type or length out of range");
        if (static_cast<size_t>(bytes) > size - at - header)
            break;
        values.assign(bytes, 0);
        unsigned long count = 0;
        uint8_t* next = Tolva_DataItemIn(item, format, &count, values.data());
        Check(next == item + header + bytes, "DataItemIn stepped wrongly");
        Check(next == Tolva_DataItemInSkip(item, 1), "DataItemIn and DataItemInSkip disagree");
        unsigned long wrong = 1;
        Check(Tolva_DataItemIn(item, format == 1 ? 5 : 1, &wrong, nullptr) == nullptr && wrong == 0,
              "a wrong format was accepted");
        Reencode(format, count, values);
        at = next - body;
        ++items;
    }
    const long counted = SECSI_SumItems(body, size);
    Check(counted == items + (at < size ? 1 : 0), "SECSI_SumItems disagrees with the walk");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzParser(data, size);
    FuzzRawWalk(data, size);
    return 0;
}
