// The S6F11 body of the benchmarks: about 200 bytes of DATAID, CEID and
// reports of mixed items, built with the raw item functions.
#pragma once

#include <tolva/tolva.h>

#include <cstdint>
#include <vector>

namespace tolva_bench {

inline std::vector<uint8_t> EventReport() {
    std::vector<uint8_t> body;
    auto put = [&](unsigned long count, long format, const void* data) {
        unsigned char item[256];
        const long n = Tolva_DataItemOut(item, count, format, const_cast<void*>(data));
        body.insert(body.end(), item, item + n);
    };
    const uint32_t ids[2] = {1, 4001};
    put(3, LIST_TYPE, nullptr);
    put(1, UINT_4_TYPE, &ids[0]);
    put(1, UINT_4_TYPE, &ids[1]);
    put(4, LIST_TYPE, nullptr);
    for (uint32_t report = 0; report < 4; ++report) {
        const float temperature = 21.5f + static_cast<float>(report);
        const int16_t offsets[2] = {-3, 7};
        const bool flags[1] = {true};
        put(2, LIST_TYPE, nullptr);
        put(1, UINT_4_TYPE, &report);
        put(5, LIST_TYPE, nullptr);
        put(12, ASCII_TYPE, "LOT-0042-W07");
        put(1, FT_4_TYPE, &temperature);
        put(2, INT_2_TYPE, offsets);
        put(1, BOOLEAN_TYPE, flags);
        put(4, BINARY_TYPE, "\x01\x02\x03\x04");
    }
    return body;  // 196 bytes
}

}  // namespace tolva_bench
