// Feeds arbitrary bodies to the wrapper control's data-item methods, as a
// script would hand them in: an array the caller built around exactly the
// input bytes, so that any read outside it is caught.
//
// The first two bytes choose a start offset and a skip count; the rest is the
// body. From the start, item by item: GetDataItemType, DataItemIn with that
// type (and with one other), DataItemInSkip over one item, which must agree
// with DataItemIn's next offset; integer and text items are encoded again
// with DataItemOut from the values read and must give the same data bytes.
#include <tolva/platform/variant.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "activex/wrapper/data_items.h"

namespace {

using Tolva::Platform::Variant;
using namespace Tolva::Wrapper;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "wrapper_items_fuzz: %s\n", what);
        std::abort();
    }
}

bool Integers(int32_t type) {
    switch (type) {
        case BINARY_TYPE:
        case BOOLEAN_TYPE:
        case UINT_1_TYPE:
        case INT_1_TYPE:
        case INT_2_TYPE:
        case UINT_2_TYPE:
        case INT_4_TYPE:
        case UINT_4_TYPE:
            return true;
        default:
            return false;
    }
}

// The data bytes of the single item in the body (after its header).
std::vector<uint8_t> DataOf(const Variant& body) {
    Tolva::Platform::VectorView view(body);
    Check(view && view.Count() >= 2, "re-encoded body");
    const auto* bytes = static_cast<const uint8_t*>(view.Data());
    const uint32_t header = 1 + (bytes[0] & 3u);
    Check(header <= view.Count(), "re-encoded header");
    return {bytes + header, bytes + view.Count()};
}

void Reencode(int32_t type, int32_t len, const Variant& value, const uint8_t* item,
              int32_t item_size) {
    const uint32_t header = 1 + (item[0] & 3u);
    std::vector<uint8_t> expected(item + header, item + item_size);
    const uint32_t element = type == INT_2_TYPE || type == UINT_2_TYPE   ? 2
                             : type == INT_4_TYPE || type == UINT_4_TYPE ? 4
                                                                         : 1;
    expected.resize(expected.size() / element * element);  // whole elements only
    Variant body;
    int32_t appended = 0;
    Check(DataItemOut(&body, len, type, value, &appended) == S_OK, "DataItemOut failed");
    if (len == 0)
        return;
    Check(appended > 0, "nothing re-encoded");
    Check(DataOf(body) == expected, "re-encoded data differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const int32_t start = data[0] % 8;
    const int32_t skip = static_cast<int8_t>(data[1]);
    std::vector<uint8_t> bytes(data + 2, data + size);

    // Built by the caller: the library may read these bytes and no others.
    SAFEARRAY array{};
    array.cDims = 1;
    array.fFeatures = FADF_STATIC;
    array.cbElements = 1;
    array.pvData = bytes.data();
    array.rgsabound[0] = {static_cast<uint32_t>(bytes.size()), 0};
    VARIANT raw{};
    raw.vt = VT_ARRAY | VT_UI1;
    raw.parray = &array;
    const auto count = static_cast<int32_t>(bytes.size());

    const int32_t skipped = DataItemInSkip(raw, start, skip);
    Check(skipped <= count && skipped >= -4, "skip outside the body");

    int32_t offset = start;
    for (int guard = 0; offset < count && guard < 4096; ++guard) {
        const SECSII_DATA_TYPE type = GetDataItemType(raw, offset);
        int32_t len = -1;
        Variant value;
        const int32_t next = DataItemIn(raw, offset, type == UNKNOWN_TYPE ? 1 : type, &len, &value);
        Variant other;
        int32_t other_len = -1;
        const int32_t refused = DataItemIn(
            raw, offset, type == ASCII_TYPE ? INT_1_TYPE : ASCII_TYPE, &other_len, &other);
        Check(refused < 0 || type == UNKNOWN_TYPE, "another type was read");
        const int32_t stepped = DataItemInSkip(raw, offset, 1);
        if (next < 0) {
            Check(next >= -8, "unknown error code");
            break;
        }
        Check(next > offset && next <= count, "next offset outside the body");
        Check(stepped == next, "skip and read disagree");
        if (Integers(type) ||
            ((type == ASCII_TYPE || type == JIS_TYPE) && value.vt == VT_BSTR &&
             static_cast<int32_t>(TolvaPlatform_SysStringLen(value.bstrVal)) == len))
            Reencode(type, len, value, bytes.data() + offset, next - offset);
        offset = next;
    }
    Check(array.pvData == bytes.data() && array.cLocks == 0, "the caller's array changed");
    return 0;
}
