/*
 * Tests the C tree of ITEM_NODE and the functions that use it. ParseItem builds a tree from a byte
 * range and returns a pointer just past the item, or null on failure. EncodeItemTree writes a tree
 * back and returns nothing when it refuses. EncodedItemSize and ItemDataSize measure a tree, and
 * ReleaseItem frees what a tree holds. Nodes keep element data in host order, while encoded bytes
 * are big-endian. ReleaseItem frees data and member arrays from the C heap, so trees that it
 * releases are built with malloc and calloc. The HSMS_SS_ accessors that read a received tree are
 * tested at the end.
 */
#include <gtest/gtest.h>
#include <tolva/hsms_ss.h>

#include "core/secs2/item_node.h"
#include "support/bytes.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace SECSII;
using tolva_test::Bytes;
using tolva_test::FromHex;
using tolva_test::Hex;
using tolva_test::HostBytes;

// A parsed tree that releases itself.
struct Parsed {
    // The root starts zeroed, so releasing it is harmless even when ParseItem never filled it.
    ITEM_NODE root{};
    const uint8_t* next = nullptr;
    // The destructor also releases the partial tree that a failed parse leaves.
    ~Parsed() { ReleaseItem(&root); }
};

// Parses a copy of the bytes that is exactly as long as they are, so a read
// at or past the end shows under AddressSanitizer.
std::unique_ptr<Parsed> Parse(const Bytes& bytes, size_t* consumed = nullptr) {
    // An allocation of exactly the input size puts the end pointer right after the last byte. For
    // empty input, begin equals end.
    auto exact = std::make_unique<uint8_t[]>(bytes.size());
    if (!bytes.empty())
        std::memcpy(exact.get(), bytes.data(), bytes.size());
    auto parsed = std::make_unique<Parsed>();
    // ParseItem gets both ends of the range and must not read at or past the end.
    parsed->next = ParseItem(&parsed->root, exact.get(), exact.get() + bytes.size());
    if (consumed != nullptr)
        *consumed = parsed->next ? parsed->next - exact.get() : 0;
    return parsed;
}

std::string Encode(const ITEM_NODE* node) {
    const auto body = EncodeItemTree(node);
    // "refused" stands for an empty result. A present but empty body renders as "", which is what
    // a null tree gives.
    return body ? Hex(*body) : "refused";
}

// A leaf whose data lives on the C heap, as ReleaseItem expects.
ITEM_NODE Leaf(int32_t format, uint32_t count, const Bytes& host) {
    // Empty leaves keep a null data pointer, the same as the parser produces for them.
    ITEM_NODE node{format, count, nullptr, nullptr};
    if (!host.empty()) {
        node.data = std::malloc(host.size());
        std::memcpy(node.data, host.data(), host.size());
    }
    return node;
}

ITEM_NODE List(std::initializer_list<ITEM_NODE> members) {
    ITEM_NODE node{LIST_TYPE, static_cast<uint32_t>(members.size()), nullptr, nullptr};
    if (members.size() > 0) {
        // calloc zeroes the array, and the members are copied in shallowly. Their data pointers
        // now belong to this array and are freed only through it.
        node.members = static_cast<ITEM_NODE*>(std::calloc(members.size(), sizeof(ITEM_NODE)));
        std::copy(members.begin(), members.end(), node.members);
    }
    return node;
}

TEST(ItemNodeTest, EveryFormatRoundTrips) {
    const struct {
        const char* name;
        int32_t format;
        Bytes host;
        uint32_t count;
        const char* bytes;
    } cases[] = {
        {"I2", INT_2_TYPE, HostBytes<int16_t>({1, 0x0203}), 2, "69 04 00 01 02 03"},
        {"B", BINARY_TYPE, HostBytes<uint8_t>({0, 0xFF}), 2, "21 02 00 FF"},
        {"Boolean", BOOLEAN_TYPE, HostBytes<uint8_t>({1}), 1, "25 01 01"},
        {"A", ASCII_TYPE, HostBytes<char>({'o', 'k'}), 2, "41 02 6F 6B"},
        {"J", JIS_TYPE, HostBytes<char>({'j'}), 1, "45 01 6A"},
        {"W", CHAR_2_TYPE, HostBytes<uint16_t>({0x3042}), 1, "49 02 30 42"},
        {"I8", INT_8_TYPE, HostBytes<int64_t>({-2}), 1, "61 08 FF FF FF FF FF FF FF FE"},
        {"I1", INT_1_TYPE, HostBytes<int8_t>({-128}), 1, "65 01 80"},
        {"I4", INT_4_TYPE, HostBytes<int32_t>({-1, 0x01020304}), 2,
         "71 08 FF FF FF FF 01 02 03 04"},
        {"F8", FT_8_TYPE, HostBytes<double>({1.0}), 1, "81 08 3F F0 00 00 00 00 00 00"},
        {"F4", FT_4_TYPE, HostBytes<float>({-2.0f}), 1, "91 04 C0 00 00 00"},
        {"U8", UINT_8_TYPE, HostBytes<uint64_t>({0x0102030405060708}), 1,
         "A1 08 01 02 03 04 05 06 07 08"},
        {"U1", UINT_1_TYPE, HostBytes<uint8_t>({7}), 1, "A5 01 07"},
        {"U2", UINT_2_TYPE, HostBytes<uint16_t>({0xFFFE}), 1, "A9 02 FF FE"},
        {"U4", UINT_4_TYPE, HostBytes<uint32_t>({0xA1B2C3D4}), 1, "B1 04 A1 B2 C3 D4"},
        {"empty A", ASCII_TYPE, {}, 0, "41 00"},
        {"empty list", LIST_TYPE, {}, 0, "01 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The node borrows the case's buffer and is never released. The const_cast only satisfies
        // the non-const data field, since encoding just reads it.
        ITEM_NODE node{c.format, c.count, const_cast<uint8_t*>(c.host.data()), nullptr};
        // An empty vector may still return a non-null data(), so the pointer is cleared to match
        // what the parser yields.
        if (c.host.empty())
            node.data = nullptr;
        EXPECT_EQ(Encode(&node), c.bytes);
        // The data size is the host byte count, which is count times element size. For example, I4
        // with count 2 gives 8.
        EXPECT_EQ(ItemDataSize(&node), c.host.size());

        size_t consumed = 0;
        const Bytes bytes = FromHex(c.bytes);
        auto parsed = Parse(bytes, &consumed);
        ASSERT_NE(parsed->next, nullptr);
        EXPECT_EQ(consumed, bytes.size());
        EXPECT_EQ(parsed->root.format, c.format);
        EXPECT_EQ(parsed->root.count, c.count);
        if (c.host.empty()) {
            EXPECT_EQ(parsed->root.data, nullptr);
        } else {
            ASSERT_NE(parsed->root.data, nullptr);
            // The parser turns big-endian bytes into host order. For example, I2 "00 01 02 03"
            // becomes the host values 1 and 0x0203.
            EXPECT_EQ(Hex({static_cast<uint8_t*>(parsed->root.data), c.host.size()}), Hex(c.host));
        }
    }
}

TEST(ItemNodeTest, NestedTreeRoundTrips) {
    // The tree is L[3] holding U4[2], then L[2] holding A "ab" and a Boolean, then an empty list.
    ITEM_NODE tree = List({Leaf(UINT_4_TYPE, 2, HostBytes<uint32_t>({1, 2})),
                           List({Leaf(ASCII_TYPE, 2, HostBytes<char>({'a', 'b'})),
                                 Leaf(BOOLEAN_TYPE, 1, HostBytes<uint8_t>({1}))}),
                           List({})});
    const char* golden = "01 03 B1 08 00 00 00 01 00 00 00 02 01 02 41 02 61 62 25 01 01 01 00";
    EXPECT_EQ(Encode(&tree), golden);
    // ItemDataSize adds up only the leaf data, 8 + 2 + 1 = 11. List headers do not count.
    EXPECT_EQ(ItemDataSize(&tree), 11u);
    ReleaseItem(&tree);
    // Releasing the tree resets its count and members, so the root is left empty.
    EXPECT_EQ(tree.count, 0u);
    EXPECT_EQ(tree.members, nullptr);

    auto parsed = Parse(FromHex(golden));
    ASSERT_NE(parsed->next, nullptr);
    const ITEM_NODE& root = parsed->root;
    ASSERT_EQ(root.count, 3u);
    // Lists carry no data pointer, and an empty list gets no member array.
    EXPECT_EQ(root.data, nullptr);
    EXPECT_EQ(root.members[1].format, LIST_TYPE);
    EXPECT_EQ(root.members[1].members[0].count, 2u);
    EXPECT_EQ(root.members[2].count, 0u);
    EXPECT_EQ(root.members[2].members, nullptr);
    EXPECT_EQ(Encode(&root), golden);
    EXPECT_EQ(ItemDataSize(&root), 11u);
}

TEST(ItemNodeTest, LengthBytesFollowTheEncodedLength) {
    // There are 300 empty U1 members of 2 bytes each. A count above 255 needs two length bytes, so
    // the header is the list code with two length bytes followed by 0x012C, which is 300.
    ITEM_NODE members[300] = {};
    for (auto& m : members)
        m.format = UINT_1_TYPE;  // empty U1 items
    ITEM_NODE list{LIST_TYPE, 300, nullptr, members};
    const auto body = EncodeItemTree(&list);
    ASSERT_TRUE(body);
    EXPECT_EQ(Hex({body->data(), 3}), "02 01 2C");
    EXPECT_EQ(body->size(), 3u + 300 * 2);

    const struct {
        int32_t format;
        uint32_t count;
        size_t header;
    } cases[] = {{BINARY_TYPE, 255, 2},   {BINARY_TYPE, 256, 3},   {UINT_2_TYPE, 128, 3},
                 {BINARY_TYPE, 65535, 3}, {BINARY_TYPE, 65536, 4}, {UINT_4_TYPE, 16384, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        // Four bytes per element covers the largest element size used in these cases.
        Bytes data(c.count * 4);
        ITEM_NODE node{c.format, c.count, data.data(), nullptr};
        const auto encoded = EncodeItemTree(&node);
        ASSERT_TRUE(encoded);
        const size_t dataBytes = encoded->size() - c.header;
        EXPECT_EQ(EncodedItemSize(&node), encoded->size());
        // The first byte is the one-length-byte code plus the extra length bytes. For example, B
        // with 256 bytes has a header of 3, so the byte is BINARY_TYPE + 1.
        EXPECT_EQ((*encoded)[0], (c.format + c.header - 2));
        EXPECT_EQ(dataBytes, ItemDataSize(&node));
    }
}

TEST(ItemNodeTest, FormatsOutsideTheTablesAndUnencodableTrees) {
    uint8_t byte = 1;
    // Codes outside the tables are written as given with a zero length, and their data is ignored.
    // This holds for 0, for 200 as C8, and for 3.
    ITEM_NODE zero{0, 5, &byte, nullptr}, high{200, 1, &byte, nullptr}, odd{3, 1, &byte, nullptr};
    EXPECT_EQ(Encode(&zero), "00 00");
    EXPECT_EQ(Encode(&high), "C8 00");
    EXPECT_EQ(Encode(&odd), "03 00");
    EXPECT_EQ(ItemDataSize(&high), 0u);

    // Three length bytes hold at most 0xFFFFFF, so 0x1000000 elements or members is refused. So
    // are a list with a count but no members, and a leaf with a count but no data. The refusal of
    // a member carries up to its list.
    ITEM_NODE tooLong{BINARY_TYPE, 0x1000000, &byte, nullptr};
    ITEM_NODE manyMembers{LIST_TYPE, 0x1000000, nullptr, &zero};
    ITEM_NODE noMembers{LIST_TYPE, 2, nullptr, nullptr};
    ITEM_NODE noData{UINT_4_TYPE, 1, nullptr, nullptr};
    ITEM_NODE holdsNoData{LIST_TYPE, 1, nullptr, &noData};
    for (const ITEM_NODE* bad : {&tooLong, &manyMembers, &noMembers, &noData, &holdsNoData}) {
        EXPECT_FALSE(EncodedItemSize(bad));
        EXPECT_EQ(Encode(bad), "refused");
    }
    // A null tree has size 0 but is not refused. It encodes as an empty body.
    EXPECT_EQ(EncodedItemSize(nullptr), 0u);
    EXPECT_EQ(Encode(nullptr), "");
    EXPECT_EQ(ItemDataSize(nullptr), 0u);
}

TEST(ItemNodeTest, ParseKeepsWholeElementsOnly) {
    // A U2-sized I2 length of 3 bytes holds one whole element. The stray third byte is not kept.
    auto threeBytes = Parse(FromHex("69 03 00 01 02"));
    ASSERT_NE(threeBytes->next, nullptr);
    EXPECT_EQ(threeBytes->root.count, 1u);
    EXPECT_EQ(*static_cast<int16_t*>(threeBytes->root.data), 1);

    // Less than one element, or a format outside the tables: stepped over,
    // count 0 and nothing allocated.
    for (const char* body : {"69 01 00", "FD 02 61 62", "31 01 00"}) {
        SCOPED_TRACE(body);
        size_t consumed = 0;
        auto parsed = Parse(FromHex(body), &consumed);
        EXPECT_EQ(consumed, FromHex(body).size());
        // The stored format is the first byte with its length-byte bits cleared, plus 1. For
        // example, 0xFD becomes 0xFC + 1 = 0xFD, and 0x31 stays 0x31.
        EXPECT_EQ(parsed->root.format, (FromHex(body)[0] & 0xFC) + 1);
        EXPECT_EQ(parsed->root.count, 0u);
        EXPECT_EQ(parsed->root.data, nullptr);
    }

    // No length bytes: length 0. Bytes after the item are left for the caller.
    size_t consumed = 0;
    // With both length bits clear, 0x40 has no length bytes and so length 0. Only that byte is
    // consumed, and its format becomes ASCII_TYPE by the +1 rule.
    auto bare = Parse(FromHex("40 A5 01 07"), &consumed);
    EXPECT_EQ(consumed, 1u);
    EXPECT_EQ(bare->root.format, ASCII_TYPE);
    // The item after the first is left unread.
    auto first = Parse(FromHex("A5 01 07 41 00"), &consumed);
    EXPECT_EQ(consumed, 3u);
}

TEST(ItemNodeTest, ParseFailsOnEveryTruncation) {
    const char* bodies[] = {
        "01 03 B1 08 00 00 00 01 00 00 00 02 01 02 41 02 61 62 25 01 01 01 00",
        "42 01 00" /* the data of 256 bytes is cut below */,
        "A9 04 00 01 02 03",
        "01 01 01 01 01 01 A5 01 07",
        "03 00 00 02 40 40",
    };
    for (const char* text : bodies) {
        Bytes body = FromHex(text);
        // The one three-byte body announces 256 data bytes with two length bytes, so padding is
        // added to make it complete.
        if (body.size() == 3)
            body.resize(3 + 256, 0x61);
        SCOPED_TRACE(text);
        ASSERT_NE(Parse(body)->next, nullptr);
        for (size_t cut = 0; cut < body.size(); ++cut) {
            SCOPED_TRACE(cut);
            // Every prefix shorter than the whole body, including the empty one, must fail.
            EXPECT_EQ(Parse(Bytes(body.begin(), body.begin() + cut))->next, nullptr);
        }
    }
}

// Each announced member needs at least one byte. A count that the remaining bytes cannot cover
// fails before any member is read. In "01 02 01 02 40 40", the inner list takes both remaining
// bytes, which leaves the outer list's second member nothing.
TEST(ItemNodeTest, ListsMayNotAnnounceMoreMembersThanTheBytesCouldHold) {
    const struct {
        const char* body;
        bool parses;
    } cases[] = {
        {"01 03 40 40 40", true},      // three one-byte members
        {"01 04 40 40 40", false},     //
        {"01 02 01 01 40 40", true},   // the outer list's second member still needs a byte
        {"01 02 01 02 40 40", false},  //
        {"03 FF FF FF 40 40", false},  // 16,777,215 members from 2 bytes
        {"01 FF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(Parse(FromHex(c.body))->next != nullptr, c.parses);
    }
}

TEST(ItemNodeTest, PartialTreeAfterAFailedParse) {
    // L[3] { U1 1  L[2] { A "a"  <cut> } <never begun> }
    auto parsed = Parse(FromHex("01 03 A5 01 01 01 02 41 01 61 A5 01"));
    // A failed parse keeps the nodes read so far. Lists keep their announced count and their full
    // member array.
    ASSERT_EQ(parsed->next, nullptr);
    const ITEM_NODE& root = parsed->root;
    ASSERT_EQ(root.count, 3u);
    EXPECT_EQ(root.members[0].format, UINT_1_TYPE);
    ASSERT_EQ(root.members[1].count, 2u);
    EXPECT_EQ(root.members[1].members[0].count, 1u);
    // Header read, data cut: left empty, so that a dump shows nothing for it.
    EXPECT_EQ(root.members[1].members[1].format, 0);
    EXPECT_EQ(root.members[1].members[1].data, nullptr);
    EXPECT_EQ(root.members[2].format, 0);
    // ~Parsed releases the root again later. With count 0 it is left alone, as
    // ReleaseLeavesEmptyNodesAlone checks.
    ReleaseItem(&parsed->root);  // frees it all (LeakSanitizer checks)
    EXPECT_EQ(parsed->root.members, nullptr);
    EXPECT_EQ(parsed->root.count, 0u);
}

// There are a million nested L[1] lists over a single U1. Parsing, measuring, encoding and
// releasing must all get through this depth without exhausting the stack.
TEST(ItemNodeTest, MillionNestedListsNeitherRecurseNorOverflow) {
    constexpr size_t kDepth = 1'000'000;
    Bytes body;
    body.reserve(kDepth * 2 + 3);
    for (size_t i = 0; i < kDepth; ++i)
        body.insert(body.end(), {0x01, 0x01});
    body.insert(body.end(), {0xA5, 0x01, 0x07});

    auto parsed = Parse(body);
    ASSERT_NE(parsed->next, nullptr);
    // Only the innermost U1 has data, so the data size is 1.
    EXPECT_EQ(ItemDataSize(&parsed->root), 1u);
    EXPECT_EQ(EncodedItemSize(&parsed->root), body.size());
    EXPECT_EQ(EncodeItemTree(&parsed->root), body);
    ReleaseItem(&parsed->root);

    // Dropping the U1's data byte makes the innermost item incomplete. The parse fails, and the
    // root keeps its count of 1.
    body.pop_back();
    auto cut = Parse(body);
    EXPECT_EQ(cut->next, nullptr);
    EXPECT_EQ(cut->root.count, 1u);  // the partial tree is released by ~Parsed
}

// ReleaseItem skips nodes whose count or format is 0, so data it does not own, here a stack byte,
// is never freed. A null node is ignored.
TEST(ItemNodeTest, ReleaseLeavesEmptyNodesAlone) {
    uint8_t stackByte = 0;
    ITEM_NODE noCount{UINT_1_TYPE, 0, &stackByte, nullptr};
    ITEM_NODE noFormat{0, 1, &stackByte, nullptr};
    ReleaseItem(&noCount);
    ReleaseItem(&noFormat);
    ReleaseItem(nullptr);
    EXPECT_EQ(noCount.data, &stackByte);
    EXPECT_EQ(noFormat.data, &stackByte);

    ITEM_NODE leaf = Leaf(UINT_2_TYPE, 1, HostBytes<uint16_t>({9}));
    ReleaseItem(&leaf);
    EXPECT_EQ(leaf.data, nullptr);
    // Releasing a heap leaf frees its data, clears the pointer, and zeroes the format.
    EXPECT_EQ(leaf.format, 0);
}

TEST(ItemNodeTest, DriverTreeFunctions) {
    ITEM_NODE tree = List({Leaf(UINT_2_TYPE, 2, HostBytes<uint16_t>({1, 2})),
                           Leaf(ASCII_TYPE, 3, HostBytes<char>({'a', 'b', 'c'})),
                           Leaf(FT_8_TYPE, 1, HostBytes<double>({0.5}))});
    RECEIVE_DATA record{};
    record.pItem = &tree;
    // The first call returns the record's pItem, and a null record gives null.
    EXPECT_EQ(HSMS_SS_InitialReceivedMessageData(&record), &tree);
    EXPECT_EQ(HSMS_SS_InitialReceivedMessageData(nullptr), nullptr);
    uint32_t count = 0;
    // The list's member array is returned and its count is written out. For a list and for a leaf
    // alike, GetItemLength returns the node's count: 3 members, or 3 characters.
    ITEM_NODE* members = HSMS_SS_GetListItemData(&tree, &count);
    EXPECT_EQ(members, tree.members);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(HSMS_SS_GetItemLength(&tree), 3u);
    EXPECT_EQ(HSMS_SS_GetItemLength(&members[1]), 3u);

    uint16_t u2[2] = {};
    // GetItemData copies the node's data into the buffer and returns the next sibling while index
    // + 1 < total. At the last index, 2 of 3, it returns the node itself.
    EXPECT_EQ(HSMS_SS_GetItemData(&members[0], 3, 0, 2, UINT_2_TYPE, u2), &members[1]);
    EXPECT_EQ(u2[1], 2);
    char text[8] = {};
    // The buffer is zeroed, so copying 3 bytes leaves a terminated string.
    EXPECT_EQ(HSMS_SS_GetItemData(&members[1], 3, 1, 3, ASCII_TYPE, text), &members[2]);
    EXPECT_STREQ(text, "abc");
    double f8 = 0;
    EXPECT_EQ(HSMS_SS_GetItemData(&members[2], 3, 2, 1, FT_8_TYPE, &f8), &members[2]);  // last
    EXPECT_EQ(f8, 0.5);

    // Outside 0 <= index < total: nothing copied, the same node returned.
    char untouched[8] = "zzzzzzz";
    EXPECT_EQ(HSMS_SS_GetItemData(&members[1], 3, 3, 3, ASCII_TYPE, untouched), &members[1]);
    EXPECT_EQ(HSMS_SS_GetItemData(&members[1], 0, 0, 3, ASCII_TYPE, untouched), &members[1]);
    EXPECT_EQ(HSMS_SS_GetItemData(&members[1], 3, -1, 3, ASCII_TYPE, untouched), &members[1]);
    // A list node copies nothing even when its index is valid.
    EXPECT_EQ(HSMS_SS_GetItemData(&tree, 1, 0, 3, LIST_TYPE, untouched), &tree);  // a list
    EXPECT_STREQ(untouched, "zzzzzzz");
    // A count above the node's own never reads past its data.
    EXPECT_EQ(HSMS_SS_GetItemData(&members[1], 3, 1, 7, ASCII_TYPE, untouched), &members[2]);
    EXPECT_STREQ(untouched, "abczzzz");

    // The tree's data and member arrays are all from the C heap, so ReleaseItem frees them.
    ReleaseItem(&tree);
}

}  // namespace
