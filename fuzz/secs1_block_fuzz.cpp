// Drives the SECS-I block transfer engine with a script of line characters,
// clock steps and sends taken from the input.
//
// Input: one configuration byte (bits 0-1 RTY, bit 2 host, bit 3 a 9600-baud
// line), then operations, each one byte:
//   00xxxxxx  the next x + 1 input bytes arrive from the line in one read
//   01xxxxxx  the clock moves x * 16 ms, then timers are looked at
//   10xxxxxx  a send of a block made of the next x input bytes, as they are
//   11xxxxxx  a send of a valid block with x data bytes
// Every received block handed on is whole and has a checksum that matches;
// every block given back (sent, failed, postponed) is the one being sent;
// an idle engine has no deadline, a busy one always has; the engine never
// writes a character outside the protocol's own.
#include "core/secs1/block_transfer.h"

#include <tolva/secsi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace Tolva::Secs1;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "secs1_block_fuzz: %s\n", what);
        std::abort();
    }
}

bool SameBlock(const Block& a, const Block& b) {
    return a.Size() == b.Size() && std::memcmp(a.Bytes().data(), b.Bytes().data(), a.Size()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    LineConfig config;
    config.t1Ms = 100;
    config.t2Ms = 200;
    config.retryLimit = data[0] & 3;
    config.host = (data[0] & 4) != 0;
    config.baud = (data[0] & 8) != 0 ? 9600 : 0;
    BlockTransfer engine(config);
    LineOutput out;
    uint32_t now = 0xFFFFF000u;  // the tick count wraps early in every run
    Block sending;
    size_t pos = 1;
    while (pos < size) {
        const uint8_t op = data[pos++];
        const size_t x = op & 0x3F;
        out.Clear();
        switch (op >> 6) {
            case 0: {
                const size_t n = std::min(x + 1, size - pos);
                engine.Receive({data + pos, n}, now, &out);
                pos += n;
                engine.Expire(now, &out);
                break;
            }
            case 1:
                now += static_cast<uint32_t>(x * 16);
                engine.Expire(now, &out);
                break;
            case 2: {
                const size_t n = std::min(x, size - pos);
                const bool idle = engine.IsIdle();
                const bool started = engine.Send({data + pos, n}, now, &out);
                Check(started == idle, "send refused while idle or taken while busy");
                if (started)
                    sending.Assign({data + pos, n});
                pos += n;
                break;
            }
            case 3: {
                BlockHeader h;
                h.ebit = true;
                h.blockNumber = 1;
                h.systemBytes = static_cast<uint32_t>(pos);
                Block b;
                BuildBlock(h, std::vector<uint8_t>(x, 0x5A), &b);
                const bool idle = engine.IsIdle();
                Check(engine.Send(b.Bytes(), now, &out) == idle, "send of a valid block");
                if (idle)
                    sending = b;
                break;
            }
        }
        for (const LineEvent& e : out.events) {
            switch (e.action) {
                case LineAction::kDeliver:
                case LineAction::kDuplicate:
                    Check(e.code == SECSI_EVENT_SEND_ACK, "delivery without ACK");
                    Check(e.block.IsValid(), "block handed on that is not whole and right");
                    break;
                case LineAction::kSent:
                case LineAction::kFailed:
                case LineAction::kPostponed:
                    Check(SameBlock(e.block, sending), "another block given back than was sent");
                    break;
                case LineAction::kNone:
                    break;
            }
        }
        // Only the four line characters and the block being sent are written.
        const auto written = out.write;
        for (size_t i = 0; i < written.size();) {
            const size_t n = sending.Size();
            if (n > 0 && written.size() - i >= n &&
                std::memcmp(written.data() + i, sending.Bytes().data(), n) == 0) {
                i += n;
                continue;
            }
            const uint8_t c = written[i++];
            Check(c == kEnq || c == kEot || c == kAck || c == kNak, "stray output");
        }
        Check(engine.IsIdle() == !engine.Deadline().has_value(), "deadline and state disagree");
        Check(engine.WaitTime(now) <= 200 + 300 || engine.IsIdle(), "deadline too far away");
    }
    return 0;
}
