// Encoding and decoding SECS-II bodies with the raw item functions, CEncoder,
// CDecoder, the item objects and the ITEM_NODE parser, beside memcpy of the
// same bytes (the limit):
// (a) a typical event report, about 200 bytes of nested lists;
// (b) one B item of 1 MB.
#include <benchmark/benchmark.h>
#include <tolva/secs2/decoder.h>
#include <tolva/secs2/encoder.h>
#include <tolva/secs2/items.h>
#include <tolva/tolva.h>

#include "core/secs2/item_node.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// One SECS-II item in a flat, preorder list. count is the number of elements, or of members for a
// list, and host holds the values in host byte order, empty for lists.
struct Item {
    long format;  // SECSII_DATA_TYPE
    unsigned long count;
    std::vector<uint8_t> host;
};

// count is the number of values, and their raw bytes are copied as they lie in memory. memcpy is
// skipped on an empty vector, whose data() need not point anywhere.
template <typename T>
Item Make(long format, std::vector<T> values) {
    Item item{format, values.size(), std::vector<uint8_t>(values.size() * sizeof(T))};
    if (!values.empty())
        std::memcpy(item.host.data(), values.data(), item.host.size());
    return item;
}

// A list is only a header; its members are the next count entries of the flat vector, nested lists
// included.
Item ListOf(unsigned long members) {
    return Item{LIST_TYPE, members, {}};
}

// count is strlen(text); the terminating null is not part of the item.
Item Text(const char* text) {
    return Make<char>(ASCII_TYPE, std::vector<char>(text, text + std::strlen(text)));
}

// S6F11: DATAID, CEID and two reports of mixed variables.
std::vector<Item> EventReport() {
    // Flattened preorder: L3 {DATAID, CEID, L2 {L2 {1, L6 {...}}, L2 {2, L9 {...}}}}, 25 items in
    // all. items.size() is that 25, which Report and the decoder walk check against.
    return {
        ListOf(3),
        Make<uint32_t>(UINT_4_TYPE, {1001}),
        Make<uint32_t>(UINT_4_TYPE, {4100}),
        ListOf(2),
        ListOf(2),
        Make<uint32_t>(UINT_4_TYPE, {1}),
        ListOf(6),
        Text("LOT-2024-000123"),
        Text("WAFER-07"),
        Make<float>(FT_4_TYPE, {23.5f, 101.25f, 0.75f}),
        Make<uint8_t>(BINARY_TYPE, {0x01, 0x00, 0x7F, 0xFF}),
        Make<uint8_t>(BOOLEAN_TYPE, {1}),
        Make<int16_t>(INT_2_TYPE, {-40, 125, 3}),
        ListOf(2),
        Make<uint32_t>(UINT_4_TYPE, {2}),
        ListOf(9),
        Text("CHAMBER-A"),
        Text("OPERATOR-0042"),
        Make<float>(FT_4_TYPE, {0.125f, 3.5f}),
        Text("RECIPE-ETCH-OXIDE-45S"),
        Make<float>(FT_4_TYPE, {650.0f, 12.5f}),
        Make<uint32_t>(UINT_4_TYPE, {12, 34, 56, 78}),
        Make<uint8_t>(BOOLEAN_TYPE, {0, 1}),
        Make<int16_t>(INT_2_TYPE, {-1}),
        Make<uint8_t>(BINARY_TYPE, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}),
    };
}

// 1 << 20 = 1,048,576 bytes. Each byte is the low 8 bits of i × 31, so the data is not a single
// repeated value.
std::vector<Item> OneMegabyte() {
    std::vector<uint8_t> bytes(1 << 20);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 31);
    return {Item{BINARY_TYPE, bytes.size(), bytes}};
}

// Each item is written where the previous one ended, advancing by the length Tolva_DataItemOut
// returns. out must hold the whole body. The const_cast only satisfies the function's non-const
// parameter.
size_t EncodeRaw(const std::vector<Item>& items, uint8_t* out) {
    size_t at = 0;
    for (const Item& item : items) {
        at += Tolva_DataItemOut(out + at, item.count, item.format,
                                const_cast<uint8_t*>(item.host.data()));
    }
    return at;
}

// The buffer starts at 16 KiB + 2 MiB (2 << 20), enough for the 1 MiB item and its header, and is
// cut to the encoded length. The result is the reference every benchmark compares with.
std::vector<uint8_t> Body(const std::vector<Item>& items) {
    std::vector<uint8_t> body(16 * 1024 + (2 << 20));
    body.resize(EncodeRaw(items, body.data()));
    return body;
}

// The byte and item rates come from the per-iteration counts; for the event report that is 25
// items per iteration.
void Report(benchmark::State& state, size_t items, size_t bytes) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["body_bytes"] = static_cast<double>(bytes);
}

void Memcpy(benchmark::State& state, const std::vector<Item>& items) {
    const std::vector<uint8_t> body = Body(items);
    std::vector<uint8_t> copy(body.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), body.data(), body.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    Report(state, items.size(), body.size());
}

// Every iteration overwrites the same buffer, so only the last encoding is compared with the
// reference.
void EncodeDataItemOut(benchmark::State& state, const std::vector<Item>& items) {
    const std::vector<uint8_t> body = Body(items);
    std::vector<uint8_t> out(body.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(EncodeRaw(items, out.data()));
        benchmark::ClobberMemory();
    }
    if (out != body)
        state.SkipWithError("encoded bytes differ");
    Report(state, items.size(), body.size());
}

// format - 1 turns a SECSII_DATA_TYPE into a tag_ItemType, which holds only while the two
// enumerations are offset by one. A new encoder per iteration puts its setup in the timing. Only
// the size is checked, not the bytes.
void EncodeCEncoder(benchmark::State& state, const std::vector<Item>& items) {
    const std::vector<uint8_t> body = Body(items);
    for (auto _ : state) {
        SECSII::CEncoder encoder;
        for (const Item& item : items) {
            encoder.AddItem(static_cast<SECSII::tag_ItemType>(item.format - 1),
                            static_cast<unsigned int>(item.count), item.host.data(),
                            static_cast<unsigned int>(item.host.size()));
        }
        benchmark::DoNotOptimize(static_cast<unsigned char*>(encoder));
        if (encoder.Size() != body.size())
            state.SkipWithError("size differs");
    }
    Report(state, items.size(), body.size());
}

// Reads every item back into host order, as a caller of the session API does.
void DecodeDataItemIn(benchmark::State& state, const std::vector<Item>& items) {
    // body is non-const for Tolva_DataItemIn's pointer parameter. Each call reads the type at the
    // current position, fills values (overwritten every time, and sized to the whole body so any
    // item fits) and returns the position after it.
    std::vector<uint8_t> body = Body(items);
    std::vector<uint8_t> values(body.size());
    for (auto _ : state) {
        uint8_t* at = body.data();
        uint8_t* const end = body.data() + body.size();
        while (at < end) {
            unsigned long count = 0;
            at = Tolva_DataItemIn(at, Tolva_GetDataItemType(at), &count, values.data());
        }
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
    }
    Report(state, items.size(), body.size());
}

// The driver's and the message dump's path: the body as an ITEM_NODE tree.
void ParseItemNode(benchmark::State& state, const std::vector<Item>& items) {
    const std::vector<uint8_t> body = Body(items);
    for (auto _ : state) {
        // root starts zeroed each iteration and is released even when the parse fails.
        ITEM_NODE root{};
        if (!SECSII::ParseItem(&root, body.data(), body.data() + body.size())) {
            state.SkipWithError("parse failed");
        }
        SECSII::ReleaseItem(&root);
    }
    Report(state, items.size(), body.size());
}

void EncodeItemNode(benchmark::State& state, const std::vector<Item>& items) {
    const std::vector<uint8_t> body = Body(items);
    // The tree is built once outside the loop, so the loop times only sizing and encoding. pos
    // restarts at 0 each iteration.
    ITEM_NODE root{};
    SECSII::ParseItem(&root, body.data(), body.data() + body.size());
    std::vector<uint8_t> out(body.size());
    for (auto _ : state) {
        const auto size = SECSII::EncodedItemSize(&root);
        size_t pos = 0;
        SECSII::EncodeItem(&root, out.data(), pos);
        benchmark::DoNotOptimize(size);
        benchmark::ClobberMemory();
    }
    if (out != body)
        state.SkipWithError("encoded bytes differ");
    SECSII::ReleaseItem(&root);
    Report(state, items.size(), body.size());
}

// The decoder's walk, each item's data copied out in host order.
void WalkCDecoder(benchmark::State& state, const std::vector<Item>& items) {
    // The decoder is built once; GoToHeadItem rewinds it each iteration. walked counts lists as
    // well as values, so it must equal the flat vector's size.
    std::vector<uint8_t> body = Body(items);
    SECSII::CDecoder decoder(body.data(), static_cast<unsigned int>(body.size()));
    std::vector<uint8_t> values(body.size());
    const auto capacity = static_cast<unsigned int>(values.size());
    for (auto _ : state) {
        size_t walked = 0;
        for (decoder.GoToHeadItem(); !decoder.IsEnd(); decoder.GoToNextItem()) {
            benchmark::DoNotOptimize(decoder.GetCurrentItemData(values.data(), capacity));
            ++walked;
        }
        if (walked != items.size())
            state.SkipWithError("walk missed items");
        benchmark::ClobberMemory();
    }
    Report(state, items.size(), body.size());
}

// Body to item objects and back into an encoder.
void UnscrambleAndEncode(benchmark::State& state, const std::vector<Item>& items) {
    // A nonzero Encode result or a different size counts as failure; the bytes themselves are not
    // compared.
    const std::vector<uint8_t> body = Body(items);
    for (auto _ : state) {
        SECSII::CItemSet set;
        SECSII::CDecoder::UnscrambleRawData(&set, body.data(),
                                            static_cast<unsigned int>(body.size()));
        SECSII::CEncoder encoder;
        if (set.Encode(encoder) != 0 || encoder.Size() != body.size())
            state.SkipWithError("round trip differs");
        benchmark::DoNotOptimize(static_cast<unsigned char*>(encoder));
    }
    Report(state, items.size(), body.size());
}

// Only the decoding into item objects is timed; set.Count() keeps the result in use.
void Unscramble(benchmark::State& state, const std::vector<Item>& items) {
    const std::vector<uint8_t> body = Body(items);
    for (auto _ : state) {
        SECSII::CItemSet set;
        SECSII::CDecoder::UnscrambleRawData(&set, body.data(),
                                            static_cast<unsigned int>(body.size()));
        benchmark::DoNotOptimize(set.Count());
    }
    Report(state, items.size(), body.size());
}

// Both are built during static initialization, in definition order and before the registrations
// that follow in this file, so the captures below see filled vectors.
const std::vector<Item> kEventReport = EventReport();
const std::vector<Item> kOneMegabyte = OneMegabyte();

// Every encoder and decoder on the 25-item event report, with memcpy as the floor.
BENCHMARK_CAPTURE(Memcpy, EventReport, kEventReport);
BENCHMARK_CAPTURE(EncodeDataItemOut, EventReport, kEventReport);
BENCHMARK_CAPTURE(EncodeCEncoder, EventReport, kEventReport);
BENCHMARK_CAPTURE(EncodeItemNode, EventReport, kEventReport);
BENCHMARK_CAPTURE(DecodeDataItemIn, EventReport, kEventReport);
BENCHMARK_CAPTURE(ParseItemNode, EventReport, kEventReport);
BENCHMARK_CAPTURE(WalkCDecoder, EventReport, kEventReport);
BENCHMARK_CAPTURE(Unscramble, EventReport, kEventReport);
BENCHMARK_CAPTURE(UnscrambleAndEncode, EventReport, kEventReport);

// The same set on the single 1 MiB B item, where copying the data outweighs per-item work.
BENCHMARK_CAPTURE(Memcpy, OneMegabyteB, kOneMegabyte);
BENCHMARK_CAPTURE(EncodeDataItemOut, OneMegabyteB, kOneMegabyte);
BENCHMARK_CAPTURE(EncodeCEncoder, OneMegabyteB, kOneMegabyte);
BENCHMARK_CAPTURE(EncodeItemNode, OneMegabyteB, kOneMegabyte);
BENCHMARK_CAPTURE(DecodeDataItemIn, OneMegabyteB, kOneMegabyte);
BENCHMARK_CAPTURE(ParseItemNode, OneMegabyteB, kOneMegabyte);
BENCHMARK_CAPTURE(WalkCDecoder, OneMegabyteB, kOneMegabyte);
BENCHMARK_CAPTURE(Unscramble, OneMegabyteB, kOneMegabyte);
BENCHMARK_CAPTURE(UnscrambleAndEncode, OneMegabyteB, kOneMegabyte);

}  // namespace
// Google Benchmark's main, which parses the arguments and runs every capture registered above.
BENCHMARK_MAIN();
