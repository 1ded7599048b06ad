#include "tolvax/formats/message.h"

#include <tolva/tolvax.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace TolvaX::detail {

CTag* TagOf(const CMsgFmtItem& item, const CTagCollection& tags) {
    // Tags are fixed once a collection is loaded, so the answer holds for
    // the collection's life; serials are never reused.
    if (item.cachedTagsSerial != tags.serial) {
        item.cachedTag = tags.Find(item.tagName);
        item.cachedTagsSerial = tags.serial;
    }
    return item.cachedTag;
}

// ---- Received messages ----

void ReceivedMessage::Decode(const EventData& received) {
    stream = received.Stream;
    function = received.Function;
    wbit = received.WBit != 0;
    malformed = false;
    items.clear();
    if (received.Body == nullptr || received.BodyLength == 0)
        return;
    const uint32_t length = received.BodyLength;
    // Elements in host order never take more bytes than the body.
    if (data.size() < length)
        data.resize(length);

    std::vector<OpenList>& open = open_;
    open.clear();
    // Every item takes two bytes or more, but a reservation stays modest.
    items.reserve(std::min<size_t>(length / 2 + 1, 4096));
    uint32_t pos = 0;
    uint32_t used = 0;
    while (pos < length) {
        unsigned char* item = received.Body + pos;
        const uint32_t header = 1u + (item[0] & 3u);
        if (header > length - pos) {
            malformed = true;
            break;
        }
        const long type = Tolva_GetDataItemType(item);
        const uint32_t field =
            type == LIST_TYPE ? 0u : static_cast<uint32_t>(Tolva_GetDataItemBytes(item));
        if (field > length - pos - header) {
            malformed = true;
            break;
        }
        // The raw read writes the whole length field; it fits in what the
        // body has left.
        unsigned long count = 0;
        Tolva_DataItemIn(item, type, &count, data.data() + used);
        ReceivedItem r;
        r.count = static_cast<uint32_t>(count);
        if (IsItemType(type)) {
            r.type = static_cast<uint32_t>(type);
            if (type != LIST_TYPE) {
                r.offset = used;
                r.bytes = r.count * ElementSize(type);
                used += r.bytes;
            }
        }
        pos += header + field;

        const auto index = static_cast<uint32_t>(items.size());
        items.push_back(r);
        if (!open.empty())
            --open.back().remaining;
        if (r.type == LIST_TYPE && r.count > 0)
            open.push_back({index, r.count});
        else
            items.back().end = index + 1;
        while (!open.empty() && open.back().remaining == 0) {
            items[open.back().index].end = static_cast<uint32_t>(items.size());
            open.pop_back();
        }
    }
    for (const OpenList& list : open)
        items[list.index].end = static_cast<uint32_t>(items.size());
}

void ReceivedMessage::Trim() {
    constexpr size_t kKeep = 1 << 20;
    if (data.capacity() > kKeep)
        std::vector<uint8_t>().swap(data);
    if (items.capacity() * sizeof(ReceivedItem) > kKeep)
        std::vector<ReceivedItem>().swap(items);
    if (open_.capacity() * sizeof(OpenList) > kKeep)
        std::vector<OpenList>().swap(open_);
}

long ReceivedMessage::CompareItem(const CMsgFmtItem& f, uint32_t v) {
    ReceivedItem& r = items[v];
    if (r.type != f.type)
        return ItemTypeNotMatch;
    const auto count = static_cast<int64_t>(r.count);
    switch (f.lengthMode) {
        case kFixedLength:
            if (count != f.lengthSpec[0])
                return ItemLengthNotMatch;
            break;
        case kVariableLength:
            break;
        case kBoundedLength:
            if (count < f.lengthSpec[0] || count > f.lengthSpec[1])
                return ItemLengthNotMatch;
            break;
        default:
            return InternalDataError;
    }
    if (r.count == 0 || !f.HasData()) {
        r.matched = &f;
        return Success;
    }
    if (f.type == LIST_TYPE) {
        if (r.end <= v + 1)
            return SourceDataError;
        const bool fixed = f.lengthMode == kFixedLength;
        uint32_t member = v + 1;
        for (uint32_t i = 0; i < r.count; ++i) {
            // A member the body did not hold is an empty slot: no match.
            if (member >= r.end)
                return ItemDataNotMatch;
            const CMsgFmtItem* fm =
                fixed ? (i < f.members.size() ? f.members[i] : nullptr) : f.members.front();
            if (fm == nullptr || CompareItem(*fm, member) != Success)
                return ItemDataNotMatch;
            member = items[member].end;
        }
    } else {
        if (r.bytes == 0)
            return SourceDataError;
        if (f.lengthMode == kFixedLength &&
            (r.bytes != f.data.size() ||
             std::memcmp(data.data() + r.offset, f.data.data(), r.bytes) != 0))
            return ItemDataNotMatch;
    }
    r.matched = &f;
    return Success;
}

long ReceivedMessage::Match(const CMsgFmt& format) {
    if (stream != format.stream || function != format.function || wbit != format.wbit)
        return Stream_Function_WBit_NotMatch;
    // Names from a format tried before must not stay on items this one
    // does not visit.
    for (ReceivedItem& item : items)
        item.matched = nullptr;
    if (malformed)
        return MsgFmtNotMatch;
    const bool mine = !items.empty();
    const bool theirs = !format.items.empty();
    if (!mine && !theirs)
        return Success;
    if (mine != theirs)
        return ItemTypeNotMatch;
    return CompareItem(*format.items.front(), 0) == Success ? Success : MsgFmtNotMatch;
}

long ReceivedMessage::FindFormat(const CMsgFmtCollection& formats, const CMsgFmt** found) {
    if (stream > kMaxStream || !formats.streamFlags.test(stream))
        return NoSuchStreamNumber;
    if (function > kMaxFunction || !formats.functionFlags.test(function))
        return NoSuchFunctionNumber;
    const std::vector<CMsgFmt*>* candidates = formats.FindByKey(stream, function, wbit);
    if (candidates != nullptr) {
        for (const CMsgFmt* format : *candidates) {
            if (Match(*format) == Success) {
                *found = format;
                return Success;
            }
        }
    }
    return NoSuchMessageFormat;
}

long ReceivedMessage::Store(CTagCollection& tags) const {
    // A file without tags still recognises messages: nothing to store is
    // not a failure.
    if (tags.tags.empty())
        return Success;
    const uint64_t pass = ++tags.passId;
    // Occurrences of a tag in one message run 0, 1, 2, ...: each touched tag
    // ends up holding exactly this message's values.
    std::vector<CTag*>& touched = touched_;
    touched.clear();
    for (const ReceivedItem& item : items) {
        if (item.matched == nullptr || item.matched->tagName.empty())
            continue;
        CTag* tag = TagOf(*item.matched, tags);
        if (tag == nullptr)
            continue;
        if (tag->passId != pass) {
            tag->passId = pass;
            tag->passCount = 0;
            touched.push_back(tag);
        }
        const size_t index = tag->passCount++;
        if (tag->values.size() <= index)
            tag->values.resize(index + 1);
        auto& slot = tag->values[index];
        if (!slot)
            slot = std::make_unique<CItemValue>();
        slot->Assign(tag->name, item.type, item.count,
                     {data.data() + item.offset, item.type == LIST_TYPE ? 0u : item.bytes});
    }
    for (CTag* tag : touched)
        tag->values.resize(tag->passCount);
    return Success;
}

// ---- Outgoing messages ----

bool OutgoingMessage::Build(const CMsgFmt& format, CTagCollection& tags) {
    items_.clear();
    items_.reserve(format.items.size());
    if (format.items.empty())
        return true;
    return BuildItem(*format.items.front(), tags, ++tags.passId);
}

bool OutgoingMessage::Append(uint32_t type, long count, const uint8_t* data, size_t bytes) {
    // Three length bytes carry at most 16,777,215 members or data bytes.
    constexpr long kMaxLength = 0xFFFFFF;
    if (count < 0 || count > kMaxLength)
        return false;
    if (type != LIST_TYPE && bytes != static_cast<size_t>(count) * ElementSize(type))
        return false;
    if (type != LIST_TYPE && bytes > static_cast<size_t>(kMaxLength))
        return false;
    items_.push_back({type, static_cast<uint32_t>(count), data, bytes});
    return true;
}

bool OutgoingMessage::BuildItem(const CMsgFmtItem& f, CTagCollection& tags, uint64_t pass) {
    const bool list = f.type == LIST_TYPE;
    const bool fixed = f.lengthMode == kFixedLength;
    const long specCount = f.lengthSpec[0];
    // A fixed item of length 0 is filled by nothing (<A "">, <L [0]>).
    const bool filled = f.HasData() || (fixed && specCount == 0);

    uint32_t type = f.type;
    long count = specCount;
    const uint8_t* data = f.data.data();
    size_t bytes = f.data.size();
    if (f.tagName.empty()) {
        if (!list && !filled)
            return false;
    } else {
        CTag* tag = TagOf(f, tags);
        if (tag == nullptr)
            return false;
        if (tag->passId != pass) {
            tag->passId = pass;
            tag->passCount = 0;
        }
        const CItemValue* value = tag->ValueAt(tag->passCount++);
        if (value != nullptr) {
            type = static_cast<uint32_t>(value->Type());
            count = value->Count();
            data = value->Data().data();
            bytes = value->Data().size();
        } else if (!filled) {
            return false;
        }
        // A list header must be followed by the members it announces, and
        // only a list has members: anything else would be a broken body.
        if ((type == LIST_TYPE) != list)
            return false;
        if (list && fixed && count != specCount)
            return false;
    }
    if (!Append(type, count, data, bytes))
        return false;
    if (!list || count == 0)
        return true;
    if (f.members.empty())
        return false;
    if (fixed) {
        for (const CMsgFmtItem* member : f.members) {
            if (!BuildItem(*member, tags, pass))
                return false;
        }
    } else {
        for (long i = 0; i < count; ++i) {
            if (!BuildItem(*f.members.front(), tags, pass))
                return false;
        }
    }
    return true;
}

size_t OutgoingMessage::EncodedSize() const {
    size_t size = 0;
    for (const OutgoingItem& item : items_) {
        const size_t length = item.type == LIST_TYPE ? item.count : item.bytes;
        size += 1 + (length <= 0xFF ? 1 : length <= 0xFFFF ? 2 : 3);
        if (item.type != LIST_TYPE)
            size += item.bytes;
    }
    return size;
}

bool OutgoingMessage::EncodeInto(uint8_t* out, size_t size) const {
    size_t at = 0;
    for (const OutgoingItem& item : items_) {
        const long written =
            Tolva_DataItemOut(out + at, item.count, item.type, const_cast<uint8_t*>(item.data));
        if (written <= 0)
            return false;
        at += static_cast<size_t>(written);
    }
    return at == size;
}

bool OutgoingMessage::Encode(std::vector<uint8_t>& body) const {
    body.resize(EncodedSize());
    return EncodeInto(body.data(), body.size());
}

long BuildMessage(const char* fmtNickName, const char* msgName, const char* tagNickName,
                  CMsgFmtCollection** formatsOut, const CMsgFmt** formatOut,
                  OutgoingMessage& message) {
    CSMLFileManagement& registry = CSMLFileManagement::Instance();
    CMsgFmtCollection* formats = registry.FindMsgFmtCollection(fmtNickName ? fmtNickName : "");
    if (formats == nullptr)
        return NoSuchHandleIDforFmts;
    CTagCollection* tags = registry.FindTagCollection(tagNickName ? tagNickName : "");
    if (tags == nullptr)
        return NoSuchHandleIDforTags;
    const CMsgFmt* format = formats->FindByName(msgName ? msgName : "");
    if (format == nullptr)
        return NoSuchMessageID;
    if (!message.Build(*format, *tags))
        return NoSupplySendMessageFunction;
    *formatsOut = formats;
    *formatOut = format;
    return Success;
}

}  // namespace TolvaX::detail
