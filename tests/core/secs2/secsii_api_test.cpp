/*
 * Tests the handle-based SECS-II encoder and decoder API through its integer result codes. Each
 * function reports a null argument, a handle of the wrong kind or already deleted, and bad input
 * as distinct small numbers, and the tests pin those numbers down case by case. A fixture creates
 * handles and deletes whatever is left at teardown. Encoded reads an encoder's bytes by asking for
 * the size, then copying. A replaced global operator new can make allocations on the test's thread
 * throw, so the API is seen turning allocation failures into result codes and leaving the encoder
 * unchanged.
 */
#include <gtest/gtest.h>
#include <tolva/secsii.h>

#include "support/bytes.h"
#include "support/wait.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

// Allocation failures on demand, to see exceptions turned into result codes.
namespace {
// Thread-local, so only allocations made on the thread that set it fail.
thread_local bool failAllocations = false;

// Sets the flag for one scope and clears it on exit, so allocations after the scope, including
// gtest's own, work again.
struct FailingAllocations {
    FailingAllocations() { failAllocations = true; }
    ~FailingAllocations() { failAllocations = false; }
};
}  // namespace

// The replacements pair malloc with free, which gcc cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (failAllocations)
        throw std::bad_alloc();
    // A zero-byte request still gets a block, since operator new must return a non-null pointer
    // for size 0.
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}
// Both deletes call free to match the malloc in operator new. The sized form ignores the size.
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
#pragma GCC diagnostic pop

namespace {

using tolva_test::Bytes;
using tolva_test::FromHex;
using tolva_test::Hex;
using tolva_test::HostBytes;

// Encoders and decoders made for one test and deleted after it.
class SecsiiApiTest : public ::testing::Test {
  protected:
    // Only handles made through Encoder and Decoder are listed here. A handle a test deletes
    // itself is created directly, so it is never deleted twice.
    void TearDown() override {
        for (void* encoder : encoders_)
            SECSII_DeleteEncoder(encoder);
        for (void* decoder : decoders_)
            SECSII_DeleteDecoder(decoder);
    }
    void* Encoder() {
        void* encoder = SECSII_CreateEncoder();
        EXPECT_NE(encoder, nullptr);
        encoders_.push_back(encoder);
        return encoder;
    }
    void* Decoder(const std::string& hex) {
        // The hex body lives only until this call returns. Afterwards the tests reach its items
        // only through the returned handle.
        const Bytes body = FromHex(hex);
        void* decoder = SECSII_CreateDecoder(body.data(), static_cast<unsigned int>(body.size()));
        EXPECT_NE(decoder, nullptr);
        decoders_.push_back(decoder);
        return decoder;
    }
    static std::string Encoded(void* encoder) {
        uint32_t size = 0;
        // Size first, then a buffer of exactly that size. GetRawData gives 4 when the buffer is
        // smaller, as shown below.
        EXPECT_EQ(SECSII_GetRawDataSize(encoder, &size), 0);
        Bytes bytes(size);
        EXPECT_EQ(SECSII_GetRawData(encoder, bytes.data(), size), 0);
        return Hex(bytes);
    }

    std::vector<void*> encoders_;
    std::vector<void*> decoders_;
};

TEST_F(SecsiiApiTest, EncoderResultCodes) {
    void* encoder = Encoder();
    void* decoder = Decoder("41 00");
    void* deleted = SECSII_CreateEncoder();
    ASSERT_EQ(SECSII_DeleteEncoder(deleted), 0);
    int local = 0;
    const Bytes data = {'a', 'b', 'c', 'd'};
    uint32_t size = 0;
    unsigned char buffer[8];

    // A deleted handle, a pointer to an int and a decoder are all refused as encoders. The code is
    // 3 when the bad handle is the first argument, 4 when it is the encoder being appended, and 5
    // for WriteToFile.
    for (void* bad : {deleted, static_cast<void*>(&local), decoder}) {
        SCOPED_TRACE(bad == deleted ? "deleted" : bad == decoder ? "a decoder" : "foreign");
        EXPECT_EQ(SECSII_DeleteEncoder(bad), 3);
        EXPECT_EQ(SECSII_AddItemToEncoder(bad, 0x40, 1, data.data(), 1), 3);
        EXPECT_EQ(SECSII_AddEncoderToEncoder(bad, encoder), 3);
        EXPECT_EQ(SECSII_AddEncoderToEncoder(encoder, bad), 4);
        EXPECT_EQ(SECSII_GetRawDataSize(bad, &size), 3);
        EXPECT_EQ(SECSII_GetRawData(bad, buffer, sizeof buffer), 3);
        EXPECT_EQ(SECSII_WriteToFile(bad, "unused"), 5);
    }
    // A null first argument gives 1 and a null second argument gives 2. AddItemToEncoder is the
    // exception: it reports a null encoder as 3, like a bad handle.
    EXPECT_EQ(SECSII_DeleteEncoder(nullptr), 1);
    EXPECT_EQ(SECSII_AddItemToEncoder(nullptr, 0x40, 1, data.data(), 1), 3);
    EXPECT_EQ(SECSII_AddEncoderToEncoder(nullptr, encoder), 1);
    EXPECT_EQ(SECSII_AddEncoderToEncoder(encoder, nullptr), 2);
    EXPECT_EQ(SECSII_GetRawDataSize(nullptr, &size), 1);
    EXPECT_EQ(SECSII_GetRawDataSize(encoder, nullptr), 2);
    EXPECT_EQ(SECSII_GetRawData(nullptr, buffer, 8), 1);
    EXPECT_EQ(SECSII_GetRawData(encoder, nullptr, 8), 2);
    EXPECT_EQ(SECSII_WriteToFile(nullptr, "unused"), 1);
    EXPECT_EQ(SECSII_WriteToFile(encoder, nullptr), 2);

    // The format is the bare code, so 0x41, with length bits set, is refused with 3. I8 and U8
    // give 1, a count needing more than three length bytes gives 6, and three bytes for one
    // element of format 0x70 gives 7.
    const struct {
        const char* name;
        int format;
        unsigned int count;
        unsigned int size;
        long result;
    } adds[] = {
        {"A", 0x40, 3, 3, 0},
        {"list", 0x00, 2, 0, 0},
        {"a format byte", 0x41, 1, 4, 3},
        {"negative", -4, 1, 4, 3},
        {"unknown", 0xFC, 1, 4, 3},
        {"above U4", 0xB4, 1, 4, 3},
        {"I8", 0x60, 1, 8, 1},
        {"U8", 0xA0, 1, 8, 1},
        {"too long", 0x20, 0x1000000, 4, 6},
        {"too few bytes", 0x70, 1, 3, 7},
    };
    for (const auto& add : adds) {
        SCOPED_TRACE(add.name);
        EXPECT_EQ(SECSII_AddItemToEncoder(encoder, add.format, add.count, data.data(), add.size),
                  add.result);
    }
    // Only the two accepted items were appended: A "abc" with length 3, then the list header with
    // count 2 and no data.
    EXPECT_EQ(Encoded(encoder), "41 03 61 62 63 01 02");

    void* other = Encoder();
    const Bytes u2 = HostBytes<uint16_t>({0x0102});
    // The U2 value is passed in host order and encoded big-endian as 01 02.
    ASSERT_EQ(SECSII_AddItemToEncoder(other, 0xA8, 1, u2.data(), 2), 0);
    EXPECT_EQ(SECSII_AddEncoderToEncoder(encoder, other), 0);
    // Appending an encoder to itself duplicates its whole content once, so its 11 bytes become 22.
    EXPECT_EQ(SECSII_AddEncoderToEncoder(encoder, encoder), 0);
    EXPECT_EQ(Encoded(other), "A9 02 01 02");
    EXPECT_EQ(Encoded(encoder),
              "41 03 61 62 63 01 02 A9 02 01 02 41 03 61 62 63 01 02 A9 02 01 02");

    ASSERT_EQ(SECSII_GetRawDataSize(other, &size), 0);
    Bytes small(size - 1, 0xEE);
    // A buffer one byte too small gives 4 and is left untouched.
    EXPECT_EQ(SECSII_GetRawData(other, small.data(), size - 1), 4);
    EXPECT_EQ(Hex(small), "EE EE EE");

    void* empty = Encoder();
    EXPECT_EQ(SECSII_GetRawDataSize(empty, &size), 0);
    EXPECT_EQ(size, 0u);
    // An empty encoder reports size 0, and copying zero bytes succeeds.
    EXPECT_EQ(SECSII_GetRawData(empty, buffer, 0), 0);
}

TEST_F(SecsiiApiTest, WriteToFileAndReadBack) {
    tolva_test::TempDir dir;
    const std::string path = dir.path() + "/body.bin";
    void* encoder = Encoder();
    EXPECT_EQ(SECSII_WriteToFile(encoder, path.c_str()), 4);  // nothing to write
    const Bytes u2 = HostBytes<uint16_t>({0x0102});
    // A list header counting one item, then the U2: 2 + 4 = 6 bytes on disk.
    ASSERT_EQ(SECSII_AddItemToEncoder(encoder, 0x00, 1, nullptr, 0), 0);
    ASSERT_EQ(SECSII_AddItemToEncoder(encoder, 0xA8, 1, u2.data(), 2), 0);
    EXPECT_EQ(SECSII_WriteToFile(encoder, path.c_str()), 0);
    EXPECT_EQ(std::filesystem::file_size(path), 6u);
    // Paths that cannot be opened for writing, a missing directory or a directory itself, give 3.
    // This is distinct from the 4 given when the write fails.
    EXPECT_EQ(SECSII_WriteToFile(encoder, (dir.path() + "/missing/body.bin").c_str()), 3);
    EXPECT_EQ(SECSII_WriteToFile(encoder, dir.path().c_str()), 3);  // a directory
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_EQ(SECSII_WriteToFile(encoder, "/dev/full"), 4);  // the write fails
    }

    void* decoder = SECSII_CreateDecoderFromFile(path.c_str());
    ASSERT_NE(decoder, nullptr);
    decoders_.push_back(decoder);
    // The head is the list and the next item is the U2 inside it. Its data comes back in host
    // order, so it equals the host bytes that were added.
    EXPECT_EQ(SECSII_GoToHeadItem(decoder), 0);
    EXPECT_EQ(SECSII_GoToNextItem(decoder), 0);
    unsigned char data[2] = {};
    EXPECT_EQ(SECSII_GetCurrentItemData(decoder, data, 2), 0);
    EXPECT_EQ(Hex(data), Hex(u2));

    // Null, missing and unreadable paths all give no decoder.
    EXPECT_EQ(SECSII_CreateDecoderFromFile(nullptr), nullptr);
    EXPECT_EQ(SECSII_CreateDecoderFromFile((dir.path() + "/missing.bin").c_str()), nullptr);
    EXPECT_EQ(SECSII_CreateDecoderFromFile(dir.path().c_str()), nullptr);  // cannot be read
}

TEST_F(SecsiiApiTest, DecoderWalkResultCodes) {
    void* decoder = Decoder("01 02 41 01 61 A9 02 01 02");
    void* encoder = Encoder();
    // A decoder over no bytes is still a valid handle, so deleting it yields a stale one.
    void* deleted = SECSII_CreateDecoder(nullptr, 0);
    ASSERT_NE(deleted, nullptr);
    ASSERT_EQ(SECSII_DeleteDecoder(deleted), 0);
    int local = 0;
    unsigned char* item = nullptr;
    int32_t format = -1;
    uint32_t size = 0, length = 0;
    unsigned char buffer[8];

    // Bad decoder handles give per-function codes: 2 for delete and the moves, 3 for the address
    // and data getters, 5 for the type getter.
    for (void* bad : {deleted, static_cast<void*>(&local), encoder}) {
        SCOPED_TRACE(bad == deleted ? "deleted" : bad == encoder ? "an encoder" : "foreign");
        EXPECT_EQ(SECSII_DeleteDecoder(bad), 2);
        EXPECT_EQ(SECSII_GetHeadItemAddress(bad, &item), 3);
        EXPECT_EQ(SECSII_GetNextItemAddress(bad, buffer, &item), 3);
        EXPECT_EQ(SECSII_GoToHeadItem(bad), 2);
        EXPECT_EQ(SECSII_GoToNextItem(bad), 2);
        EXPECT_EQ(SECSII_GetCurrentItemTypeSizeLength(bad, &format, &size, &length), 5);
        EXPECT_EQ(SECSII_GetCurrentItemData(bad, buffer, 8), 3);
    }
    // Null pointers are numbered by their argument position, from 1.
    EXPECT_EQ(SECSII_DeleteDecoder(nullptr), 1);
    EXPECT_EQ(SECSII_GetHeadItemAddress(nullptr, &item), 1);
    EXPECT_EQ(SECSII_GetHeadItemAddress(decoder, nullptr), 2);
    EXPECT_EQ(SECSII_GetNextItemAddress(nullptr, buffer, &item), 1);
    EXPECT_EQ(SECSII_GetNextItemAddress(decoder, nullptr, &item), 2);
    EXPECT_EQ(SECSII_GetNextItemAddress(decoder, buffer, nullptr), 3);
    EXPECT_EQ(SECSII_GoToHeadItem(nullptr), 1);
    EXPECT_EQ(SECSII_GoToNextItem(nullptr), 1);
    EXPECT_EQ(SECSII_GetCurrentItemTypeSizeLength(nullptr, &format, &size, &length), 1);
    EXPECT_EQ(SECSII_GetCurrentItemTypeSizeLength(decoder, nullptr, &size, &length), 2);
    EXPECT_EQ(SECSII_GetCurrentItemTypeSizeLength(decoder, &format, nullptr, &length), 3);
    EXPECT_EQ(SECSII_GetCurrentItemTypeSizeLength(decoder, &format, &size, nullptr), 4);
    EXPECT_EQ(SECSII_GetCurrentItemData(nullptr, buffer, 8), 1);
    EXPECT_EQ(SECSII_GetCurrentItemData(decoder, nullptr, 8), 2);

    // The walk, with the current item after each step.
    EXPECT_EQ(SECSII_GetCurrentItemTypeSizeLength(decoder, &format, &size, &length), 11);
    // Before the first move there is no current item. The type getter gives 11, the data getter 3,
    // and GoToNextItem 4.
    EXPECT_EQ(SECSII_GetCurrentItemData(decoder, buffer, 8), 3);
    EXPECT_EQ(SECSII_GoToNextItem(decoder), 4);
    // Each step moves, then inspects. The list reports size 0 and length 2, and its data getter
    // gives 8. Length counts elements, so the A's one byte and the U2's two bytes are both length
    // 1.
    const struct {
        long move;
        int32_t format;
        uint32_t size;
        uint32_t length;
        long data;
    } steps[] = {{0, 0x00, 0, 2, 8}, {0, 0x40, 1, 1, 0}, {0, 0xA8, 2, 1, 0}};
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(i == 0 ? SECSII_GoToHeadItem(decoder) : SECSII_GoToNextItem(decoder),
                  steps[i].move);
        EXPECT_EQ(SECSII_GetCurrentItemTypeSizeLength(decoder, &format, &size, &length), 0);
        EXPECT_EQ(format, steps[i].format);
        EXPECT_EQ(size, steps[i].size);
        EXPECT_EQ(length, steps[i].length);
        EXPECT_EQ(SECSII_GetCurrentItemData(decoder, buffer, 8), steps[i].data);
    }
    // A one-byte buffer for the two-byte U2 gives 5. Moving past the last item gives 5 once, then
    // 4.
    EXPECT_EQ(SECSII_GetCurrentItemData(decoder, buffer, 1), 5);
    EXPECT_EQ(SECSII_GoToNextItem(decoder), 5);
    EXPECT_EQ(SECSII_GoToNextItem(decoder), 4);

    // The same items by address.
    unsigned char* head = nullptr;
    ASSERT_EQ(SECSII_GetHeadItemAddress(decoder, &head), 0);
    unsigned char* next = nullptr;
    // The item after the list header is its first child, two bytes in. The U2 at offset 5 is last,
    // so its next address is null and the result is still 0.
    ASSERT_EQ(SECSII_GetNextItemAddress(decoder, head, &next), 0);
    EXPECT_EQ(next, head + 2);
    ASSERT_EQ(SECSII_GetNextItemAddress(decoder, head + 5, &next), 0);
    EXPECT_EQ(next, nullptr);

    // A truncated body: the walk says where it stops.
    void* truncated = Decoder("A5 01 07 41 05 61");
    // The U1 is whole, but the A claims 5 bytes where only 1 remains. The move onto it gives 6 and
    // later moves give 4.
    EXPECT_EQ(SECSII_GoToHeadItem(truncated), 0);
    EXPECT_EQ(SECSII_GoToNextItem(truncated), 6);
    EXPECT_EQ(SECSII_GoToNextItem(truncated), 4);
    void* cutHead = Decoder("42 01");
    // Two length bytes are promised but only one is present. GoToHeadItem gives 6 and the head
    // address is null, with result 0.
    EXPECT_EQ(SECSII_GoToHeadItem(cutHead), 6);
    ASSERT_EQ(SECSII_GetHeadItemAddress(cutHead, &head), 0);
    EXPECT_EQ(head, nullptr);
    void* unknown = Decoder("F1 00");
    // An unknown format byte can become the current item, but its data cannot be read, which gives
    // 7.
    ASSERT_EQ(SECSII_GoToHeadItem(unknown), 0);
    EXPECT_EQ(SECSII_GetCurrentItemData(unknown, buffer, 8), 7);
    void* empty = SECSII_CreateDecoder(nullptr, 0);
    decoders_.push_back(empty);
    // An empty body moves to head with 0 yet has no current item, so the type getter gives 11. A
    // null body with a nonzero size creates no decoder.
    EXPECT_EQ(SECSII_GoToHeadItem(empty), 0);
    EXPECT_EQ(SECSII_GetCurrentItemTypeSizeLength(empty, &format, &size, &length), 11);
    EXPECT_EQ(SECSII_CreateDecoder(nullptr, 3), nullptr);
}

TEST_F(SecsiiApiTest, ByteOrderOfItemDataAndCurrentItemData) {
    void* decoder = Decoder("A9 02 01 02 71 08 00 00 00 01 FF FF FF FE 41 02 68 69");
    unsigned char* item = nullptr;
    ASSERT_EQ(SECSII_GetHeadItemAddress(decoder, &item), 0);
    unsigned char wire[2] = {}, host[2] = {};
    // GetItemData copies the wire bytes as they are, while GetCurrentItemData converts to host
    // order. The expected 02 01 assumes a little-endian host.
    EXPECT_EQ(SECSII_GetItemData(item, wire, 2), 0);
    ASSERT_EQ(SECSII_GoToHeadItem(decoder), 0);
    EXPECT_EQ(SECSII_GetCurrentItemData(decoder, host, 2), 0);
    EXPECT_EQ(Hex(wire), "01 02");
    EXPECT_EQ(Hex(host), "02 01");

    ASSERT_EQ(SECSII_GoToNextItem(decoder), 0);
    int32_t values[2] = {};
    // The I4 getter takes the buffer size in bytes and yields host-order signed values.
    EXPECT_EQ(SECSII_GetCurrentItemDataI4(decoder, values, sizeof values), 0);
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[1], -2);
    ASSERT_EQ(SECSII_GoToNextItem(decoder), 0);
    char text[2] = {};
    EXPECT_EQ(SECSII_GetCurrentItemDataA(decoder, text, 2), 0);
    EXPECT_EQ(std::string(text, 2), "hi");
}

TEST(SecsiiItemAddressTest, ResultCodes) {
    // Size is in data bytes and length in elements: A9 04 gives format 0xA8, size 4 and length 2.
    // A list gives size 0 and its item count. The unknown byte F1 reports format 0xFC with zero
    // size and length.
    const struct {
        const char* item;
        unsigned int bufferSize;
        long result;
        const char* data;
        int32_t format;
        uint32_t size;
        uint32_t length;
    } cases[] = {
        {"A9 04 01 02 03 04", 4, 0, "01 02 03 04", 0xA8, 4, 2},
        {"A9 04 01 02 03 04", 3, 5, "", 0xA8, 4, 2},
        {"01 03", 4, 4, "", 0x00, 0, 3},
        {"F1 02 AA BB", 4, 3, "", 0xFC, 0, 0},
        {"41 00", 0, 0, "", 0x40, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        const Bytes item = FromHex(c.item);
        // One spare byte past bufferSize keeps the 0xEE fill. The data is compared only when the
        // call succeeds.
        Bytes buffer(c.bufferSize + 1, 0xEE);
        EXPECT_EQ(SECSII_GetItemData(item.data(), buffer.data(), c.bufferSize), c.result);
        if (c.result == 0) {
            EXPECT_EQ(Hex({buffer.data(), c.bufferSize}), c.data);
        }
        int32_t format = -1;
        uint32_t size = 99, length = 99;
        // The type getter succeeds in every case, even where reading the data failed.
        EXPECT_EQ(SECSII_GetItemTypeSizeLength(item.data(), &format, &size, &length), 0);
        EXPECT_EQ(format, c.format);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(length, c.length);
    }
    const Bytes item = FromHex("41 00");
    unsigned char buffer[1];
    int32_t format;
    uint32_t size, length;
    // Null arguments are numbered by position, as in the decoder functions.
    EXPECT_EQ(SECSII_GetItemData(nullptr, buffer, 1), 1);
    EXPECT_EQ(SECSII_GetItemData(item.data(), nullptr, 1), 2);
    EXPECT_EQ(SECSII_GetItemTypeSizeLength(nullptr, &format, &size, &length), 1);
    EXPECT_EQ(SECSII_GetItemTypeSizeLength(item.data(), nullptr, &size, &length), 2);
    EXPECT_EQ(SECSII_GetItemTypeSizeLength(item.data(), &format, nullptr, &length), 3);
    EXPECT_EQ(SECSII_GetItemTypeSizeLength(item.data(), &format, &size, nullptr), 4);
}

TEST_F(SecsiiApiTest, ExceptionsBecomeResultCodes) {
    void* encoder = Encoder();
    void* other = Encoder();
    const Bytes data(4096, 0x11);
    // other receives its item before allocations start failing, so it is ready for the append
    // under test.
    ASSERT_EQ(SECSII_AddItemToEncoder(other, 0x20, 4096, data.data(), 4096), 0);
    {
        // Within this scope every operator new on this thread throws. Creating handles returns
        // null and the adds report 4 and 5 instead of letting bad_alloc escape.
        FailingAllocations failing;
        EXPECT_EQ(SECSII_CreateEncoder(), nullptr);
        EXPECT_EQ(SECSII_CreateDecoder(data.data(), 16), nullptr);
        EXPECT_EQ(SECSII_AddItemToEncoder(encoder, 0x20, 4096, data.data(), 4096), 4);
        EXPECT_EQ(SECSII_AddEncoderToEncoder(encoder, other), 5);
    }
    // Nothing was appended by the failed calls.
    uint32_t size = 99;
    // size starts at 99, so a zero shows the call wrote it: the encoder is still empty after the
    // failed calls.
    EXPECT_EQ(SECSII_GetRawDataSize(encoder, &size), 0);
    EXPECT_EQ(size, 0u);
}

}  // namespace
