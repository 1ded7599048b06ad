// Sending built messages through a session of the core library.
#include <tolva/tolva.h>
#include <tolva/tolvax.h>
#include <tolva/tolvax/collections.h>
#include <tolva/tolvax/tolvax.h>

#include <mutex>

#include "tolvax/formats/message.h"

namespace TolvaX {

long CTolvaX::SendSECSIIMessage(long handle, const char* fmtNickName, const char* msgName,
                                const char* tagNickName, unsigned long* systemBytes) {
    std::lock_guard guard(lock_);
    try {
        CMsgFmtCollection* formats = nullptr;
        const CMsgFmt* format = nullptr;
        detail::OutgoingMessage message;
        std::vector<uint8_t> body;
        if (long rc =
                detail::BuildMessage(fmtNickName, msgName, tagNickName, &formats, &format, message);
            rc != Success)
            return rc;
        if (!message.Encode(body))
            return static_cast<long>(NoSupplySendMessageFunction);
        // A reply takes its system bytes from the caller; a primary gets them here.
        unsigned long sent = systemBytes != nullptr ? *systemBytes : 0;
        if (Tolva_SendSECSIIMessage(handle, static_cast<long>(format->stream),
                                    static_cast<long>(format->function), format->wbit ? 1 : 0,
                                    &sent, body.empty() ? nullptr : body.data(),
                                    static_cast<unsigned long>(body.size())) == 0)
            return static_cast<long>(NoSupportThisFunction);
        formats->sentSystemBytes[std::string(msgName != nullptr ? msgName : "")] =
            static_cast<uint32_t>(sent);
        if (systemBytes != nullptr)
            *systemBytes = sent;
        return static_cast<long>(Success);
    } catch (...) {
        return static_cast<long>(InternalError);
    }
}

}  // namespace TolvaX

extern "C" long TolvaX_SendSECSIIMessage(long handle, const char* fmtNickName, const char* msgName,
                                         const char* tagNickName, unsigned long* systemBytes) {
    return TolvaX::CTolvaX::Instance().SendSECSIIMessage(handle, fmtNickName, msgName, tagNickName,
                                                         systemBytes);
}
