/*
 * Tests the object model of items. CDecoder::UnscrambleRawData parses a body into a CItemSet of
 * tag_Item objects, which are lists, booleans and typed element items that NewItem can also
 * create. A set keeps lists that are still open between calls, so a later body can fill them.
 * Encode writes the objects back through a CEncoder. Render turns a tree into text so that whole
 * trees can be compared as strings.
 */
#include <gtest/gtest.h>
#include <tolva/secs2/decoder.h>
#include <tolva/secs2/encoder.h>
#include <tolva/secs2/items.h>

#include "support/bytes.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace SECSII;
using tolva_test::Bytes;
using tolva_test::FromHex;
using tolva_test::Hex;
using tolva_test::HostBytes;

// A tree as text: leaves as their one-line description, lists as
// "<L[n] member member>".
std::string Render(tag_Item* item) {
    if (item == nullptr)
        return "null";
    // A list is rendered from the members it holds. Its ItemLength is that held count, not the
    // count its header announced.
    if (auto* list = dynamic_cast<CListItem*>(item)) {
        std::string text = "<L[" + std::to_string(list->ItemLength()) + "]";
        for (unsigned int i = 0; i < list->ItemLength(); ++i)
            text += " " + Render(list->Member(i));
        return text + ">";
    }
    std::string text;
    const unsigned int size = item->DataSize();
    CDecoder::DescriptItem(item->ItemType(), item->ItemLength(), item->Data(), size, text);
    return text;
}

std::string Render(const CItemSet& set) {
    std::string text;
    for (const auto& item : set.Items())
        text += (text.empty() ? "" : " ") + Render(item.get());
    return text;
}

std::string Encoded(const CEncoder& encoder) {
    // The encoder converts to a pointer to its bytes. A null pointer renders as "".
    const unsigned char* bytes = encoder;
    return bytes == nullptr ? "" : Hex({bytes, encoder.Size()});
}

long Unscramble(CItemSet& set, const std::string& hex) {
    const Bytes body = FromHex(hex);
    return CDecoder::UnscrambleRawData(&set, body.data(), static_cast<unsigned int>(body.size()));
}

// All calls in a case feed the same set. tree is the whole set after each call, and open is the
// number of lists still awaiting members. A full list stays open until the next call, which is why
// open is 1 after the first call of the first case. Result codes: 3 is input too short, 4 is an
// item or header cut short, and 5 is an unknown format. On any error, the items parsed before it
// stay in the set.
TEST(ItemSetTest, UnscrambleBodiesAndListsLeftOpenAcrossCalls) {
    struct Call {
        const char* body;
        long result;
        const char* tree;  // the whole set after the call
        size_t open;
    };
    const struct {
        const char* name;
        std::vector<Call> calls;
    } cases[] = {
        {"list of two; a full list leaves the stack at the next call",
         {{"01 02 41 01 61 A5 01 07", 0, "<L[2] <A[1] \"a\"> <U1[1] 7>>", 1},
          {"41 00", 0, "<L[2] <A[1] \"a\"> <U1[1] 7>> <A[0] >", 0}}},
        {"two top-level items", {{"41 01 61 A5 01 07", 0, "<A[1] \"a\"> <U1[1] 7>", 0}}},
        {"empty list inside a list", {{"01 02 01 00 41 00", 0, "<L[2] <L[0]> <A[0] >>", 1}}},
        {"third member from the next call",
         {{"01 03 41 00 41 00", 0, "<L[2] <A[0] > <A[0] >>", 1},
          {"41 00", 0, "<L[3] <A[0] > <A[0] > <A[0] >>", 1}}},
        {"nested lists filled over three calls",
         {{"01 02 01 02 A5 01 01", 0, "<L[1] <L[1] <U1[1] 1>>>", 2},
          {"A5 01 02 A5 01 03", 0, "<L[2] <L[2] <U1[1] 1> <U1[1] 2>> <U1[1] 3>>", 1},
          {"A5 01 04", 0, "<L[2] <L[2] <U1[1] 1> <U1[1] 2>> <U1[1] 3>> <U1[1] 4>", 0}}},
        {"one byte", {{"41", 3, "", 0}}},
        {"item cut short: the items before it stay",
         {{"01 02 41 01 61 A5 05 07", 4, "<L[1] <A[1] \"a\">>", 1}}},
        {"header cut short", {{"41 00 42 01", 4, "<A[0] >", 0}}},
        {"unknown format code stops the parse",
         {{"01 03 41 00 F1 02 AA BB 41 00", 5, "<L[1] <A[0] >>", 1}}},
        {"unknown format code at the top", {{"F1 00", 5, "", 0}}},
        {"list announcing 16,777,215 members",
         {{"03 FF FF FF A5 01 07", 0, "<L[1] <U1[1] 7>>", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CItemSet set;
        for (const Call& call : c.calls) {
            SCOPED_TRACE(call.body);
            EXPECT_EQ(Unscramble(set, call.body), call.result);
            EXPECT_EQ(Render(set), call.tree);
            EXPECT_EQ(set.OpenListCount(), call.open);
        }
    }
}

// A null set gives 1 and a null body gives 2. A size below 2 gives 3. None of these adds an item.
TEST(ItemSetTest, ArgumentChecks) {
    CItemSet set;
    const Bytes body = FromHex("41 00");
    EXPECT_EQ(CDecoder::UnscrambleRawData(nullptr, body.data(), 2), 1);
    EXPECT_EQ(CDecoder::UnscrambleRawData(&set, nullptr, 2), 2);
    EXPECT_EQ(CDecoder::UnscrambleRawData(&set, body.data(), 1), 3);
    EXPECT_EQ(CDecoder::UnscrambleRawData(&set, body.data(), 0), 3);
    EXPECT_EQ(set.Count(), 0u);
}

// Body -> objects -> encoder gives the body back, for every format the
// encoder writes, in one header length or another.
TEST(ItemSetTest, RoundTripOfEveryFormat) {
    // The outer list announces 14 members: the 13 leaves below, then L[2] holding an empty list
    // and an empty A. The 300-byte A needs two length bytes, and the 70000-byte U4 needs three.
    CEncoder encoder;
    encoder.AddItem(ITEM_L, 14, nullptr, 0);
    auto add = [&](tag_ItemType type, const Bytes& host) {
        // The element count is the byte count divided by the element size. For example, two W
        // values are 4 bytes, which gives count 2.
        const unsigned int count = static_cast<unsigned int>(host.size() / TypeSize(type));
        ASSERT_EQ(encoder.AddItem(type, count, host.data(), static_cast<unsigned int>(host.size())),
                  0);
    };
    add(ITEM_B, {0x00, 0x1F, 0xFF});
    add(ITEM_BOOLEAN, {1, 0, 1});
    add(ITEM_A, Bytes(300, 'x'));
    add(ITEM_J, {'j'});
    add(ITEM_W, HostBytes<uint16_t>({0x3042, 0x41}));
    add(ITEM_I1, HostBytes<int8_t>({-128, 127}));
    add(ITEM_I2, HostBytes<int16_t>({-2, 0x1234}));
    add(ITEM_I4, HostBytes<int32_t>({std::numeric_limits<int32_t>::min(), 7}));
    add(ITEM_F8, HostBytes<double>({-1.25, 1e300}));
    add(ITEM_F4, HostBytes<float>({1.5f, -0.0f}));
    add(ITEM_U1, HostBytes<uint8_t>({0, 255}));
    add(ITEM_U2, HostBytes<uint16_t>({0xFFFF, 1}));
    add(ITEM_U4, Bytes(70000, 0xA5));
    encoder.AddItem(ITEM_L, 2, nullptr, 0);
    encoder.AddItem(ITEM_L, 0, nullptr, 0);
    add(ITEM_A, {});
    const std::string body = Encoded(encoder);

    CItemSet set;
    ASSERT_EQ(Unscramble(set, body), 0);
    ASSERT_EQ(set.Count(), 1u);
    CEncoder again;
    EXPECT_EQ(set.Encode(again), 0);
    EXPECT_EQ(Encoded(again), body);
    // The same through each item's own Encode.
    CEncoder byItem;
    // Encoding the root item alone must give the same size as encoding the set.
    EXPECT_EQ(set.Item(0)->Encode(byItem), 0);
    EXPECT_EQ(byItem.Size(), again.Size());
}

TEST(ItemSetTest, RoundTripNormalisesBooleansAndRefusesI8AndU8) {
    CItemSet set;
    // Any non-zero boolean byte is stored, and written back, as 01.
    ASSERT_EQ(Unscramble(set, "25 03 00 05 FF"), 0);
    CEncoder encoder;
    EXPECT_EQ(set.Encode(encoder), 0);
    EXPECT_EQ(Encoded(encoder), "25 03 00 01 01");

    for (const char* body : {"61 08 FF FF FF FF FF FF FF FE", "A1 08 00 00 00 00 00 00 00 01"}) {
        CItemSet wide;
        ASSERT_EQ(Unscramble(wide, std::string("01 02 A5 01 07 ") + body), 0);
        CEncoder refused;
        // I8 and U8 parse, but Encode returns 1 at them. The encoder keeps what was written
        // before, including the list header that announces two members.
        EXPECT_EQ(wide.Encode(refused), 1);
        EXPECT_EQ(Encoded(refused), "01 02 A5 01 07");  // up to the refused member
    }
    CItemSet i8;
    ASSERT_EQ(Unscramble(i8, "61 08 FF FF FF FF FF FF FF FE"), 0);
    int64_t value = 0;
    // The I8 data is held in host order, so it reads back as -2.
    std::memcpy(&value, i8.Item(0)->Data(), 8);
    EXPECT_EQ(value, -2);
}

// 200,000 nested lists: parsing, encoding and destroying use no recursion.
TEST(ItemSetTest, DeepNestingCostsNoStack) {
    // Each nested list fills with its one member but stays open until a further call, so all
    // 200,000 are still open after the parse. reset destroys the tree inside the test.
    constexpr size_t kDepth = 200000;
    Bytes body;
    body.reserve(2 * kDepth + 3);
    for (size_t i = 0; i < kDepth; ++i) {
        body.push_back(0x01);
        body.push_back(0x01);
    }
    for (uint8_t b : {0xA5, 0x01, 0x07})
        body.push_back(b);
    auto set = std::make_unique<CItemSet>();
    ASSERT_EQ(
        CDecoder::UnscrambleRawData(set.get(), body.data(), static_cast<unsigned int>(body.size())),
        0);
    EXPECT_EQ(set->OpenListCount(), kDepth);
    CEncoder encoder;
    ASSERT_EQ(set->Encode(encoder), 0);
    ASSERT_EQ(encoder.Size(), body.size());
    const unsigned char* bytes = encoder;
    EXPECT_TRUE(std::equal(body.begin(), body.end(), bytes));
    set.reset();
}

// Each of the sixteen format codes gives an empty item of that type. Only 0x60 and 0xA0 fail to
// encode, the codes whose data types are the I8 and U8 refused above.
TEST(ItemTest, NewItemForEveryFormat) {
    for (int type : {0x00, 0x20, 0x24, 0x40, 0x44, 0x48, 0x60, 0x64, 0x68, 0x70, 0x80, 0x90, 0xA0,
                     0xA4, 0xA8, 0xB0}) {
        SCOPED_TRACE(type);
        const auto item = NewItem(static_cast<tag_ItemType>(type));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->ItemType(), type);
        EXPECT_EQ(item->ItemLength(), 0u);
        EXPECT_EQ(item->DataSize(), 0u);
        EXPECT_EQ(item->Data(), nullptr);
        CEncoder encoder;
        EXPECT_EQ(item->Encode(encoder), type == 0x60 || type == 0xA0 ? 1 : 0);
    }
    // NewItem returns null for codes with length bits set, codes not in the table, negative values
    // and values above a byte.
    for (int type : {0xFC, 0x21, 0x30, -1, 0xB4, 0x100})
        EXPECT_EQ(NewItem(static_cast<tag_ItemType>(type)), nullptr) << type;
    EXPECT_NE(dynamic_cast<CListItem*>(NewItem(ITEM_L).get()), nullptr);
    EXPECT_NE(dynamic_cast<CBooleanItem*>(NewItem(ITEM_BOOLEAN).get()), nullptr);
}

TEST(ItemTest, AddAndMaximumLength) {
    CItem<uint16_t, ITEM_U2> item;
    // The default maximum is 0xFFFFFF elements, and SetMaxLength returns the new maximum.
    EXPECT_EQ(item.MaxLength(), 0xFFFFFF);
    EXPECT_EQ(item.SetMaxLength(2), 2);
    const uint16_t values[] = {0x0102, 0x0304, 0x0506};
    item.Add(&values[0]);
    item.Add(&values[1]);
    item.Add(&values[2]);  // full: ignored
    item.Add(nullptr);
    EXPECT_EQ(Hex({item.Data(), item.DataSize()}), Hex(HostBytes<uint16_t>({0x0102, 0x0304})));
    // Lowering the maximum below the held count drops nothing.
    item.SetMaxLength(1);  // held elements stay
    EXPECT_EQ(item.ItemLength(), 2u);
    item.SetMaxLength(5);
    const Bytes bytes = HostBytes<uint16_t>({7, 8, 9, 10});
    // AddArray takes a byte count and keeps only whole elements, up to the maximum. Seven bytes
    // give three elements, bringing 2 up to 5, and the remainder byte is ignored.
    item.AddArray(bytes.data(), 7);  // three whole elements and a remainder
    EXPECT_EQ(item.ItemLength(), 5u);
    EXPECT_EQ(item.DataSize(), 10u);
    EXPECT_EQ(item.Elements()[4], 9);
    item.SetMaxLength(-1);
    // After SetMaxLength(-1), AddArray adds nothing.
    item.AddArray(bytes.data(), 8);
    EXPECT_EQ(item.ItemLength(), 5u);

    const int32_t start[] = {-1, 2};
    CItem<int32_t, ITEM_I4> built(start, 2);
    CEncoder encoder;
    EXPECT_EQ(built.Encode(encoder), 0);
    // Encoding writes the elements big-endian.
    EXPECT_EQ(Encoded(encoder), "71 08 FF FF FF FF 00 00 00 02");
}

TEST(ItemTest, BooleansHoldOneOrZero) {
    CBooleanItem item;
    const Bytes bytes = {0x00, 0x05};
    item.AddArray(bytes.data(), 2);
    const unsigned char seven = 7;
    item.Add(&seven);
    EXPECT_EQ(item.ItemLength(), 3u);
    EXPECT_EQ(Hex({item.Data(), item.DataSize()}), "00 01 01");
    const Bytes header = FromHex("25 02 00 09");
    CBooleanItem read;
    // ReadItem starts at the format byte. It takes the announced length as MaxLength, 2 here, and
    // stores non-zero bytes as 1.
    read.ReadItem(header.data());
    EXPECT_EQ(Hex({read.Data(), read.DataSize()}), "00 01");
    EXPECT_EQ(read.MaxLength(), 2);
}

TEST(ItemTest, ReadItemTurnsElementsToHostOrder) {
    const Bytes header = FromHex("A9 06 00 01 02 03 04 05");
    CItem<uint16_t, ITEM_U2> item;
    // Six data bytes of U2 give three elements, which sets MaxLength to 3. The following
    // ReadItem(nullptr) changes nothing.
    item.ReadItem(header.data());
    item.ReadItem(nullptr);
    EXPECT_EQ(item.MaxLength(), 3);
    ASSERT_EQ(item.ItemLength(), 3u);
    EXPECT_EQ(item.Elements()[1], 0x0203);
    // Data() is rebuilt at each call, from what the item holds then.
    EXPECT_EQ(Hex({item.Data(), 6}), Hex(HostBytes<uint16_t>({1, 0x0203, 0x0405})));

    CListItem list;
    const Bytes listHeader = FromHex("01 04");
    // For a list, ReadItem records the announced count as MaxLength but creates no members.
    list.ReadItem(listHeader.data());
    EXPECT_EQ(list.MaxLength(), 4);
    EXPECT_EQ(list.ItemLength(), 0u);
}

TEST(ItemTest, ListsOwnTheirMembers) {
    auto list = std::make_unique<CListItem>();
    list->SetMaxLength(2);
    tag_Item* member = NewItem(ITEM_A).release();
    // Add takes the address of a member pointer and owns the member once it is accepted.
    list->Add(&member);
    auto inner = std::make_unique<CListItem>();
    inner->AppendMember(NewItem(ITEM_U1));
    list->AppendMember(std::move(inner));
    tag_Item* ignored = NewItem(ITEM_B).release();
    // A full list leaves the rejected member with the caller, so the test frees it through keep.
    list->Add(&ignored);  // full: stays the caller's
    std::unique_ptr<tag_Item> keep(ignored);
    EXPECT_EQ(list->ItemLength(), 2u);
    // Data() is the array of member pointers.
    EXPECT_EQ(list->DataSize(), 2 * sizeof(tag_Item*));
    tag_Item* members[2];
    std::memcpy(members, list->Data(), sizeof members);
    EXPECT_EQ(members[0], member);
    tag_Item* none = nullptr;
    list->SetMaxLength(3);
    // Null members are refused by both Add and AddArray, even with room left.
    list->Add(&none);  // no null members
    list->AddArray(reinterpret_cast<const unsigned char*>(&none), sizeof none);
    EXPECT_EQ(list->ItemLength(), 2u);
    CEncoder encoder;
    EXPECT_EQ(list->Encode(encoder), 0);
    // The inner list holds the empty U1 added through AppendMember.
    EXPECT_EQ(Encoded(encoder), "01 02 41 00 01 01 A5 00");
    list.reset();  // a sanitizer build reports anything not freed
}

// TakeItems moves the items out and also drops the stack of open lists. The next body therefore
// becomes a top-level item instead of joining the old L[3].
TEST(ItemSetTest, TakeItemsEmptiesTheSet) {
    CItemSet set;
    ASSERT_EQ(Unscramble(set, "01 03 41 00"), 0);
    EXPECT_EQ(set.OpenListCount(), 1u);
    auto items = set.TakeItems();
    EXPECT_EQ(items.size(), 1u);
    EXPECT_EQ(set.Count(), 0u);
    EXPECT_EQ(set.OpenListCount(), 0u);
    ASSERT_EQ(Unscramble(set, "41 00"), 0);
    EXPECT_EQ(Render(set), "<A[0] >");
}

}  // namespace
