#include <tolva/smlparser.h>
#include <tolva/tolvax.h>
#include <tolva/tolvax/collections.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <span>

namespace TolvaX {

namespace {

// Element i of a parse node, most significant byte first, into host order.
void ToHostOrder(const uint8_t* wire, size_t count, unsigned int size, uint8_t* out) {
    for (size_t i = 0; i < count; ++i) {
        for (unsigned int b = 0; b < size; ++b)
            out[i * size + b] = wire[i * size + (size - 1 - b)];
    }
}

// Appends the item of node and, for a list, the items of its members, in
// pre-order. Nesting is bounded by the parser's stack, so recursion is safe.
CMsgFmtItem* BuildItem(CMsgFmt& format, const SecsDataNode& node) {
    format.items.push_back(std::make_unique<CMsgFmtItem>());
    CMsgFmtItem* item = format.items.back().get();
    item->tagName = node.tagName;
    // A range size ([2..5]) is the only form whose minimum and maximum
    // differ; it bounds the length instead of fixing it at the minimum.
    if (node.minLength != node.maxLength) {
        item->lengthMode = kBoundedLength;
        item->lengthSpec = {node.minLength, node.maxLength};
    } else if (node.variable != 0) {
        item->lengthMode = kVariableLength;
        item->lengthSpec = {1, 1};
    } else {
        item->lengthMode = kFixedLength;
        item->lengthSpec = {node.count, node.count};
    }
    item->type = node.type;
    if (node.level >= 1)
        item->level = node.level;

    if (node.type == LIST_TYPE) {
        const int32_t build = item->lengthMode == kFixedLength ? node.count : 1;
        // A list written with a size but no members (<L [3]>) is complete
        // without members: it matches any list of that size.
        if (node.children == nullptr || build <= 0)
            return item;
        for (int32_t i = 0; i < build && i < node.count; ++i) {
            if (node.children[i] == nullptr)
                break;
            CMsgFmtItem* member = BuildItem(format, *node.children[i]);
            member->parent = item;
            item->members.push_back(member);
        }
        return item;
    }
    const unsigned int size = ElementSize(node.type);
    if (node.data != nullptr && node.count > 0 && size > 0 && item->lengthMode == kFixedLength) {
        item->data.resize(static_cast<size_t>(node.count) * size);
        ToHostOrder(node.data, static_cast<size_t>(node.count), size, item->data.data());
    }
    return item;
}

std::atomic<uint64_t> nextTagsSerial{1};

}  // namespace

// ---- CMsgFmtCollection ----

std::string CMsgFmtCollection::KeyText(uint32_t stream, uint32_t function, bool wbit) {
    std::string key = "S" + std::to_string(stream) + "F" + std::to_string(function);
    if (wbit)
        key += " W";
    return key;
}

void CMsgFmtCollection::AddFormat(const MsgScript& script) {
    auto format = std::make_unique<CMsgFmt>();
    format->name = script.name;
    format->stream = script.stream;
    format->function = script.function;
    format->wbit = script.wbit != 0;
    // Load refuses numbers beyond the tables before any format is added.
    streamFlags.set(script.stream);
    functionFlags.set(script.function);
    if (script.body != nullptr)
        BuildItem(*format, *script.body);
    CMsgFmt* added = format.get();
    formats.push_back(std::move(format));
    if (!added->name.empty())
        byName[added->name] = added;
    byKey[Key(added->stream, added->function, added->wbit)].push_back(added);
}

CMsgFmt* CMsgFmtCollection::FindByName(const std::string& name) const {
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : it->second;
}

const std::vector<CMsgFmt*>* CMsgFmtCollection::FindByKey(uint32_t stream, uint32_t function,
                                                          bool wbit) const {
    auto it = byKey.find(Key(stream, function, wbit));
    return it == byKey.end() ? nullptr : &it->second;
}

// ---- CTag, CTagCollection ----

const CItemValue* CTag::ValueAt(long index) const noexcept {
    if (index < 0 || static_cast<size_t>(index) >= values.size())
        return nullptr;
    return values[static_cast<size_t>(index)].get();
}

void CTag::SetValueAt(size_t index, const CItemValue& value) {
    if (values.size() <= index)
        values.resize(index + 1);
    auto& slot = values[index];
    if (slot)
        *slot = value;
    else
        slot = std::make_unique<CItemValue>(value);
    values.resize(index + 1);
}

CTagCollection::CTagCollection(std::string nick)
    : nickName(std::move(nick)), serial(nextTagsSerial.fetch_add(1)) {}

void CTagCollection::AddTags(const MsgScript& script) {
    if (script.body != nullptr)
        AddTags(script.body);
}

void CTagCollection::AddTags(const SecsDataNode* node) {
    if (node->type == LIST_TYPE && node->count > 0 && node->children != nullptr) {
        for (int32_t i = 0; i < node->count; ++i) {
            if (node->children[i] != nullptr)
                AddTags(node->children[i]);
        }
    }
    if (node->tagName[0] == '\0' || byName.count(node->tagName) != 0)
        return;
    auto tag = std::make_unique<CTag>();
    tag->name = node->tagName;
    tag->type = node->type;
    tag->defaultLength = node->count;
    tag->minLength = node->minLength;
    tag->maxLength = node->maxLength;
    byName[tag->name] = tag.get();
    tags.push_back(std::move(tag));
}

CTag* CTagCollection::Find(const std::string& name) const {
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : it->second;
}

// ---- CSMLFileManagement ----

namespace {

// A parse result that frees itself.
class ParsedFile {
  public:
    ParsedFile(const std::string& path, std::string& error) {
        char text[1025] = "";
        rc_ = SMLParser_AllocMsgScriptList(path.c_str(), text, sizeof text, &messages_, &count_,
                                           &entries_, &entryCount_);
        if (rc_ == SML_PARSE_SYNTAX_ERROR)
            error = text;
        else if (rc_ != SML_PARSE_OK)
            error = "Cannot open the file.";
        else
            error.clear();
    }
    ~ParsedFile() {
        if (messages_ != nullptr)
            SMLParser_FreeMsgList(messages_, count_);
        if (entries_ != nullptr)
            SMLParser_FreeScriptList(entries_, entryCount_);
    }
    ParsedFile(const ParsedFile&) = delete;
    ParsedFile& operator=(const ParsedFile&) = delete;

    bool ok() const { return rc_ == SML_PARSE_OK; }
    std::span<MsgScript* const> Messages() const {
        return {messages_, messages_ ? static_cast<size_t>(count_) : 0};
    }

  private:
    int rc_ = 0;
    MsgScript** messages_ = nullptr;
    int count_ = 0;
    ScriptEntry** entries_ = nullptr;
    int entryCount_ = 0;
};

// A message header carries a stream of 7 bits and a function of 8: larger
// numbers could only be matched by nothing and sent as something else.
long CheckNumbers(std::span<MsgScript* const> messages, std::string& error) {
    for (const MsgScript* m : messages) {
        const bool stream = m->stream > kMaxStream;
        if (stream || m->function > kMaxFunction) {
            char text[160];
            std::snprintf(text, sizeof text, "Message \"%s\": %s number %u is above %u.", m->name,
                          stream ? "stream" : "function", stream ? m->stream : m->function,
                          stream ? kMaxStream : kMaxFunction);
            error = text;
            return stream ? StrNumSetValIllegal : FuncNumSetValIllegal;
        }
    }
    return Success;
}

}  // namespace

CSMLFileManagement& CSMLFileManagement::Instance() {
    static CSMLFileManagement registry;
    return registry;
}

CSMLFileManagement::~CSMLFileManagement() = default;

long CSMLFileManagement::CreateMsgFmtCollection(std::string nickName, std::string fileName) {
    if (formats_ && formats_->count(nickName) != 0)
        return ThisNickNameExit;
    ParsedFile file(fileName, lastLoadError_);
    if (!file.ok())
        return ParsingError;
    if (long rc = CheckNumbers(file.Messages(), lastLoadError_); rc != Success)
        return rc;
    auto collection = std::make_unique<CMsgFmtCollection>(nickName);
    for (const MsgScript* m : file.Messages())
        collection->AddFormat(*m);
    if (!formats_)
        formats_ = std::make_unique<decltype(formats_)::element_type>();
    (*formats_)[nickName] = std::move(collection);
    ++formatsCreated_;
    return Success;
}

long CSMLFileManagement::DestroyMsgFmtCollection(std::string nickName) {
    if (!formats_)
        return InternalError;
    if (formats_->erase(nickName) == 0)
        return NoSuchTargetExit;
    return Success;
}

CMsgFmtCollection* CSMLFileManagement::FindMsgFmtCollection(const std::string& nickName) const {
    if (!formats_)
        return nullptr;
    auto it = formats_->find(nickName);
    return it == formats_->end() ? nullptr : it->second.get();
}

long CSMLFileManagement::CreateTagCollection(std::string nickName, std::string fileName) {
    if (tags_ && tags_->count(nickName) != 0)
        return ThisNickNameExit;
    ParsedFile file(fileName, lastLoadError_);
    if (!file.ok())
        return ParsingError;
    auto collection = std::make_unique<CTagCollection>(nickName);
    for (const MsgScript* m : file.Messages())
        collection->AddTags(*m);
    if (!tags_)
        tags_ = std::make_unique<decltype(tags_)::element_type>();
    (*tags_)[nickName] = std::move(collection);
    ++tagsCreated_;
    return Success;
}

long CSMLFileManagement::DestroyTagCollection(std::string nickName) {
    if (!tags_)
        return InternalError;
    if (tags_->erase(nickName) == 0)
        return NoSuchTargetExit;
    return Success;
}

CTagCollection* CSMLFileManagement::FindTagCollection(const std::string& nickName) const {
    if (!tags_)
        return nullptr;
    auto it = tags_->find(nickName);
    return it == tags_->end() ? nullptr : it->second.get();
}

std::string CSMLFileManagement::GetDefaultNickName() const {
    return "SmlFile@" + std::to_string(std::max(formatsCreated_, tagsCreated_));
}

}  // namespace TolvaX
