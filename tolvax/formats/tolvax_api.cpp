// The TolvaX_ functions: one thin call per operation of the facade.
#include <tolva/tolvax.h>
#include <tolva/tolvax/tolvax.h>

#include <cstdint>
#include <cstring>
#include <string>

using TolvaX::CTolvaX;

namespace {

// Every entry point reaches the one object returned by CTolvaX::Instance(), so all of them share
// its clients and tag values.
CTolvaX& Facade() {
    return CTolvaX::Instance();
}

}  // namespace

extern "C" {

// This wrapper and most of the others pass the facade's result code back unchanged and add no
// exception handling of their own.
long TolvaX_NewMsgFmtClt(const char* nickName, const char* fileName) {
    return Facade().NewMsgFmtClt(nickName, fileName);
}

long TolvaX_NewTagClt(const char* nickName, const char* fileName) {
    return Facade().NewTagClt(nickName, fileName);
}

long TolvaX_DeleteFmtClt(const char* nickName) {
    return Facade().DeleteFmtClt(nickName);
}

long TolvaX_DeleteTagClt(const char* nickName) {
    return Facade().DeleteTagClt(nickName);
}

long TolvaX_CompareMsgFmts(const char* fmtNickName, EventData* received, char* matchedName) {
    return Facade().CompareMsgFmts(fmtNickName, received, matchedName);
}

long TolvaX_StorageTagItems(const char* tagNickName, EventData* received, const char* fmtNickName,
                            const char* msgName) {
    return Facade().StorageTagItems(tagNickName, received, fmtNickName, msgName);
}

long TolvaX_CompareFormatAndStorageItems(const char* fmtNickName, const char* tagNickName,
                                         EventData* received, char* matchedName) {
    // Any exception, such as a failed std::string allocation, becomes InternalError, so none
    // leaves this extern "C" function.
    try {
        // The facade fills a growable string; the copy into the caller's fixed buffer happens only
        // after the call.
        std::string name;
        const long rc =
            Facade().CompareFormatAndStorageItems(fmtNickName, tagNickName, received, name);
        // A null matchedName means the caller does not want the name, but the result code is still
        // returned.
        if (matchedName != nullptr) {
            // At most TOLVAX_NAME_SIZE - 1 bytes are copied, leaving room for the NUL. With a size
            // of 32 and a 40-character name, 31 bytes are copied and the terminator goes at index
            // 31.
            const size_t n = std::min(name.size(), size_t{TOLVAX_NAME_SIZE - 1});
            std::memcpy(matchedName, name.data(), n);
            // The caller's buffer must hold at least TOLVAX_NAME_SIZE bytes, or a long name writes
            // past it.
            matchedName[n] = '\0';
        }
        return rc;
    } catch (...) {
        return TolvaX::InternalError;
    }
}

// Packs the loose arguments into an EventData and forwards it, so the name copying and the
// exception handling above apply here too.
long TolvaX_CompareFormatAndStorageItems2(const char* fmtNickName, const char* tagNickName,
                                          long stream, long function, long wbit, long bodyLength,
                                          unsigned char* body, char* matchedName) {
    // A length the record cannot carry would have the walk read past the body.
    if (bodyLength < 0 || static_cast<unsigned long>(bodyLength) > UINT32_MAX)
        return TolvaX::EventDataArgumentError;
    // Value-initialised, so any field not set below is zero.
    EventData received{};
    // Numbers outside 32 bits become ones that no format carries.
    received.Stream =
        stream < 0 || stream > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(stream);
    // The function number gets the same clamp as the stream: -1 or 4294967296 both become
    // UINT32_MAX.
    received.Function =
        function < 0 || function > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(function);
    // Any nonzero wbit, for example 128, is stored as 1.
    received.WBit = wbit != 0 ? 1 : 0;
    // The check at the top keeps this cast from truncating.
    received.BodyLength = static_cast<uint32_t>(bodyLength);
    // The body is only borrowed. It must stay valid for the call and hold bodyLength bytes.
    received.Body = body;
    return TolvaX_CompareFormatAndStorageItems(fmtNickName, tagNickName, &received, matchedName);
}

long TolvaX_GetItemInfo(const char* tagNickName, const char* tagName, int index, long* type,
                        long* length, unsigned int* byteSize) {
    return Facade().GetItemInfo(tagNickName, tagName, index, type, length, byteSize);
}

long TolvaX_GetItemValue(const char* tagNickName, const char* tagName, int index, void* buffer,
                         unsigned int bufferSize) {
    return Facade().GetItemValue(tagNickName, tagName, index, buffer, bufferSize);
}

long TolvaX_GetItemValue2(const char* tagNickName, const char* tagName, int index, VARIANT* value) {
    // This is the VARIANT overload of the same facade method that the buffer version calls.
    return Facade().GetItemValue(tagNickName, tagName, index, value);
}

long TolvaX_SetItemValue(const char* tagNickName, const char* tagName, int index, long type,
                         long length, void* data, unsigned int dataSize) {
    // The buffer form goes through SetItemValueWithLock, while the VARIANT form below goes through
    // SetItemValueByRef.
    return Facade().SetItemValueWithLock(tagNickName, tagName, index, type, length, data, dataSize);
}

long TolvaX_SetItemValue2(const char* tagNickName, const char* tagName, int index, long type,
                          long length, VARIANT* value) {
    return Facade().SetItemValueByRef(tagNickName, tagName, index, type, length, value);
}

long TolvaX_GetTagType(const char* tagNickName, const char* tagName) {
    return Facade().GetTagType(tagNickName, tagName);
}

long TolvaX_GetTagDefaultLength(const char* tagNickName, const char* tagName) {
    return Facade().GetTagDefaultLength(tagNickName, tagName);
}

long TolvaX_EncodeMessage(const char* fmtNickName, const char* msgName, const char* tagNickName,
                          long* stream, long* function, long* wbit, VARIANT* body) {
    return Facade().EncodeMessage(fmtNickName, msgName, tagNickName, stream, function, wbit, body);
}

long TolvaX_GetMsgNames(const char* fmtNickName, VARIANT* names) {
    return Facade().GetMsgNames(fmtNickName, names);
}

long TolvaX_GetTagNames(const char* tagNickName, VARIANT* names) {
    return Facade().GetTagNames(tagNickName, names);
}

}  // extern "C"
