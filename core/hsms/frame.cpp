#include "core/hsms/frame.h"

#include "core/secs2/byte_order.h"

#include <algorithm>

namespace Tolva::Hsms {

using SECSII::detail::GetBigEndian;
using SECSII::detail::PutBigEndian;

Header DataHeader(uint16_t deviceId, long stream, long function, long wbit, uint32_t systemBytes) {
    Header h;
    h.sessionId = deviceId & 0x7FFF;
    h.byte2 = static_cast<uint8_t>(stream | (wbit == 1 ? 0x80 : 0));
    h.byte3 = static_cast<uint8_t>(function);
    h.systemBytes = systemBytes;
    return h;
}

Header ControlHeader(SType type, uint32_t systemBytes, uint8_t byte3) {
    Header h;
    h.sessionId = kControlSessionId;
    h.byte3 = byte3;
    h.sType = type;
    h.systemBytes = systemBytes;
    return h;
}

void EncodeHeader(const Header& header, uint8_t* out) {
    PutBigEndian(out, header.sessionId, 2);
    out[2] = header.byte2;
    out[3] = header.byte3;
    out[4] = header.pType;
    out[5] = header.sType;
    PutBigEndian(out + 6, header.systemBytes, 4);
}

Header DecodeHeader(const uint8_t* in) {
    Header h;
    h.sessionId = static_cast<uint16_t>(GetBigEndian(in, 2));
    h.byte2 = in[2];
    h.byte3 = in[3];
    h.pType = in[4];
    h.sType = in[5];
    h.systemBytes = GetBigEndian(in + 6, 4);
    return h;
}

FrameHead DecodeFrameHead(const uint8_t* in) {
    return FrameHead{GetBigEndian(in, 4), DecodeHeader(in + kLengthBytes)};
}

std::vector<uint8_t> BuildFrame(const Header& header, std::span<const uint8_t> body) {
    if (body.size() > kMaxBodyBytes)
        return {};
    std::vector<uint8_t> frame;
    frame.reserve(kFrameHeadBytes + body.size());
    frame.resize(kFrameHeadBytes);
    PutBigEndian(frame.data(), static_cast<uint32_t>(kHeaderBytes + body.size()), 4);
    EncodeHeader(header, frame.data() + kLengthBytes);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

std::vector<uint8_t> SelectRsp(const Header& request) {
    return BuildFrame(ControlHeader(kSelectRsp, request.systemBytes, 0));
}

std::vector<uint8_t> LinktestRsp(const Header& request) {
    return BuildFrame(ControlHeader(kLinktestRsp, request.systemBytes));
}

std::optional<FrameView> DecodeFrame(std::span<const uint8_t> frame) {
    if (frame.size() < kFrameHeadBytes)
        return std::nullopt;
    const FrameHead head = DecodeFrameHead(frame.data());
    const uint64_t announced = std::max<uint64_t>(head.messageLength, kHeaderBytes);
    if (announced != frame.size() - kLengthBytes)
        return std::nullopt;
    return FrameView{head, frame.subspan(kFrameHeadBytes)};
}

}  // namespace Tolva::Hsms
