// SML files as collections: message formats with their item trees, and tags
// with their values, registered under nick names in CSMLFileManagement.
//
// Locking: nothing here has a lock of its own. Every field below is guarded
// by the lock of CTolvaX, whose operations are the only users; code that
// calls CSMLFileManagement directly holds no other lock and runs on one
// thread at a time.
#pragma once

#include <tolva/export.h>
#include <tolva/tolvax/item_value.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct MsgScript;
struct SecsDataNode;

namespace TolvaX {

// Length modes of a format item.
enum : uint32_t { kFixedLength = 1, kVariableLength = 2, kBoundedLength = 3 };

class CTag;

// One item of a message format.
class TOLVA_EXPORT CMsgFmtItem {
  public:
    std::string tagName;  // empty without a tag binding
    uint32_t lengthMode = kFixedLength;
    // Fixed: {length, length}; variable: {1, 1}; bounded: {minimum, maximum}.
    std::array<int32_t, 2> lengthSpec{0, 0};
    uint32_t type = 0;  // item-type code
    // A fixed item written with values: its elements in host order.
    std::vector<uint8_t> data;
    // A list's members (items of the same format): the fixed length of them,
    // or the one template member of a variable list.
    std::vector<CMsgFmtItem*> members;
    int32_t level = 1;
    CMsgFmtItem* parent = nullptr;

    // Literal elements, or members for a list.
    bool HasData() const noexcept { return type == LIST_TYPE ? !members.empty() : !data.empty(); }

    // The tag this item names in the tag collection of the given serial
    // (a lookup cache, valid while that collection lives).
    mutable uint64_t cachedTagsSerial = 0;
    mutable CTag* cachedTag = nullptr;
};

// One message format.
class TOLVA_EXPORT CMsgFmt {
  public:
    std::string name;
    uint32_t stream = 0;
    uint32_t function = 0;
    bool wbit = false;
    // Pre-order: each list is followed by the items of its members. The first
    // item is the body's root.
    std::vector<std::unique_ptr<CMsgFmtItem>> items;
};

// The largest stream and function numbers a message header carries (7 and
// 8 bits); a file with larger ones is refused.
inline constexpr uint32_t kMaxStream = 127;
inline constexpr uint32_t kMaxFunction = 255;

class TOLVA_EXPORT CMsgFmtCollection {
  public:
    explicit CMsgFmtCollection(std::string nick) : nickName(std::move(nick)) {}

    // Adds a format made from a parsed message definition.
    void AddFormat(const MsgScript& script);
    // The format of that name (the last one in the file), or null.
    CMsgFmt* FindByName(const std::string& name) const;
    // The formats with that stream, function and W-bit, in file order, or null.
    const std::vector<CMsgFmt*>* FindByKey(uint32_t stream, uint32_t function, bool wbit) const;

    // The key text of a format: "S%dF%d", and " W" with the W-bit; and the
    // number that stands for it in byKey.
    static std::string KeyText(uint32_t stream, uint32_t function, bool wbit);
    static uint64_t Key(uint32_t stream, uint32_t function, bool wbit) {
        return (uint64_t{stream} << 33) | (uint64_t{function} << 1) | (wbit ? 1u : 0u);
    }

    std::string nickName;
    // Set for every stream / function that some format uses.
    std::bitset<kMaxStream + 1> streamFlags;
    std::bitset<kMaxFunction + 1> functionFlags;
    std::vector<std::unique_ptr<CMsgFmt>> formats;  // file order, duplicates included
    std::unordered_map<std::string, CMsgFmt*> byName;
    std::unordered_map<uint64_t, std::vector<CMsgFmt*>> byKey;  // by Key()
    // The system bytes of the last message sent under each name.
    std::map<std::string, uint32_t> sentSystemBytes;
};

// One tag: its definition and its values by occurrence.
class TOLVA_EXPORT CTag {
  public:
    std::string name;
    uint32_t type = 0;
    int32_t defaultLength = 0;
    int32_t minLength = 0;
    int32_t maxLength = 0;
    // Index = occurrence in a message; a slot may be empty.
    std::vector<std::unique_ptr<CItemValue>> values;

    // The value at index, or null.
    const CItemValue* ValueAt(long index) const noexcept;
    // Places value at index; the list ends with it (higher slots are dropped).
    void SetValueAt(size_t index, const CItemValue& value);

    // Occurrence counting of one storage or build (see CTagCollection).
    uint64_t passId = 0;
    uint32_t passCount = 0;
};

class TOLVA_EXPORT CTagCollection {
  public:
    explicit CTagCollection(std::string nick);

    // Adds the tags bound in a parsed message definition.
    void AddTags(const MsgScript& script);
    CTag* Find(const std::string& name) const;

    std::string nickName;
    std::unordered_map<std::string, CTag*> byName;
    std::vector<std::unique_ptr<CTag>> tags;  // definition order
    // Unique per collection ever made in the process (for CMsgFmtItem's cache).
    const uint64_t serial;
    // Number of the last storage or build; a tag whose passId differs has
    // not been counted in it yet. Replaces a map of occurrence counters.
    uint64_t passId = 0;

  private:
    void AddTags(const SecsDataNode* node);
};

// The registry of loaded collections (one per process).
class TOLVA_EXPORT CSMLFileManagement {
  public:
    static CSMLFileManagement& Instance();
    ~CSMLFileManagement();
    CSMLFileManagement(const CSMLFileManagement&) = delete;
    CSMLFileManagement& operator=(const CSMLFileManagement&) = delete;

    // 0; 61 nick name taken; 59 file not opened or syntax error; 49 a stream
    // above 127, 50 a function above 255 (formats only).
    long CreateMsgFmtCollection(std::string nickName, std::string fileName);
    // 0; 5 no collection of that kind ever registered; 60 nick name unknown.
    long DestroyMsgFmtCollection(std::string nickName);
    CMsgFmtCollection* FindMsgFmtCollection(const std::string& nickName) const;

    long CreateTagCollection(std::string nickName, std::string fileName);
    long DestroyTagCollection(std::string nickName);
    CTagCollection* FindTagCollection(const std::string& nickName) const;

    // "SmlFile@%d" with the larger count of collections of one kind ever made.
    std::string GetDefaultNickName() const;

    // The parser's text for the last load that failed ("Line #7: Syntax
    // Error."), or why it failed otherwise; empty after a load that worked.
    const std::string& LastLoadError() const noexcept { return lastLoadError_; }

  private:
    CSMLFileManagement() = default;

    std::unique_ptr<std::unordered_map<std::string, std::unique_ptr<CMsgFmtCollection>>> formats_;
    std::unique_ptr<std::unordered_map<std::string, std::unique_ptr<CTagCollection>>> tags_;
    size_t formatsCreated_ = 0;  // lengths of the creation lists
    size_t tagsCreated_ = 0;
    std::string lastLoadError_;
};

}  // namespace TolvaX
