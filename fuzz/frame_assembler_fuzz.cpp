// Feeds an arbitrary byte stream to the HSMS frame assembler in pieces of
// arbitrary sizes and compares what comes out with a plain walk over the
// whole stream: the same frames, byte for byte, the same refusal of a length
// above the maximum, and the same partial frame left at the end. Each frame of
// 10 bytes or more must also build back to the bytes it came from.
//
// Input: two bytes of maximum message length (above 10), one seed for the
// piece sizes, then the stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/hsms/assembler.h"
#include "core/hsms/frame.h"

namespace {

using namespace Tolva::Hsms;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "frame_assembler_fuzz: %s\n", what);
        std::abort();
    }
}

struct Walk {
    std::vector<std::span<const uint8_t>> frames;  // whole frames, head included
    bool too_long = false;
    size_t rest = 0;  // bytes of an incomplete frame at the end
};

Walk Reference(std::span<const uint8_t> stream, uint32_t max) {
    Walk walk;
    size_t at = 0;
    while (at < stream.size()) {
        if (stream.size() - at < kFrameHeadBytes) {
            walk.rest = stream.size() - at;
            break;
        }
        const FrameHead head = DecodeFrameHead(stream.data() + at);
        if (head.messageLength > std::max<uint32_t>(max, kHeaderBytes)) {
            walk.too_long = true;
            break;
        }
        const size_t size = kFrameHeadBytes + head.BodyLength();
        if (stream.size() - at < size) {
            walk.rest = stream.size() - at;
            break;
        }
        walk.frames.push_back(stream.subspan(at, size));
        at += size;
    }
    return walk;
}

void Compare(const FrameAssembler::Frame& got, std::span<const uint8_t> want) {
    const FrameHead head = DecodeFrameHead(want.data());
    Check(got.head.messageLength == head.messageLength, "message length");
    Check(got.head.header == head.header, "header fields");
    Check(std::memcmp(got.header, want.data() + kLengthBytes, kHeaderBytes) == 0, "header bytes");
    Check(got.body.size() == want.size() - kFrameHeadBytes, "body size");
    Check(std::equal(got.body.begin(), got.body.end(), want.begin() + kFrameHeadBytes),
          "body bytes");
    if (head.messageLength >= kHeaderBytes) {
        const std::vector<uint8_t> rebuilt = BuildFrame(got.head.header, got.body);
        Check(rebuilt.size() == want.size() &&
                  std::equal(rebuilt.begin(), rebuilt.end(), want.begin()),
              "frame does not build back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const uint32_t max = kHeaderBytes + ((uint32_t{data[0]} << 8) | data[1]);
    uint32_t seed = data[2] | 1u;
    const std::span<const uint8_t> stream(data + 3, size - 3);
    const Walk want = Reference(stream, max);

    FrameAssembler assembler(max);
    std::vector<FrameAssembler::Frame> got;
    bool refused = false;
    size_t at = 0;
    bool by_space = false;
    while (at < stream.size() && !refused) {
        seed = seed * 1103515245u + 12345u;  // piece sizes 1..64, either path
        const size_t piece = std::min<size_t>(1 + (seed >> 16) % 64, stream.size() - at);
        by_space = !by_space;
        size_t taken;
        FrameAssembler::Status status;
        if (by_space) {
            const std::span<uint8_t> space = assembler.Space(piece);
            Check(!space.empty(), "no space while a frame is open");
            std::memcpy(space.data(), stream.data() + at, space.size());
            taken = space.size();
            status = assembler.Commit(taken);
        } else {
            taken = assembler.Feed(stream.subspan(at, piece), &status);
        }
        Check(taken > 0 && taken <= piece, "bytes taken");
        at += taken;
        if (status == FrameAssembler::Status::Frame) {
            Check(!assembler.InFrame(), "in a frame after a whole one");
            got.push_back(assembler.Take());
        } else if (status == FrameAssembler::Status::TooLong) {
            refused = true;
            Check(assembler.Space().empty(), "space after a refusal");
        }
    }
    Check(refused == want.too_long, "refusal differs");
    Check(got.size() == want.frames.size(), "number of frames");
    for (size_t i = 0; i < got.size(); ++i)
        Compare(got[i], want.frames[i]);
    if (!refused)
        Check(assembler.InFrame() == (want.rest > 0), "partial frame at the end");
    return 0;
}
