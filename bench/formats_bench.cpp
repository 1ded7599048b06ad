// The format layer with a 500-message SML file loaded:
// - a 25-item S6F11 event report (3 reports of 2 values) recognised and its
//   values stored into tags, when the first of its ten same-key formats
//   matches and when the tenth does; beside the floor of walking the same
//   body with the raw item functions alone;
// - the same message built from the tags and encoded (into an automation
//   byte array, as EncodeMessage hands it out); beside the floor of writing
//   its 25 items with Tolva_DataItemOut alone.
#include <benchmark/benchmark.h>
#include <tolva/platform/variant.h>
#include <tolva/tolva.h>
#include <tolva/tolvax.h>
#include <tolva/tolvax/tolvax.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int kMessages = 500;
constexpr int kEventFormats = 10;

std::string Definition(int i) {
    const std::string n = std::to_string(i);
    const std::string sf =
        "S" + std::to_string(1 + i % 20) + "F" + std::to_string(1 + 2 * (i % 30));
    switch (i % 5) {
        case 0:
            return "Status_" + n + ": " + sf + " W\n<L [N] TAG=SVIDS_" + n +
                   "\n  <U4 [1] TAG=SVID_" + n + ">\n>.\n";
        case 1:
            return "Data_" + n + ": " + sf + "\n<L [2]\n  <A [0..20] TAG=MDLN_" + n +
                   ">\n  <A \"REV" + n + "\">\n>.\n";
        case 2:
            return "Command_" + n + ": " + sf +
                   " W\n<L [2]\n  <A [1..20] TAG=RCMD>\n  <L [N] TAG=CPS_" + n +
                   "\n    <L [2]\n      <A [1..20] TAG=CPNAME>\n      <A [0..40] TAG=CPVAL>\n"
                   "    >\n  >\n>.\n";
        case 3:
            return "Alarm_" + n + ": " + sf + " W\n<L [3]\n  <B [1] TAG=ALCD>\n  <U4 " + n +
                   " TAG=ALID>\n  <A [0..120] TAG=ALTX>\n>.\n";
        default:
            return "Ack_" + n + ": " + sf + " <B [1] 0 TAG=ACK_" + n + ">.\n";
    }
}

std::string EventFormat(int ceid) {
    const std::string n = std::to_string(ceid);
    return "Event_Report_" + n + ": S6F11 W\n<L [3]\n  <U4 [1] TAG=DATAID>\n  <U4 " + n +
           " TAG=CEID>\n  <L [N] TAG=REPORTS\n    <L [2]\n      <U4 [1] TAG=RPTID>\n"
           "      <L [N] TAG=VALUES\n        <U4 [1] TAG=V>\n      >\n    >\n  >\n>.\n";
}

class Fixture {
  public:
    Fixture() {
        dir_ = fs::temp_directory_path() / ("tolva-formats-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        const fs::path file = dir_ / "tool.sml";
        {
            std::ofstream out(file);
            for (int i = 0; i < kMessages - kEventFormats; ++i)
                out << Definition(i);
            for (int k = 1; k <= kEventFormats; ++k)
                out << EventFormat(k);
        }
        // The parser keeps its error file in the current directory.
        const fs::path previous = fs::current_path();
        fs::current_path(dir_);
        if (X().NewMsgFmtCltAndTagClt(nick_, file.string()) != TolvaX::Success) {
            std::fprintf(stderr, "cannot load %s: %s\n", file.c_str(),
                         X().GetLastLoadError().c_str());
            std::abort();
        }
        fs::current_path(previous);
        Tolva::Platform::Variant names;
        X().GetMsgNames(nick_.c_str(), &names);
        Tolva::Platform::VectorView view(names);
        if (view.Count() != kMessages)
            std::abort();
    }
    ~Fixture() {
        X().DeleteFmtClt(nick_.c_str());
        X().DeleteTagClt(nick_.c_str());
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    static TolvaX::CTolvaX& X() { return TolvaX::CTolvaX::Instance(); }
    const char* nick() const { return nick_.c_str(); }

  private:
    fs::path dir_;
    std::string nick_;
};

Fixture& Loaded() {
    static Fixture fixture;
    return fixture;
}

void PutU4(std::vector<uint8_t>& body, uint32_t v) {
    body.insert(body.end(),
                {0xB1, 4, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

// DATAID, CEID and 3 reports of (RPTID, 2 values): 25 items, 104 bytes.
std::vector<uint8_t> EventReport(uint32_t ceid) {
    std::vector<uint8_t> body = {0x01, 3};
    PutU4(body, 1);
    PutU4(body, ceid);
    body.insert(body.end(), {0x01, 3});
    for (uint32_t r = 0; r < 3; ++r) {
        body.insert(body.end(), {0x01, 2});
        PutU4(body, 100 + r);
        body.insert(body.end(), {0x01, 2});
        PutU4(body, 10 * r);
        PutU4(body, 10 * r + 1);
    }
    return body;
}

EventData Record(std::vector<uint8_t>& body) {
    EventData received{};
    received.Stream = 6;
    received.Function = 11;
    received.WBit = 1;
    received.BodyLength = static_cast<uint32_t>(body.size());
    received.Body = body.data();
    return received;
}

void RecogniseAndStore(benchmark::State& state, uint32_t ceid) {
    Fixture& f = Loaded();
    std::vector<uint8_t> body = EventReport(ceid);
    EventData received = Record(body);
    std::string name;
    for (auto _ : state) {
        if (Fixture::X().CompareFormatAndStorageItems(f.nick(), f.nick(), &received, name) != 0)
            state.SkipWithError("not recognised");
        benchmark::DoNotOptimize(name.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RecogniseAndStore_FirstCandidate(benchmark::State& state) {
    RecogniseAndStore(state, 1);
}
BENCHMARK(BM_RecogniseAndStore_FirstCandidate);

void BM_RecogniseAndStore_TenthCandidate(benchmark::State& state) {
    RecogniseAndStore(state, kEventFormats);
}
BENCHMARK(BM_RecogniseAndStore_TenthCandidate);

// Floor: the same body walked item by item with the raw functions.
void BM_Floor_RawWalk(benchmark::State& state) {
    std::vector<uint8_t> body = EventReport(1);
    std::vector<uint8_t> out(body.size());
    for (auto _ : state) {
        size_t at = 0;
        int items = 0;
        while (at < body.size()) {
            unsigned char* item = body.data() + at;
            const long type = Tolva_GetDataItemType(item);
            unsigned long count = 0;
            unsigned char* next = Tolva_DataItemIn(item, type, &count, out.data());
            at = static_cast<size_t>(next - body.data());
            ++items;
        }
        benchmark::DoNotOptimize(items);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Floor_RawWalk);

void BM_BuildAndEncode(benchmark::State& state) {
    Fixture& f = Loaded();
    std::vector<uint8_t> body = EventReport(1);
    EventData received = Record(body);
    std::string name;
    Fixture::X().CompareFormatAndStorageItems(f.nick(), f.nick(), &received, name);
    Tolva::Platform::Variant encoded;
    long s = 0, fn = 0, w = 0;
    for (auto _ : state) {
        if (Fixture::X().EncodeMessage(f.nick(), "Event_Report_1", f.nick(), &s, &fn, &w,
                                       &encoded) != 0)
            state.SkipWithError("not built");
    }
    Tolva::Platform::VectorView view(encoded);
    if (view.Count() != body.size())
        state.SkipWithError("wrong size");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAndEncode);

// Floor: the 25 items written with the raw function alone.
void BM_Floor_RawEncode(benchmark::State& state) {
    std::vector<uint8_t> out(128);
    for (auto _ : state) {
        unsigned char* p = out.data();
        uint32_t v = 1;
        p += Tolva_DataItemOut(p, 3, LIST_TYPE, nullptr);
        p += Tolva_DataItemOut(p, 1, UINT_4_TYPE, &v);
        p += Tolva_DataItemOut(p, 1, UINT_4_TYPE, &v);
        p += Tolva_DataItemOut(p, 3, LIST_TYPE, nullptr);
        for (int r = 0; r < 3; ++r) {
            p += Tolva_DataItemOut(p, 2, LIST_TYPE, nullptr);
            p += Tolva_DataItemOut(p, 1, UINT_4_TYPE, &v);
            p += Tolva_DataItemOut(p, 2, LIST_TYPE, nullptr);
            p += Tolva_DataItemOut(p, 1, UINT_4_TYPE, &v);
            p += Tolva_DataItemOut(p, 1, UINT_4_TYPE, &v);
        }
        benchmark::DoNotOptimize(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Floor_RawEncode);

}  // namespace

BENCHMARK_MAIN();
