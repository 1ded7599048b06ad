/*
 * Exercises the SECS-II body decoder: its cursor walk (GoToHeadItem, GoToNextItem, IsEnd) with the
 * result code of each step, the queries and data copies on the current item, the static functions
 * that read an item straight from its address, and how copies, moves and file reads hold their
 * bytes. DecoderOf turns a hex body into a decoder, and Current prints the current item so one
 * string comparison checks type, length and data size together. Most tests are tables run under
 * SCOPED_TRACE, so a failing row names itself. The last test cuts an encoded body after every byte
 * and checks that no walk hands out an item the cut does not hold whole.
 */
#include <gtest/gtest.h>
#include <tolva/secs2/decoder.h>
#include <tolva/secs2/encoder.h>

#include "support/bytes.h"
#include "support/wait.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace SECSII;
using tolva_test::Bytes;
using tolva_test::FromHex;
using tolva_test::Hex;
using tolva_test::HostBytes;

// The decoder has to keep its own copy of the bytes, since body is destroyed when this returns and
// the tests go on using the decoder.
CDecoder DecoderOf(const std::string& hex) {
    const Bytes body = FromHex(hex);
    return CDecoder(body.data(), static_cast<unsigned int>(body.size()));
}

// The current item as "type length size", or "-" when there is none.
std::string Current(const CDecoder& decoder) {
    tag_ItemType type = ITEM_UNKNOWN;
    unsigned int length = 0, size = 0;
    // Only the type query decides whether there is a current item; the length and size results are
    // not checked.
    if (decoder.GetCurrentItemType(type) != 0)
        return "-";
    decoder.GetCurrentItemLength(length);
    decoder.GetCurrentItemDataSize(size);
    // The type prints as its enum value, which is the format byte with the two length-size bits
    // cleared: A (41) prints 64, U1 (A5) 164, B (21) 32, L (01) 0; a list's length is its member
    // count and its data size 0.
    return std::to_string(type) + " " + std::to_string(length) + " " + std::to_string(size);
}

// DuplicateItemData hands back a block the caller must release with std::free; the unique_ptr does
// that at scope end and keeps a null result null.
std::unique_ptr<unsigned char, decltype(&std::free)> Duplicate(const unsigned char* item) {
    return {CDecoder::DuplicateItemData(item), &std::free};
}

TEST(DecoderTest, WalkOfAListWithTwoMembers) {
    CDecoder decoder = DecoderOf("01 02 41 01 61 A5 01 07");
    // Before GoToHeadItem there is no current item, so IsEnd is true and GoToNextItem refuses with
    // 1.
    EXPECT_TRUE(decoder.IsEnd());
    EXPECT_EQ(decoder.GoToNextItem(), 1);
    // The head is the list header itself; the walk is flat, so the list's members follow it as the
    // next items.
    EXPECT_EQ(decoder.GoToHeadItem(), 0);
    EXPECT_EQ(Current(decoder), "0 2 0");
    EXPECT_EQ(decoder.GoToNextItem(), 0);
    EXPECT_EQ(Current(decoder), "64 1 1");
    // Both Check functions return 0 on a match and 2 on a mismatch.
    EXPECT_EQ(decoder.CheckCurrentItemType(ITEM_A), 0);
    EXPECT_EQ(decoder.CheckCurrentItemType(ITEM_J), 2);
    EXPECT_EQ(decoder.CheckCurrentItemLength(1), 0);
    EXPECT_EQ(decoder.CheckCurrentItemLength(2), 2);
    EXPECT_EQ(decoder.GoToNextItem(), 0);
    EXPECT_EQ(Current(decoder), "164 1 1");
    // On the last item IsEnd is still false; only the step past it returns 2 and ends the walk,
    // later steps return 1, and GoToHeadItem starts over.
    EXPECT_FALSE(decoder.IsEnd());
    EXPECT_EQ(decoder.GoToNextItem(), 2);
    EXPECT_TRUE(decoder.IsEnd());
    EXPECT_EQ(decoder.GoToNextItem(), 1);
    EXPECT_EQ(decoder.GoToHeadItem(), 0);
    EXPECT_EQ(Current(decoder), "0 2 0");
}

// Every GoTo result, one letter per call after GoToHeadItem: the walk over
// well-formed, truncated and hostile bodies.
TEST(DecoderTest, WalkResultsOverWholeAndBrokenBodies) {
    // Codes as the rows use them: 0 moved onto a complete item, 2 moved past the last item, 3 the
    // head or next item is cut short and is not handed out, 1 no walk to continue. A list's member
    // count is not checked against the body, an unknown format is stepped over by its length, and
    // a format byte with no length bytes means length 0.
    const struct {
        const char* name;
        const char* body;
        long head;
        std::vector<long> next;  // GoToNextItem results until the walk ends
    } cases[] = {
        {"empty body", "", 0, {1}},
        {"one item", "A5 01 07", 0, {2, 1}},
        {"header cut in the length bytes", "42 01", 3, {1}},
        {"only a format byte", "41", 3, {1}},
        {"data cut short", "41 05 61 62", 3, {1}},
        {"second item cut short", "A5 01 07 B1 04 00 00", 0, {3, 1}},
        {"second header cut", "A5 01 07 43 00", 0, {3, 1}},
        {"list announcing more members than exist", "01 05 41 00", 0, {0, 2, 1}},
        {"list header last", "41 00 01 03", 0, {0, 2, 1}},
        {"16 MB claimed in three length bytes", "23 FF FF FF 00", 3, {1}},
        {"unknown format stepped over by its length", "F1 02 AA BB A5 01 07", 0, {0, 2}},
        {"no length bytes: length 0", "40 A5 01 07", 0, {0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CDecoder decoder = DecoderOf(c.body);
        EXPECT_EQ(decoder.GoToHeadItem(), c.head);
        // An empty body's head still returns 0, so IsEnd right after it is true only for a failed
        // head or an empty body.
        EXPECT_EQ(decoder.IsEnd(), c.head != 0 || decoder.Size() == 0);
        for (long expected : c.next)
            EXPECT_EQ(decoder.GoToNextItem(), expected);
        EXPECT_TRUE(decoder.IsEnd());
    }
}

TEST(DecoderTest, QueriesWithoutACurrentItemChangeNothing) {
    CDecoder decoder = DecoderOf("A5 01 07");
    // Sentinel values show which outputs a failed query leaves as they were.
    tag_ItemType type = ITEM_B;
    unsigned int length = 99, size = 99;
    unsigned char buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // No GoToHeadItem has run, so every query returns 1 and none writes its output except the data
    // size; the buffer stays all EE.
    EXPECT_EQ(decoder.GetCurrentItemType(type), 1);
    EXPECT_EQ(type, ITEM_B);
    EXPECT_EQ(decoder.GetCurrentItemLength(length), 1);
    EXPECT_EQ(length, 99u);
    EXPECT_EQ(decoder.GetCurrentItemDataSize(size), 1);
    EXPECT_EQ(size, 0u);  // cleared first, whatever the result
    EXPECT_EQ(decoder.CheckCurrentItemType(ITEM_U1), 1);
    EXPECT_EQ(decoder.CheckCurrentItemLength(1), 1);
    EXPECT_EQ(decoder.GetCurrentItemData(buffer, sizeof buffer), 1);
    EXPECT_EQ(Hex(buffer), "EE EE EE EE");
}

TEST(DecoderTest, CurrentItemDataResultsAndHostOrder) {
    // Results of GetCurrentItemData: 0 copied, 6 the item is a list, 5 an unknown format, 3 the
    // buffer is smaller than the data. The unknown item with a 1-byte buffer gives 3, not 5, so
    // the size is checked before the format. The expected copies are those of a little-endian
    // host: each U2 element and the F8 element come out reversed, A as it stands.
    const struct {
        const char* name;
        const char* body;
        unsigned int bufferSize;
        long result;
        const char* copied;
    } cases[] = {
        {"U2 turned to host order", "A9 04 01 02 03 04", 4, 0, "02 01 04 03 EE EE EE EE"},
        {"F8", "81 08 C0 04 00 00 00 00 00 00", 8, 0, "00 00 00 00 00 00 04 C0"},
        {"A as it stands", "41 03 61 62 63", 8, 0, "61 62 63 EE EE EE EE EE"},
        {"empty item", "A5 00", 0, 0, "EE EE EE EE EE EE EE EE"},
        {"list", "01 02", 8, 6, "EE EE EE EE EE EE EE EE"},
        {"8 bytes into 4", "81 08 C0 04 00 00 00 00 00 00", 4, 3, "EE EE EE EE EE EE EE EE"},
        {"unknown format", "F1 02 AA BB", 8, 5, "EE EE EE EE EE EE EE EE"},
        {"unknown format too big", "F1 02 AA BB", 1, 3, "EE EE EE EE EE EE EE EE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CDecoder decoder = DecoderOf(c.body);
        ASSERT_EQ(decoder.GoToHeadItem(), 0);
        // Eight bytes of EE but only bufferSize is passed, so any EE left past the data shows
        // nothing more was written.
        Bytes buffer(8, 0xEE);
        EXPECT_EQ(decoder.GetCurrentItemData(buffer.data(), c.bufferSize), c.result);
        EXPECT_EQ(Hex(buffer), c.copied);
    }
    // The typed forms are the same operation.
    CDecoder decoder = DecoderOf("71 08 00 00 00 01 FF FF FF FE");
    decoder.GoToHeadItem();
    int32_t signedValues[2] = {};
    uint32_t unsignedValues[2] = {};
    EXPECT_EQ(decoder.GetCurrentItemDataInt32(signedValues, sizeof signedValues), 0);
    EXPECT_EQ(signedValues[1], -2);
    EXPECT_EQ(decoder.GetCurrentItemDataUInt32(unsignedValues, sizeof unsignedValues), 0);
    EXPECT_EQ(unsignedValues[0], 1u);
    // A size of 7 is one short of the 8 data bytes, so the typed form fails with 3 like the
    // untyped one.
    EXPECT_EQ(decoder.GetCurrentItemDataUInt32(unsignedValues, 7), 3);
    CDecoder text = DecoderOf("41 02 68 69 A5 01 07");
    text.GoToHeadItem();
    char chars[2] = {};
    EXPECT_EQ(text.GetCurrentItemDataASCII(chars, 2), 0);
    EXPECT_EQ(std::string(chars, 2), "hi");
    // The step moves from the A item to the U1 item holding 7.
    text.GoToNextItem();
    unsigned char byte = 0;
    EXPECT_EQ(text.GetCurrentItemDataUInt8(&byte, 1), 0);
    EXPECT_EQ(byte, 7);
}

TEST(DecoderTest, StaticFunctionsOnItemAddresses) {
    // The rows hold only the header bytes, yet sizes come out in full, so these functions read
    // just the header. ItemLength is the element count, the data size divided by the element width
    // rounded down (6 bytes of I4 give 1); LengthSizeMatch is true only for a whole number of
    // elements. An unknown format has length 0 and matches only when empty.
    const struct {
        const char* name;
        const char* item;
        tag_ItemType type;
        unsigned int dataSize;
        unsigned int length;
        bool match;
    } cases[] = {
        {"A with two length bytes", "42 01 2C", ITEM_A, 300, 300, true},
        {"A with three length bytes", "43 01 00 00", ITEM_A, 65536, 65536, true},
        {"I4 of 6 bytes", "71 06 00 00 00 01 00 02", ITEM_I4, 6, 1, false},
        {"list of 3", "01 03", ITEM_L, 3, 3, true},
        {"F8", "81 08", ITEM_F8, 8, 1, true},
        {"unknown with data", "F1 02 AA BB", ITEM_UNKNOWN, 2, 0, false},
        {"unknown empty", "F1 00", ITEM_UNKNOWN, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes item = FromHex(c.item);
        EXPECT_EQ(CDecoder::ItemType(item.data()), c.type);
        EXPECT_EQ(CDecoder::DataSize(item.data()), c.dataSize);
        EXPECT_EQ(CDecoder::ItemLength(item.data()), c.length);
        EXPECT_EQ(CDecoder::LengthSizeMatch(item.data()), c.match);
    }
    // A null address gives these neutral values.
    EXPECT_EQ(CDecoder::ItemType(nullptr), ITEM_UNKNOWN);
    EXPECT_EQ(CDecoder::DataSize(nullptr), 0u);
    EXPECT_EQ(CDecoder::ItemLength(nullptr), 0u);
    EXPECT_FALSE(CDecoder::LengthSizeMatch(nullptr));
}

TEST(DecoderTest, CopyAndDuplicateItemData) {
    const struct {
        // Results of CopyItemData: 0 copied, 2 unknown format, 3 a list, 4 data larger than
        // destSize. Multi-byte elements are reversed to host order while a trailing partial
        // element keeps its order: I4 01..06 gives 04 03 02 01 05 06.
        const char* name;
        const char* item;
        unsigned int destSize;
        long result;
        const char* copied;
    } cases[] = {
        {"U2 elements reversed", "A9 04 01 02 03 04", 4, 0, "02 01 04 03 EE EE"},
        {"I4 with a 2-byte remainder kept in order", "71 06 01 02 03 04 05 06", 6, 0,
         "04 03 02 01 05 06"},
        {"B unchanged", "21 02 01 02", 2, 0, "01 02 EE EE EE EE"},
        {"unknown format", "F1 02 AA BB", 6, 2, "EE EE EE EE EE EE"},
        {"list", "01 02", 6, 3, "EE EE EE EE EE EE"},
        {"above destSize", "A9 04 01 02 03 04", 3, 4, "EE EE EE EE EE EE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes item = FromHex(c.item);
        Bytes dest(6, 0xEE);
        EXPECT_EQ(CDecoder::CopyItemData(item.data(), dest.data(), c.destSize), c.result);
        EXPECT_EQ(Hex(dest), c.copied);
        const auto block = Duplicate(item.data());
        // DuplicateItemData takes no destination size, so it gives a block exactly in the rows
        // where only the size limit could fail the copy: results 0 and 4.
        EXPECT_EQ(block != nullptr, c.result == 0 || c.result == 4);
        if (block != nullptr && c.result == 0) {
            // The duplicate holds the same converted bytes as the copy: the first DataSize bytes
            // of the expected string, three hex characters each less the final space (4 bytes give
            // 11 characters).
            EXPECT_EQ(Hex({block.get(), CDecoder::DataSize(item.data())}),
                      std::string(c.copied).substr(0, 3 * CDecoder::DataSize(item.data()) - 1));
        }
    }
    // A null item returns 1, and a null destination returns 4, the same code as a destination that
    // is too small.
    EXPECT_EQ(CDecoder::CopyItemData(nullptr, nullptr, 0), 1);
    const Bytes twoBytes = FromHex("21 02 01 02");
    EXPECT_EQ(CDecoder::CopyItemData(twoBytes.data(), nullptr, 2), 4);
    const Bytes empty = FromHex("41 00");
    EXPECT_NE(Duplicate(empty.data()), nullptr);  // an empty block, still to be freed
    EXPECT_EQ(Duplicate(nullptr), nullptr);
}

TEST(DecoderTest, NextStaysInsideTheBuffer) {
    CDecoder decoder = DecoderOf("01 02 41 01 61 A5 01 07");
    const unsigned char* head = decoder.Head();
    ASSERT_NE(head, nullptr);
    // Next steps over an item's header and data: the list header 01 02 is 2 bytes, so the A item
    // starts at +2; 41 01 61 is 3 bytes, so the U1 item starts at +5.
    unsigned char* second = decoder.Next(head);
    EXPECT_EQ(second, head + 2);
    unsigned char* third = decoder.Next(second);
    EXPECT_EQ(third, head + 5);
    // Next gives null past the last item, for a null address, one past the end and an address
    // outside this decoder's buffer.
    EXPECT_EQ(decoder.Next(third), nullptr);
    EXPECT_EQ(decoder.Next(nullptr), nullptr);
    EXPECT_EQ(decoder.Next(head + 8), nullptr);  // one past the end
    const Bytes elsewhere = FromHex("01 02 41 01 61 A5 01 07");
    EXPECT_EQ(decoder.Next(elsewhere.data()), nullptr);

    CDecoder listLast = DecoderOf("A5 01 07 01 03");
    // A list header ending the buffer is still reached (at +3), and Next from it is null although
    // its three members are missing.
    EXPECT_EQ(listLast.Next(listLast.Next(listLast.Head())), nullptr);
    // A default decoder has no buffer: Head is null, yet GoToHeadItem returns 0 as for an empty
    // body, and IsEnd is true.
    CDecoder empty;
    EXPECT_EQ(empty.Head(), nullptr);
    EXPECT_EQ(empty.GoToHeadItem(), 0);
    EXPECT_TRUE(empty.IsEnd());
    EXPECT_EQ(empty.Size(), 0u);
}

TEST(DecoderTest, SizeConstructorAndBuffer) {
    // The size constructor allocates that many bytes, to be filled through Buffer before the walk
    // starts.
    CDecoder decoder(3u);
    ASSERT_EQ(decoder.Size(), 3u);
    const Bytes body = FromHex("A5 01 07");
    std::copy(body.begin(), body.end(), decoder.Buffer());
    EXPECT_EQ(decoder.GoToHeadItem(), 0);
    EXPECT_EQ(Current(decoder), "164 1 1");
    // A header rewritten to reach past the end is refused, not read.
    decoder.Buffer()[1] = 9;
    unsigned int size = 5;
    unsigned char byte = 0;
    // The length byte now claims 9 bytes where 1 is present: the size query and the data copy
    // return 2, the size is cleared to 0, and the step onward also returns 2.
    EXPECT_EQ(decoder.GetCurrentItemDataSize(size), 2);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(decoder.GetCurrentItemData(&byte, 1), 2);
    EXPECT_EQ(decoder.GoToNextItem(), 2);
    // A null source with a nonzero size gives an empty decoder.
    EXPECT_EQ(CDecoder(nullptr, 5).Size(), 0u);
}

TEST(DecoderTest, CopiesOwnTheirBuffers) {
    auto original = std::make_unique<CDecoder>(DecoderOf("01 02 41 01 61 A5 01 07"));
    original->GoToHeadItem();
    original->GoToNextItem();
    CDecoder copy(*original);
    // pDecoder points back at the object itself; copying sets it to the copy rather than carrying
    // over the original's address.
    EXPECT_EQ(copy.pDecoder, &copy);
    // The copy has a buffer of its own, and the cursor, on the A item, comes along with it.
    EXPECT_NE(copy.Head(), original->Head());
    EXPECT_EQ(Current(copy), "64 1 1");
    CDecoder assigned;
    assigned = copy;
    EXPECT_EQ(assigned.pDecoder, &assigned);
    EXPECT_EQ(Current(assigned), "64 1 1");
    // Self-assignment keeps the buffer and the cursor.
    assigned = assigned;
    EXPECT_EQ(Current(assigned), "64 1 1");
    original.reset();  // the copies keep working on their own bytes
    EXPECT_EQ(copy.GoToNextItem(), 0);
    EXPECT_EQ(Current(copy), "164 1 1");
    EXPECT_EQ(Current(assigned), "64 1 1");

    CDecoder moved(std::move(assigned));
    EXPECT_EQ(moved.pDecoder, &moved);
    EXPECT_EQ(Current(moved), "64 1 1");
    EXPECT_EQ(assigned.Size(), 0u);  // NOLINT(bugprone-use-after-move): left empty
    EXPECT_TRUE(assigned.IsEnd());
    // Move assignment also sets pDecoder to the destination.
    copy = std::move(moved);
    EXPECT_EQ(copy.pDecoder, &copy);
    EXPECT_EQ(Current(copy), "64 1 1");
}

TEST(DecoderTest, ReadsBodiesFromFiles) {
    tolva_test::TempDir dir;
    const std::string path = dir.path() + "/body.bin";
    // Larger than one reading chunk, so the chunks are joined.
    Bytes big(200000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i);
    CEncoder encoder;
    // L[2] of a 200000-byte B and a one-byte A; the B item needs three length bytes.
    encoder.AddItem(ITEM_L, 2, nullptr, 0);
    encoder.AddItem(ITEM_B, static_cast<unsigned int>(big.size()), big.data(),
                    static_cast<unsigned int>(big.size()));
    encoder.AddItem(ITEM_A, 1, reinterpret_cast<const unsigned char*>("x"), 1);
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    // WriteToFile returns the bytes written, which has to be the whole body.
    ASSERT_EQ(encoder.WriteToFile(out), encoder.Size());
    std::fclose(out);

    FILE* in = std::fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    // The FILE constructor takes the bytes from the stream's position to its end as the body.
    CDecoder decoder(in);
    EXPECT_EQ(decoder.Size(), encoder.Size());
    EXPECT_EQ(decoder.GoToHeadItem(), 0);
    EXPECT_EQ(decoder.GoToNextItem(), 0);
    EXPECT_EQ(Current(decoder), "32 200000 200000");
    EXPECT_EQ(decoder.GoToNextItem(), 0);
    EXPECT_EQ(Current(decoder), "64 1 1");
    // From the current position: here the end, so nothing.
    decoder.ReadRawData(in);
    // ReadRawData replaces the buffer, so reading nothing leaves an empty decoder rather than the
    // old body.
    EXPECT_EQ(decoder.Size(), 0u);
    EXPECT_TRUE(decoder.IsEnd());
    std::rewind(in);
    // The last 3 bytes of the file are the A item 41 01 78, so reading from there gives a body of
    // exactly that item.
    std::fseek(in, static_cast<long>(encoder.Size()) - 3, SEEK_SET);
    decoder.ReadRawData(in);
    EXPECT_EQ(decoder.Size(), 3u);
    EXPECT_EQ(decoder.GoToHeadItem(), 0);
    EXPECT_EQ(Current(decoder), "64 1 1");
    decoder.ReadRawData(nullptr);  // changes nothing
    EXPECT_EQ(decoder.Size(), 3u);
    std::fclose(in);

    const std::string emptyPath = dir.path() + "/empty.bin";
    FILE* empty = std::fopen(emptyPath.c_str(), "wb+");
    ASSERT_NE(empty, nullptr);
    // An empty file and a null FILE both give an empty decoder.
    CDecoder nothing(empty);
    std::fclose(empty);
    EXPECT_EQ(nothing.Size(), 0u);
    EXPECT_EQ(CDecoder(static_cast<FILE*>(nullptr)).Size(), 0u);
}

// A body with every format, cut after every byte: each walk stays inside the
// cut (the decoder copies exactly that many bytes, so a sanitizer build sees
// any read beyond), hands out only complete items and says where it stopped.
TEST(DecoderTest, EveryCutOfABodyIsWalkedSafely) {
    CEncoder encoder;
    // Seven items in order: L[3], U4[2], L[2], A "hello", F8, B of 300 bytes, W[2]; the walk
    // visits them flat.
    encoder.AddItem(ITEM_L, 3, nullptr, 0);
    const Bytes u4 = HostBytes<uint32_t>({1, 0xFFFFFFFF});
    encoder.AddItem(ITEM_U4, 2, u4.data(), 8);
    encoder.AddItem(ITEM_L, 2, nullptr, 0);
    encoder.AddItem(ITEM_A, 5, reinterpret_cast<const unsigned char*>("hello"), 5);
    const Bytes f8 = HostBytes<double>({2.5});
    encoder.AddItem(ITEM_F8, 1, f8.data(), 8);
    const Bytes big(300, 0x42);
    encoder.AddItem(ITEM_B, 300, big.data(), 300);
    const Bytes w = HostBytes<uint16_t>({0x41, 0x3042});
    encoder.AddItem(ITEM_W, 2, w.data(), 4);
    const unsigned char* bytes = encoder;
    const Bytes body(bytes, bytes + encoder.Size());
    // Offsets at which the seven items end.
    const std::vector<size_t> ends = {2, 12, 14, 21, 31, 334, 340};
    // Each end is the previous one plus header and data: U4 is 2 + 8, giving 12, and B's 300 bytes
    // need two length bytes, so 31 + 3 + 300 = 334.
    ASSERT_EQ(ends.back(), body.size());

    for (size_t cut = 0; cut <= body.size(); ++cut) {
        SCOPED_TRACE(cut);
        CDecoder decoder(body.data(), static_cast<unsigned int>(cut));
        // complete counts the items wholly inside the cut; clean means the cut is empty or falls
        // on an item boundary.
        size_t complete = 0;
        while (complete < ends.size() && ends[complete] <= cut)
            ++complete;
        const bool clean = cut == 0 || (complete > 0 && ends[complete - 1] == cut);
        long result = decoder.GoToHeadItem();
        // The cursor and the addresses from Head and Next go the same way.
        unsigned char* at = const_cast<unsigned char*>(decoder.Head());
        size_t walked = 0;
        while (result == 0 && !decoder.IsEnd()) {
            ++walked;
            ASSERT_NE(at, nullptr);
            tag_ItemType type;
            decoder.GetCurrentItemType(type);
            EXPECT_EQ(type, CDecoder::ItemType(at));
            unsigned int size = 0;
            ASSERT_EQ(decoder.GetCurrentItemDataSize(size), 0);
            // One spare byte keeps the buffer non-empty for a zero-size item; the comparison with
            // the duplicate leaves it out.
            Bytes data(size + 1);
            const long copied = decoder.GetCurrentItemData(data.data(), size);
            // A list refuses a data copy with 6; any other item copies with 0.
            EXPECT_EQ(copied, type == ITEM_L ? 6 : 0);
            const auto block = Duplicate(at);
            if (type != ITEM_L) {
                EXPECT_TRUE(std::equal(data.begin(), data.end() - 1, block.get()));
            }
            std::string text;
            EXPECT_EQ(CDecoder::DescriptItem(at, text), 0);
            result = decoder.GoToNextItem();
            at = decoder.Next(at);
        }
        // After the last complete item Next gives null, in step with the cursor.
        EXPECT_EQ(at, nullptr);
        EXPECT_EQ(walked, complete);
        // The walk ends with 3 when the cut splits an item, with 2 after a clean cut past at least
        // one item, and with 0 for the empty cut, where IsEnd stops the loop at once.
        EXPECT_EQ(result, !clean ? 3 : walked == 0 ? 0 : 2);
    }
}

}  // namespace
