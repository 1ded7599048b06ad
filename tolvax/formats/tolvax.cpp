#include <tolva/platform/variant.h>
#include <tolva/tolvax/collections.h>
#include <tolva/tolvax/tolvax.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "tolvax/formats/message.h"
#include "tolvax/formats/variant_values.h"

namespace TolvaX {

using Tolva::Platform::Variant;

namespace {

CSMLFileManagement& Registry() {
    return CSMLFileManagement::Instance();
}

std::string Text(const char* s) {
    return s != nullptr ? std::string(s) : std::string();
}

// Runs an operation; nothing it raises leaves the layer.
template <typename Operation>
long Run(Operation&& operation) noexcept {
    try {
        return operation();
    } catch (...) {
        return InternalError;
    }
}

// Hands a value to the caller's VARIANT, releasing what it held.
long Deliver(Variant&& value, VARIANT* out) {
    if (out == nullptr || FAILED(TolvaPlatform_VariantClear(out)))
        return VariantCopyError;
    *out = value.Detach();
    return Success;
}

// An array of strings (VT_ARRAY|VT_VARIANT of VT_BSTR).
template <typename Range, typename NameOf>
Variant NameArray(const Range& range, NameOf nameOf) {
    Variant names = Variant::Vector(VT_VARIANT, static_cast<uint32_t>(range.size()));
    auto* elements = static_cast<VARIANT*>(names.parray->pvData);
    for (size_t i = 0; i < range.size(); ++i) {
        Variant name = Variant::CodePageString(nameOf(*range[i]));
        elements[i] = name.Detach();
    }
    return names;
}

void CopyName(const std::string& name, char* out) {
    if (out == nullptr)
        return;
    const size_t n = std::min(name.size(), size_t{TOLVAX_NAME_SIZE - 1});
    std::memcpy(out, name.data(), n);
    out[n] = '\0';
}

// 9 or 10 before the body is even taken apart.
long CheckNumbers(const CMsgFmtCollection& formats, const EventData& received) {
    if (received.Stream > kMaxStream || !formats.streamFlags.test(received.Stream))
        return NoSuchStreamNumber;
    if (received.Function > kMaxFunction || !formats.functionFlags.test(received.Function))
        return NoSuchFunctionNumber;
    return Success;
}

// The value at index of a tag: 62 no tag (or no tags), 63 no value.
long FindValue(const CTagCollection& tags, const char* tagName, int index,
               const CItemValue** value) {
    if (tags.tags.empty())
        return TheItemNotExit;
    const CTag* tag = tags.Find(Text(tagName));
    if (tag == nullptr)
        return ThisTagNotExit;
    *value = tag->ValueAt(index);
    return *value != nullptr ? Success : TheItemNotExit;
}

// The facade's received message for one operation, trimmed afterwards.
struct Scratch {
    explicit Scratch(detail::ReceivedMessage& m) : message(m) {}
    ~Scratch() { message.Trim(); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    detail::ReceivedMessage& message;
};

}  // namespace

CTolvaX& CTolvaX::Instance() {
    static CTolvaX facade;
    return facade;
}

// The registry is made first so that it outlives the facade.
CTolvaX::CTolvaX() : received_(std::make_unique<detail::ReceivedMessage>()) {
    CSMLFileManagement::Instance();
}

CTolvaX::~CTolvaX() = default;

// ---- Collections ----

long CTolvaX::NewMsgFmtClt(const char* nickName, const char* fileName) {
    std::lock_guard guard(lock_);
    return Run([&] { return Registry().CreateMsgFmtCollection(Text(nickName), Text(fileName)); });
}

long CTolvaX::NewTagClt(const char* nickName, const char* fileName) {
    std::lock_guard guard(lock_);
    return Run([&] { return Registry().CreateTagCollection(Text(nickName), Text(fileName)); });
}

long CTolvaX::DeleteFmtClt(const char* nickName) {
    std::lock_guard guard(lock_);
    return Run([&] { return Registry().DestroyMsgFmtCollection(Text(nickName)); });
}

long CTolvaX::DeleteTagClt(const char* nickName) {
    std::lock_guard guard(lock_);
    return Run([&] { return Registry().DestroyTagCollection(Text(nickName)); });
}

long CTolvaX::NewMsgFmtCltAndTagClt(std::string& nickName, std::string fileName) {
    std::lock_guard guard(lock_);
    return Run([&] {
        CSMLFileManagement& registry = Registry();
        nickName = registry.GetDefaultNickName();
        if (long rc = registry.CreateMsgFmtCollection(nickName, fileName); rc != Success)
            return rc;
        if (long rc = registry.CreateTagCollection(nickName, fileName); rc != Success) {
            registry.DestroyMsgFmtCollection(nickName);
            return rc;
        }
        return static_cast<long>(Success);
    });
}

long CTolvaX::GetMsgNames(const char* nickName, VARIANT* names) {
    std::lock_guard guard(lock_);
    return Run([&] {
        const CMsgFmtCollection* formats = Registry().FindMsgFmtCollection(Text(nickName));
        if (formats == nullptr)
            return static_cast<long>(NoSuchHandleIDforFmts);
        if (formats->formats.empty())
            return static_cast<long>(SourceDataError);
        return Deliver(NameArray(formats->formats, [](const CMsgFmt& f) { return f.name; }), names);
    });
}

long CTolvaX::GetTagNames(const char* nickName, VARIANT* names) {
    std::lock_guard guard(lock_);
    return Run([&] {
        const CTagCollection* tags = Registry().FindTagCollection(Text(nickName));
        if (tags == nullptr)
            return static_cast<long>(NoSuchHandleIDforTags);
        if (tags->tags.empty())
            return static_cast<long>(ThereIsNoTagName);
        return Deliver(NameArray(tags->tags, [](const CTag& t) { return t.name; }), names);
    });
}

std::string CTolvaX::GetLastLoadError() {
    std::lock_guard guard(lock_);
    try {
        return Registry().LastLoadError();
    } catch (...) {
        return std::string();
    }
}

// ---- Received messages ----

long CTolvaX::CompareMsgFmts(const char* fmtNickName, EventData* received, char* matchedName) {
    std::lock_guard guard(lock_);
    return Run([&] {
        if (received == nullptr)
            return static_cast<long>(EventDataArgumentError);
        const CMsgFmtCollection* formats = Registry().FindMsgFmtCollection(Text(fmtNickName));
        if (formats == nullptr)
            return static_cast<long>(NoSuchHandleIDforFmts);
        if (long rc = CheckNumbers(*formats, *received); rc != Success)
            return rc;
        Scratch scratch(*received_);
        detail::ReceivedMessage& message = scratch.message;
        message.Decode(*received);
        const CMsgFmt* found = nullptr;
        const long rc = message.FindFormat(*formats, &found);
        if (rc == NoSuchMessageFormat)
            CopyName(std::string(), matchedName);
        else if (rc == Success)
            CopyName(found->name, matchedName);
        return rc;
    });
}

long CTolvaX::StorageTagItems(const char* tagNickName, EventData* received, const char* fmtNickName,
                              const char* msgName) {
    std::lock_guard guard(lock_);
    return Run([&] {
        if (received == nullptr)
            return static_cast<long>(EventDataArgumentError);
        const CMsgFmtCollection* formats = Registry().FindMsgFmtCollection(Text(fmtNickName));
        if (formats == nullptr)
            return static_cast<long>(NoSuchHandleIDforFmts);
        CTagCollection* tags = Registry().FindTagCollection(Text(tagNickName));
        if (tags == nullptr)
            return static_cast<long>(NoSuchHandleIDforTags);
        if (long rc = CheckNumbers(*formats, *received); rc != Success)
            return rc;
        const CMsgFmt* format = formats->FindByName(Text(msgName));
        if (format == nullptr)
            return static_cast<long>(NoSuchMessageFormat);
        Scratch scratch(*received_);
        detail::ReceivedMessage& message = scratch.message;
        message.Decode(*received);
        if (long rc = message.Match(*format); rc != Success)
            return rc;
        return message.Store(*tags);
    });
}

long CTolvaX::CompareFormatAndStorageItems(const char* fmtNickName, const char* tagNickName,
                                           EventData* received, std::string& matchedName) {
    std::lock_guard guard(lock_);
    return Run([&] {
        if (received == nullptr)
            return static_cast<long>(EventDataArgumentError);
        const CMsgFmtCollection* formats = Registry().FindMsgFmtCollection(Text(fmtNickName));
        if (formats == nullptr) {
            matchedName.clear();
            return static_cast<long>(NoSuchHandleIDforFmts);
        }
        long rc = CheckNumbers(*formats, *received);
        Scratch scratch(*received_);
        detail::ReceivedMessage& message = scratch.message;
        const CMsgFmt* found = nullptr;
        if (rc == Success) {
            message.Decode(*received);
            rc = message.FindFormat(*formats, &found);
        }
        CTagCollection* tags = nullptr;
        if (rc == Success) {
            tags = Registry().FindTagCollection(Text(tagNickName));
            if (tags == nullptr)
                rc = NoSuchHandleIDforTags;
        }
        if (rc != Success) {
            matchedName.clear();
            return rc;
        }
        matchedName = found->name;
        return message.Store(*tags);
    });
}

// ---- Messages built from formats and tags ----

long CTolvaX::EncodeMessage(const char* fmtNickName, const char* msgName, const char* tagNickName,
                            long* stream, long* function, long* wbit, VARIANT* body) {
    std::lock_guard guard(lock_);
    return Run([&] {
        CMsgFmtCollection* formats = nullptr;
        const CMsgFmt* format = nullptr;
        detail::OutgoingMessage message;
        if (long rc =
                detail::BuildMessage(fmtNickName, msgName, tagNickName, &formats, &format, message);
            rc != Success)
            return rc;
        const size_t size = message.EncodedSize();
        Variant bytes = Variant::Vector(VT_UI1, static_cast<uint32_t>(size));
        if (size > 0 && !message.EncodeInto(static_cast<uint8_t*>(bytes.parray->pvData), size))
            return static_cast<long>(NoSupplySendMessageFunction);
        if (stream != nullptr)
            *stream = static_cast<long>(format->stream);
        if (function != nullptr)
            *function = static_cast<long>(format->function);
        if (wbit != nullptr)
            *wbit = format->wbit ? 1 : 0;
        return Deliver(std::move(bytes), body);
    });
}

long CTolvaX::GetSystemBytes(const char* fmtNickName, const char* msgName,
                             unsigned long* systemBytes) {
    std::lock_guard guard(lock_);
    return Run([&] {
        const CMsgFmtCollection* formats = Registry().FindMsgFmtCollection(Text(fmtNickName));
        if (formats == nullptr)
            return static_cast<long>(NoSuchHandleIDforFmts);
        auto it = formats->sentSystemBytes.find(Text(msgName));
        if (it == formats->sentSystemBytes.end())
            return static_cast<long>(NoSuchMsgName);
        if (systemBytes != nullptr)
            *systemBytes = it->second;
        return static_cast<long>(Success);
    });
}

// ---- Tag values ----

long CTolvaX::GetItemInfo(const char* tagNickName, const char* tagName, int index, long* type,
                          long* length, unsigned int* byteSize) {
    std::lock_guard guard(lock_);
    return Run([&] {
        const CTagCollection* tags = Registry().FindTagCollection(Text(tagNickName));
        if (tags == nullptr)
            return static_cast<long>(NoSuchHandleIDforTags);
        const CItemValue* value = nullptr;
        if (long rc = FindValue(*tags, tagName, index, &value); rc != Success)
            return rc;
        if (type != nullptr)
            *type = static_cast<long>(value->Type());
        if (length != nullptr)
            *length = value->Count();
        if (value->Type() != LIST_TYPE && byteSize == nullptr)
            return static_cast<long>(MemSizeArgumentError);
        if (byteSize != nullptr)
            *byteSize = static_cast<unsigned int>(std::min<size_t>(value->ByteSize(), UINT_MAX));
        return static_cast<long>(Success);
    });
}

long CTolvaX::GetItemValue(const char* tagNickName, const char* tagName, int index, void* buffer,
                           unsigned int bufferSize) {
    std::lock_guard guard(lock_);
    return Run([&] {
        const CTagCollection* tags = Registry().FindTagCollection(Text(tagNickName));
        if (tags == nullptr)
            return static_cast<long>(NoSuchHandleIDforTags);
        const CItemValue* value = nullptr;
        if (FindValue(*tags, tagName, index, &value) != Success)
            return static_cast<long>(NoSuchTagName);
        // A list holds no elements; its count comes from GetItemInfo.
        if (value->Type() == LIST_TYPE)
            return static_cast<long>(Success);
        const size_t bytes = value->ByteSize();
        if (bytes > bufferSize || (bytes > 0 && buffer == nullptr))
            return static_cast<long>(MemSizeArgumentError);
        if (bytes > 0)
            std::memcpy(buffer, value->Data().data(), std::min(bytes, value->Data().size()));
        return static_cast<long>(Success);
    });
}

long CTolvaX::GetItemValue(const char* tagNickName, const char* tagName, int index,
                           VARIANT* value) {
    std::lock_guard guard(lock_);
    return Run([&] {
        const CTagCollection* tags = Registry().FindTagCollection(Text(tagNickName));
        if (tags == nullptr)
            return static_cast<long>(NoSuchHandleIDforTags);
        const CItemValue* found = nullptr;
        if (FindValue(*tags, tagName, index, &found) != Success)
            return static_cast<long>(NoSuchTagName);
        return Deliver(detail::ToVariant(*found), value);
    });
}

long CTolvaX::SetItemValue(const char* tagNickName, const char* tagName, int index, long type,
                           long length, const void* data, unsigned int dataSize) {
    CTagCollection* tags = Registry().FindTagCollection(Text(tagNickName));
    if (tags == nullptr)
        return NoSuchHandleIDforTags;
    CItemValue value(Text(tagName));
    if (type < 0)
        return TypeSettingValueIllegal;
    if (long rc = value.SetType(static_cast<unsigned long>(type)); rc != Success)
        return rc;
    if (long rc = value.SetCount(length); rc != Success)
        return rc;
    if (type != LIST_TYPE) {
        if (static_cast<unsigned long long>(length) * ElementSize(type) > dataSize)
            return MemSizeArgumentError;
        if (long rc = value.SetData(data, dataSize); rc != Success)
            return rc;
    }
    CTag* tag = tags->Find(value.Name());
    if (tag == nullptr)
        return ThisTagNotExit;
    if (index < 0)
        return TheItemNotExit;
    tag->SetValueAt(static_cast<size_t>(index), value);
    return Success;
}

long CTolvaX::SetItemValueWithLock(const char* tagNickName, const char* tagName, int index,
                                   long type, long length, void* data, unsigned int dataSize) {
    std::lock_guard guard(lock_);
    return Run(
        [&] { return SetItemValue(tagNickName, tagName, index, type, length, data, dataSize); });
}

long CTolvaX::SetItemValueByVal(const char* tagNickName, const char* tagName, int index, long type,
                                long length, const VARIANT& value) {
    std::lock_guard guard(lock_);
    return Run([&] {
        detail::FromVariantResult converted = detail::FromVariant(type, length, value);
        if (converted.rc != Success)
            return converted.rc;
        if (converted.hasData)
            return SetItemValue(tagNickName, tagName, index, type, length, converted.bytes.data(),
                                static_cast<unsigned int>(converted.bytes.size()));
        // No data for the length asked: refused as missing data, not as too little.
        const unsigned long long claimed =
            length > 0 ? static_cast<unsigned long long>(length) * ElementSize(type) : 0;
        return SetItemValue(
            tagNickName, tagName, index, type, length, nullptr,
            static_cast<unsigned int>(std::min<unsigned long long>(claimed, UINT_MAX)));
    });
}

long CTolvaX::SetItemValueByRef(const char* tagNickName, const char* tagName, int index, long type,
                                long length, VARIANT* value) {
    std::lock_guard guard(lock_);
    if (value == nullptr)
        return UnsupporttedVariantType;
    return SetItemValueByVal(tagNickName, tagName, index, type, length, *value);
}

namespace {

// A field of a tag's definition: 8 or 62 when the tag cannot be found.
template <typename Field>
long TagDefinition(const char* tagNickName, const char* tagName, Field field) {
    const CTagCollection* tags = Registry().FindTagCollection(Text(tagNickName));
    if (tags == nullptr)
        return NoSuchHandleIDforTags;
    const CTag* tag = tags->Find(Text(tagName));
    return tag != nullptr ? field(*tag) : static_cast<long>(ThisTagNotExit);
}

}  // namespace

long CTolvaX::GetTagType(const char* tagNickName, const char* tagName) {
    std::lock_guard guard(lock_);
    return Run([&] {
        return TagDefinition(tagNickName, tagName,
                             [](const CTag& tag) { return static_cast<long>(tag.type); });
    });
}

long CTolvaX::GetTagDefaultLength(const char* tagNickName, const char* tagName) {
    std::lock_guard guard(lock_);
    return Run([&] {
        return TagDefinition(tagNickName, tagName,
                             [](const CTag& tag) { return static_cast<long>(tag.defaultLength); });
    });
}

}  // namespace TolvaX
