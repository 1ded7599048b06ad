// The item object model: one object per item, holding its elements in host
// order, able to read itself from an item in a body and to append itself to
// a CEncoder. CDecoder::UnscrambleRawData (decoder.h) turns a whole body into
// a CItemSet of such trees.
#pragma once

#include <tolva/export.h>
#include <tolva/secs2/decoder.h>
#include <tolva/secs2/encoder.h>
#include <tolva/secs2/item_type.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace SECSII {

// Largest element count of an item (three length bytes).
inline constexpr int32_t kMaxItemLength = 0xFFFFFF;

class TOLVA_EXPORT tag_Item {
  public:
    // Appends one element read from value (one element of the item's type);
    // ignored when the item already holds its maximum length.
    virtual void Add(const void* value) = 0;
    // Appends count / element size elements read one after another from
    // bytes; those beyond the maximum length and a remainder shorter than one
    // element are ignored.
    virtual void AddArray(const unsigned char* bytes, unsigned int count) = 0;
    // Sets the maximum number of elements (elements held beyond it stay);
    // returns the value set.
    virtual int32_t SetMaxLength(int32_t maxLength) = 0;
    // Fills the object from the complete item at item (null is ignored): the
    // maximum length becomes the header's element count and, except for a
    // list, the elements are appended in host order.
    virtual void ReadItem(const unsigned char* item) = 0;
    virtual tag_ItemType ItemType() const = 0;
    // Elements held (members of a list).
    virtual unsigned int ItemLength() const = 0;
    // ItemLength() times the size of one element in memory: the bytes that
    // Data() points at.
    virtual unsigned int DataSize() const = 0;
    // A contiguous host-order copy of the elements, rebuilt at each call and
    // valid until the next call or the object's end; null when empty.
    virtual unsigned char* Data() = 0;
    // Appends the item to encoder; the encoder's result code (1 for I8 and U8).
    virtual long Encode(CEncoder& encoder) = 0;
    virtual ~tag_Item();

  protected:
    tag_Item() = default;
    tag_Item(const tag_Item&) = default;
    tag_Item& operator=(const tag_Item&) = default;
};

// One class per format: Element is the element type in memory.
template <typename Element, tag_ItemType Format>
class TOLVA_EXPORT CItem : public tag_Item {
  public:
    // Booleans are held one byte each (0 or 1), so the elements stay contiguous.
    using Stored = std::conditional_t<std::is_same_v<Element, bool>, unsigned char, Element>;

    CItem();
    // An item holding the count elements at elements.
    CItem(const Element* elements, unsigned int count);
    ~CItem() override;

    void Add(const void* value) override;
    void AddArray(const unsigned char* bytes, unsigned int count) override;
    int32_t SetMaxLength(int32_t maxLength) override;
    void ReadItem(const unsigned char* item) override;
    tag_ItemType ItemType() const override { return Format; }
    unsigned int ItemLength() const override { return static_cast<unsigned int>(elements_.size()); }
    unsigned int DataSize() const override {
        return static_cast<unsigned int>(elements_.size() * sizeof(Stored));
    }
    unsigned char* Data() override;
    long Encode(CEncoder& encoder) override;

    int32_t MaxLength() const { return maxLength_; }
    const std::vector<Stored>& Elements() const { return elements_; }

  protected:
    static constexpr bool kBoolean = std::is_same_v<Element, bool>;
    // How many more elements fit below the maximum length.
    size_t Room() const;

    std::vector<unsigned char> data_;  // what Data() hands out
    std::vector<Stored> elements_;
    int32_t maxLength_ = kMaxItemLength;
};

// A list: its elements are its members, which it owns. Add(), AddArray()
// and AppendMember() hand members over; a member they ignore (the list is
// full) stays the caller's, and null members are never taken.
class TOLVA_EXPORT CListItem : public CItem<tag_Item*, ITEM_L> {
  public:
    CListItem() = default;
    CListItem(const CListItem&) = delete;
    CListItem& operator=(const CListItem&) = delete;
    // Destroys the members, deep trees without recursion.
    ~CListItem() override;

    void Add(const void* value) override;
    void AddArray(const unsigned char* bytes, unsigned int count) override;
    // Sets the maximum length to the header's member count; reads nothing else.
    void ReadItem(const unsigned char* item) override;
    // The list header with the member count, then every member in order
    // (nested lists without recursion); stops at the first non-zero code.
    long Encode(CEncoder& encoder) override;

    tag_Item* Member(size_t index) const { return elements_[index]; }
    // Appends member regardless of the maximum length and takes it over.
    void AppendMember(std::unique_ptr<tag_Item> member);
};

// Booleans: any non-zero byte is stored as true; Data() gives 1 or 0.
class TOLVA_EXPORT CBooleanItem : public CItem<bool, ITEM_BOOLEAN> {
  public:
    using CItem::CItem;
    void Add(const void* value) override;
    void AddArray(const unsigned char* bytes, unsigned int count) override;
    void ReadItem(const unsigned char* item) override;
};

extern template class CItem<tag_Item*, ITEM_L>;
extern template class CItem<unsigned char, ITEM_B>;
extern template class CItem<bool, ITEM_BOOLEAN>;
extern template class CItem<char, ITEM_A>;
extern template class CItem<char, ITEM_J>;
extern template class CItem<uint16_t, ITEM_W>;
extern template class CItem<int64_t, ITEM_I8>;
extern template class CItem<int8_t, ITEM_I1>;
extern template class CItem<int16_t, ITEM_I2>;
extern template class CItem<int32_t, ITEM_I4>;
extern template class CItem<double, ITEM_F8>;
extern template class CItem<float, ITEM_F4>;
extern template class CItem<uint64_t, ITEM_U8>;
extern template class CItem<uint8_t, ITEM_U1>;
extern template class CItem<uint16_t, ITEM_U2>;
extern template class CItem<uint32_t, ITEM_U4>;

// A new empty item of the class for type; null for a value that is not one
// of the sixteen formats, or when memory runs out.
TOLVA_EXPORT std::unique_ptr<tag_Item> NewItem(tag_ItemType type);

// What CDecoder::UnscrambleRawData produces: the top-level items in stream
// order, and the lists still waiting for members, which the next call on the
// same set goes on filling.
class TOLVA_EXPORT CItemSet {
  public:
    CItemSet();
    CItemSet(const CItemSet&) = delete;
    CItemSet& operator=(const CItemSet&) = delete;
    ~CItemSet();

    size_t Count() const { return items_.size(); }
    tag_Item* Item(size_t index) const { return items_[index].get(); }
    const std::vector<std::unique_ptr<tag_Item>>& Items() const { return items_; }
    // Lists created but not yet known to be complete; the innermost is last.
    size_t OpenListCount() const { return openLists_.size(); }
    // Takes the top-level items out; the set forgets its open lists.
    std::vector<std::unique_ptr<tag_Item>> TakeItems();
    // Every top-level item in order; stops at the first non-zero code.
    long Encode(CEncoder& encoder) const;

  private:
    friend class CDecoder;

    std::vector<std::unique_ptr<tag_Item>> items_;
    std::vector<CListItem*> openLists_;  // inside the trees of items_
};

}  // namespace SECSII
