/*
 * Holds SECS-II items as typed element vectors and rebuilds them from, or writes them to, the flat
 * encoded form. CItem stores elements under a cap set by SetMaxLength, and Room is what is left of
 * it; the constructor, Add, AddArray and ReadItem all stop there. CListItem owns its members
 * through raw pointers, and deletes and encodes them without recursion.
 * CDecoder::UnscrambleRawData walks a body item by item. It creates each item with MakeItem and
 * hangs it under the innermost list in the set's openLists_ that still lacks members, or on items_
 * at top level; CItemSet::Encode writes each top-level item to a CEncoder in order.
 */
#include <tolva/secs2/items.h>

#include "core/secs2/byte_order.h"
#include "core/secs2/item_header.h"
#include "core/secs2/raw_items.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace SECSII {

tag_Item::~tag_Item() = default;

// CItem

template <typename Element, tag_ItemType Format>
CItem<Element, Format>::CItem() = default;

template <typename Element, tag_ItemType Format>
CItem<Element, Format>::CItem(const Element* elements, unsigned int count) {
    if (elements == nullptr)
        return;
    // Copies at most Room() elements; the rest of count is dropped without error.
    const size_t n = std::min<size_t>(count, Room());
    elements_.reserve(n);
    for (size_t i = 0; i < n; ++i)
        elements_.push_back(static_cast<Stored>(elements[i]));
}

template <typename Element, tag_ItemType Format>
CItem<Element, Format>::~CItem() = default;

template <typename Element, tag_ItemType Format>
size_t CItem<Element, Format>::Room() const {
    // A cap of 0 or less means no room at all, and so does an element count at or past the cap, so
    // the subtraction below never wraps.
    if (maxLength_ <= 0 || elements_.size() >= static_cast<size_t>(maxLength_))
        return 0;
    return static_cast<size_t>(maxLength_) - elements_.size();
}

template <typename Element, tag_ItemType Format>
void CItem<Element, Format>::Add(const void* value) {
    if (value == nullptr || Room() == 0)
        return;
    Stored element;
    // Reads exactly one element's bytes from value, in host layout.
    std::memcpy(&element, value, sizeof element);
    if constexpr (kBoolean)
        element = element != 0;
    elements_.push_back(element);
}

template <typename Element, tag_ItemType Format>
void CItem<Element, Format>::AddArray(const unsigned char* bytes, unsigned int count) {
    if (bytes == nullptr)
        return;
    // count is in bytes and only whole elements are taken: 7 bytes of a 2-byte element give 3
    // elements, and the last byte is ignored.
    const size_t n = std::min<size_t>(count / sizeof(Stored), Room());
    if (n == 0)
        return;
    const size_t at = elements_.size();
    elements_.resize(at + n);
    // Bytes are copied as they stand, with no byte-order turn, unlike ReadItem.
    std::memcpy(elements_.data() + at, bytes, n * sizeof(Stored));
    if constexpr (kBoolean) {
        for (size_t i = at; i < elements_.size(); ++i)
            elements_[i] = elements_[i] != 0;
    }
}

template <typename Element, tag_ItemType Format>
int32_t CItem<Element, Format>::SetMaxLength(int32_t maxLength) {
    // Lowering the cap below the current element count removes nothing; Room is then 0.
    maxLength_ = maxLength;
    return maxLength_;
}

template <typename Element, tag_ItemType Format>
void CItem<Element, Format>::ReadItem(const unsigned char* item) {
    if (item == nullptr)
        return;
    // The header sets the cap before any data is taken, so Room limits what follows.
    SetMaxLength(static_cast<int32_t>(CDecoder::ItemLength(item)));
    // A list header's length counts members: it has no data of its own.
    if constexpr (Format == ITEM_L)
        return;
    const unsigned int size = CDecoder::DataSize(item);
    const unsigned char* data = item + Raw::HeaderSize(item);
    if constexpr (kBoolean) {
        AddArray(data, size);
    } else if constexpr (sizeof(Stored) == 1) {
        // One-byte elements need no byte-order turn and are inserted directly, capped by Room.
        const size_t n = std::min<size_t>(size, Room());
        const auto* first = reinterpret_cast<const Stored*>(data);
        elements_.insert(elements_.end(), first, first + n);
    } else {
        // Straight into the elements, each turned to host order on the way.
        const size_t n = std::min<size_t>(size / sizeof(Stored), Room());
        const size_t at = elements_.size();
        elements_.resize(at + n);
        detail::CopyElements(reinterpret_cast<unsigned char*>(elements_.data() + at), data,
                             n * sizeof(Stored), sizeof(Stored));
    }
}

template <typename Element, tag_ItemType Format>
unsigned char* CItem<Element, Format>::Data() {
    // data_ is rebuilt on every call and may reallocate, so a pointer returned earlier must not be
    // kept.
    data_.resize(DataSize());
    if (data_.empty())
        return nullptr;
    std::memcpy(data_.data(), elements_.data(), data_.size());
    return data_.data();
}

template <typename Element, tag_ItemType Format>
long CItem<Element, Format>::Encode(CEncoder& encoder) {
    // The elements are laid out as Data() would copy them.
    const auto* bytes = reinterpret_cast<const unsigned char*>(elements_.data());
    // AddItem checks that elementSize * ItemLength() bytes fit within DataSize(); a nonzero code
    // it returns is passed back unchanged.
    return encoder.AddItem(Format, ItemLength(), elements_.empty() ? nullptr : bytes, DataSize());
}

// Explicit instantiations: the members above are defined only in this file, so each format
// MakeItem creates needs a line here.
template class CItem<tag_Item*, ITEM_L>;
template class CItem<unsigned char, ITEM_B>;
template class CItem<bool, ITEM_BOOLEAN>;
template class CItem<char, ITEM_A>;
template class CItem<char, ITEM_J>;
template class CItem<uint16_t, ITEM_W>;
template class CItem<int64_t, ITEM_I8>;
template class CItem<int8_t, ITEM_I1>;
template class CItem<int16_t, ITEM_I2>;
template class CItem<int32_t, ITEM_I4>;
template class CItem<double, ITEM_F8>;
template class CItem<float, ITEM_F4>;
template class CItem<uint64_t, ITEM_U8>;
template class CItem<uint8_t, ITEM_U1>;
template class CItem<uint16_t, ITEM_U2>;
template class CItem<uint32_t, ITEM_U4>;

// CListItem

CListItem::~CListItem() {
    // Members of members are collected here and destroyed flat, so a tree of
    // any depth costs no stack.
    std::vector<tag_Item*> pending = std::move(elements_);
    elements_.clear();
    while (!pending.empty()) {
        tag_Item* item = pending.back();
        pending.pop_back();
        // Taking a list's members and clearing them before the delete hides them from that list's
        // own destructor, so each item is deleted once and the call stack does not grow with
        // depth.
        if (auto* list = dynamic_cast<CListItem*>(item)) {
            pending.insert(pending.end(), list->elements_.begin(), list->elements_.end());
            list->elements_.clear();
        }
        delete item;
    }
}

void CListItem::Add(const void* value) {
    // value points at a tag_Item* whose bytes are read; from then on the list owns a non-null
    // member and deletes it.
    AddArray(static_cast<const unsigned char*>(value), sizeof(tag_Item*));
}

void CListItem::AddArray(const unsigned char* bytes, unsigned int count) {
    if (bytes == nullptr)
        return;
    // count is in bytes; whole pointers are read while room lasts, and null ones are skipped
    // without using room.
    for (size_t at = 0; at + sizeof(tag_Item*) <= count && Room() > 0; at += sizeof(tag_Item*)) {
        tag_Item* member;
        std::memcpy(&member, bytes + at, sizeof member);
        if (member != nullptr)
            elements_.push_back(member);
    }
}

void CListItem::ReadItem(const unsigned char* item) {
    // Only the member count is taken as the cap; the members are separate items that
    // UnscrambleRawData appends later.
    if (item != nullptr)
        SetMaxLength(static_cast<int32_t>(CDecoder::ItemLength(item)));
}

long CListItem::Encode(CEncoder& encoder) {
    struct Open {
        const CListItem* list;
        size_t next;
    };
    // The list's own header comes first, then its members depth first, as the flat form lays them
    // out.
    if (const long result = encoder.AddItem(ITEM_L, ItemLength(), nullptr, 0); result != 0)
        return result;
    std::vector<Open> stack{{this, 0}};
    while (!stack.empty()) {
        Open& top = stack.back();
        if (top.next == top.list->elements_.size()) {
            stack.pop_back();
            continue;
        }
        tag_Item* member = top.list->elements_[top.next++];
        // Nested lists are opened here rather than through their own Encode, so depth costs heap
        // instead of call stack; on failure, bytes already added stay in the encoder.
        if (const auto* list = dynamic_cast<const CListItem*>(member)) {
            const long result = encoder.AddItem(ITEM_L, list->ItemLength(), nullptr, 0);
            if (result != 0)
                return result;
            stack.push_back({list, 0});
        } else if (const long result = member->Encode(encoder); result != 0) {
            return result;
        }
    }
    return 0;
}

void CListItem::AppendMember(std::unique_ptr<tag_Item> member) {
    if (member == nullptr)
        return;
    // Pushing before release means a failing push_back leaves the unique_ptr to free the member.
    // Room is not checked here.
    elements_.push_back(member.get());
    member.release();
}

// CBooleanItem

void CBooleanItem::Add(const void* value) {
    if (value != nullptr)
        AddArray(static_cast<const unsigned char*>(value), 1);
}

void CBooleanItem::AddArray(const unsigned char* bytes, unsigned int count) {
    if (bytes == nullptr)
        return;
    const size_t n = std::min<size_t>(count, Room());
    elements_.reserve(elements_.size() + n);
    for (size_t i = 0; i < n; ++i)
        elements_.push_back(bytes[i] != 0);
}

void CBooleanItem::ReadItem(const unsigned char* item) {
    if (item == nullptr)
        return;
    SetMaxLength(static_cast<int32_t>(CDecoder::ItemLength(item)));
    // The whole data run is offered; Room, just set from the header, caps it.
    AddArray(item + Raw::HeaderSize(item), CDecoder::DataSize(item));
}

// NewItem

namespace {

std::unique_ptr<tag_Item> MakeItem(tag_ItemType type) {
    switch (type) {
        case ITEM_L:
            return std::make_unique<CListItem>();
        case ITEM_B:
            return std::make_unique<CItem<unsigned char, ITEM_B>>();
        case ITEM_BOOLEAN:
            return std::make_unique<CBooleanItem>();
        case ITEM_A:
            return std::make_unique<CItem<char, ITEM_A>>();
        case ITEM_J:
            return std::make_unique<CItem<char, ITEM_J>>();
        case ITEM_W:
            return std::make_unique<CItem<uint16_t, ITEM_W>>();
        case ITEM_I8:
            return std::make_unique<CItem<int64_t, ITEM_I8>>();
        case ITEM_I1:
            return std::make_unique<CItem<int8_t, ITEM_I1>>();
        case ITEM_I2:
            return std::make_unique<CItem<int16_t, ITEM_I2>>();
        case ITEM_I4:
            return std::make_unique<CItem<int32_t, ITEM_I4>>();
        case ITEM_F8:
            return std::make_unique<CItem<double, ITEM_F8>>();
        case ITEM_F4:
            return std::make_unique<CItem<float, ITEM_F4>>();
        case ITEM_U8:
            return std::make_unique<CItem<uint64_t, ITEM_U8>>();
        case ITEM_U1:
            return std::make_unique<CItem<uint8_t, ITEM_U1>>();
        case ITEM_U2:
            return std::make_unique<CItem<uint16_t, ITEM_U2>>();
        case ITEM_U4:
            return std::make_unique<CItem<uint32_t, ITEM_U4>>();
        default:
            return nullptr;
    }
}

}  // namespace

std::unique_ptr<tag_Item> NewItem(tag_ItemType type) {
    // Only allocation failure is caught, and it gives null just as an unhandled type does.
    try {
        return MakeItem(type);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// CItemSet

CItemSet::CItemSet() = default;

CItemSet::~CItemSet() = default;

std::vector<std::unique_ptr<tag_Item>> CItemSet::TakeItems() {
    // openLists_ holds raw pointers into the items handed out; clearing it keeps a later decode
    // from attaching members to lists the set no longer owns.
    openLists_.clear();
    return std::move(items_);
}

long CItemSet::Encode(CEncoder& encoder) const {
    for (const auto& item : items_) {
        if (const long result = item->Encode(encoder); result != 0)
            return result;
    }
    return 0;
}

// UnscrambleRawData

long CDecoder::UnscrambleRawData(CItemSet* set, const unsigned char* data, unsigned int size) {
    if (set == nullptr)
        return 1;
    if (data == nullptr)
        return 2;
    // Fewer than 2 bytes cannot hold a format byte and a length byte.
    if (size < 2)
        return 3;
    // The open lists live in the set and are not reset here, so a list left short at the end of
    // one call takes members from the next call's data.
    auto& open = set->openLists_;
    size_t at = 0;
    while (at < size) {
        detail::ItemHeader header;
        // Items decoded before a failing code stay in the set.
        if (!detail::ReadCompleteItem(data + at, size - at, header))
            return 4;
        if (header.type == ITEM_UNKNOWN)
            return 5;
        // The innermost list that still waits for members is the parent.
        while (!open.empty() && open.back()->ItemLength() >=
                                    static_cast<size_t>(std::max(open.back()->MaxLength(), 0))) {
            open.pop_back();
        }
        // Full lists have been popped, and a negative MaxLength counts as 0, so a list of 0
        // members closes at once. For a list of 2 followed by three items, the first two join it;
        // the third finds it full and goes to items_.
        CListItem* parent = open.empty() ? nullptr : open.back();
        // MakeItem, unlike NewItem, lets bad_alloc reach the caller.
        std::unique_ptr<tag_Item> item = MakeItem(header.type);
        item->ReadItem(data + at);
        auto* list = header.type == ITEM_L ? static_cast<CListItem*>(item.get()) : nullptr;
        if (list != nullptr)
            open.push_back(list);
        try {
            if (parent != nullptr) {
                parent->AppendMember(std::move(item));
            } else {
                set->items_.push_back(std::move(item));
            }
        } catch (...) {
            // Not linked: it must not stay on the stack either.
            if (list != nullptr)
                open.pop_back();
            throw;
        }
        // Step covers only a list's header, so the next item read is its first member.
        at += header.Step();
    }
    return 0;
}

}  // namespace SECSII
