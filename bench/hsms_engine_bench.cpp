// What the HSMS-SS link engine costs per received frame, beside the frame
// assembler alone (all that reading a frame cost the driver before the
// engine held the rules): a header-only S1F1 W and a 200-byte S6F11 W, read as
// the driver reads them, head first, then the body, then acted on.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <span>
#include <vector>

#include "core/hsms/link_engine.h"

namespace {

using namespace Tolva::Hsms;

std::vector<uint8_t> Frame(int64_t body) {
    return BuildFrame(DataHeader(1, body == 0 ? 1 : 6, body == 0 ? 1 : 11, 1, 7),
                      std::vector<uint8_t>(static_cast<size_t>(body), 0x5A));
}

// Copies the frame in as two reads would: its head, then its body.
template <typename Target>
void Read(Target& target, const std::vector<uint8_t>& frame) {
    std::span<uint8_t> head = target.Space(kFrameHeadBytes);
    std::copy(frame.begin(), frame.begin() + kFrameHeadBytes, head.begin());
    target.Commit(head.size());
    if (frame.size() > kFrameHeadBytes) {
        std::span<uint8_t> body = target.Space(frame.size() - kFrameHeadBytes);
        std::copy(frame.begin() + kFrameHeadBytes, frame.end(), body.begin());
        target.Commit(body.size());
    }
}

// The engine's reading calls under the assembler's names.
struct EngineReader {
    LinkEngine& engine;
    std::span<uint8_t> Space(size_t limit) { return engine.ReadSpace(limit); }
    void Commit(size_t n) { engine.Commit(n); }
};

void BM_AssemblerFrame(benchmark::State& state) {
    const std::vector<uint8_t> frame = Frame(state.range(0));
    FrameAssembler assembler;
    for (auto _ : state) {
        Read(assembler, frame);
        FrameAssembler::Frame taken = assembler.Take();
        benchmark::DoNotOptimize(taken.body.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AssemblerFrame)->ArgName("body")->Arg(0)->Arg(200);

void BM_LinkEngineFrame(benchmark::State& state) {
    const std::vector<uint8_t> frame = Frame(state.range(0));
    LinkConfig config;
    LinkEngine engine(config);
    LinkOutput out;
    engine.Step(LinkInput::kAccepted, 0, &out);
    engine.Receive(BuildFrame(ControlHeader(kSelectReq, 1)), 0, &out);
    out.Clear();
    EngineReader reader{engine};
    uint32_t now = 0;
    for (auto _ : state) {
        Read(reader, frame);
        engine.Step(LinkInput::kReceived, ++now, &out);
        benchmark::DoNotOptimize(out.actions.back().frame.body.data());
        out.Clear();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinkEngineFrame)->ArgName("body")->Arg(0)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
