// Linked against the shared core library: the C++ names below resolve only if
// it exports them, and dlsym finds the C names only in its dynamic symbols.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <tolva/hsms_ss.h>
#include <tolva/secs2/decoder.h>
#include <tolva/secs2/encoder.h>
#include <tolva/secs2/items.h>
#include <tolva/secsi.h>
#include <tolva/secsii.h>
#include <tolva/tolva.h>

#include <string>

namespace {

class CoreExportsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        handle_ = dlopen(TOLVA_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        // ASSERT_NE is fatal here, so googletest skips the test body when the library cannot be
        // loaded, and the message carries the loader's reason from dlerror().
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    // TearDown still runs after a failed SetUp, so the handle can be null at this point.
    void TearDown() override {
        if (handle_ != nullptr)
            dlclose(handle_);
    }
    // Function is a plain function type, such as the decltype of a declared function, so the
    // result is a typed function pointer. It is null when the name is not in the library's dynamic
    // symbols. The caller must name a type that matches the real signature, because the cast
    // itself checks nothing.
    template <typename Function>
    Function* Resolve(const char* name) {
        return reinterpret_cast<Function*>(dlsym(handle_, name));
    }
    void* handle_ = nullptr;
};

// Each C name looked up here must be found through the handle of the loaded library, not through
// the test binary's own symbols.
TEST_F(CoreExportsTest, EveryItemFunctionNameResolves) {
    const char* names[] = {
        "Tolva_DataItemIn",
        "Tolva_DataItemOut",
        "Tolva_GetDataItemType",
        "Tolva_GetDataItemBytes",
        "Tolva_DataItemInSkip",
        "HSMS_SS_DecodeItemData",
        "HSMS_SS_EncodeItemData",
        "HSMS_SS_InitialReceivedMessageData",
        "HSMS_SS_GetListItemData",
        "HSMS_SS_GetItemLength",
        "HSMS_SS_GetItemData",
        "SECSI_DecodeItemData",
        "SECSI_EncodeItemData",
        "SECSI_GetItemType",
        "SECSI_GetItemByteSize",
        "SECSI_SkipItems",
        "SECSI_SumItems",
        "SECSII_CreateEncoder",
        "SECSII_DeleteEncoder",
        "SECSII_AddItemToEncoder",
        "SECSII_AddEncoderToEncoder",
        "SECSII_GetRawDataSize",
        "SECSII_GetRawData",
        "SECSII_WriteToFile",
        "SECSII_CreateDecoder",
        "SECSII_CreateDecoderFromFile",
        "SECSII_DeleteDecoder",
        "SECSII_GetHeadItemAddress",
        "SECSII_GetNextItemAddress",
        "SECSII_GoToHeadItem",
        "SECSII_GoToNextItem",
        "SECSII_GetCurrentItemTypeSizeLength",
        "SECSII_GetCurrentItemData",
        "SECSII_GetCurrentItemDataA",
        "SECSII_GetCurrentItemDataI4",
        "SECSII_GetItemData",
        "SECSII_GetItemTypeSizeLength",
    };
    // The name is streamed into the failure message, so a missing export is reported by name
    // instead of by loop position.
    for (const char* name : names)
        EXPECT_NE(dlsym(handle_, name), nullptr) << name;
    // Internals stay hidden.
    EXPECT_EQ(dlsym(handle_, "_ZN6SECSII3Raw10DataItemInEPhlPmPv"), nullptr);
}

// The driver's object, handler and send functions must all be exported.
TEST_F(CoreExportsTest, EveryHsmsDriverFunctionResolves) {
    for (const char* name :
         {"HSMS_SS_CreateObject", "HSMS_SS_InitialObject", "HSMS_SS_StartObject",
          "HSMS_SS_StopObject", "HSMS_SS_DeleteObject", "HSMS_SS_SetDeviceID", "HSMS_SS_SetTolvaID",
          "HSMS_SS_InstallHandler", "HSMS_SS_InstallHandler2", "HSMS_SS_EnableLogFunc",
          "HSMS_SS_EnableFlowControlFunc", "HSMS_SS_SetLinkTestPeriod",
          "HSMS_SS_SendLinkTestRequest", "HSMS_SS_SetSystemBytes", "HSMS_SS_GetSystemBytes",
          "HSMS_SS_SendDataMessage", "HSMS_SS_SendRawMessage", "HSMS_SS_SendRawMessage2",
          "HSMS_SS_FreeReceivedData"}) {
        EXPECT_NE(dlsym(handle_, name), nullptr) << name;
    }
    // SetMaxLength is checked on its own, outside the list above.
    EXPECT_NE(dlsym(handle_, "HSMS_SS_SetMaxMessageLength"), nullptr);
}

// Each operation is exported under up to three prefixes. The test builds each name from the
// prefix, calls it through a pointer typed from the Tolva_ declaration, and expects the same
// results, so every alias must share that signature. Tolva_ uses the session-style names, and the
// other two prefixes use codec-style names.
TEST_F(CoreExportsTest, EveryNameOfAnOperationDoesTheSame) {
    using In = decltype(Tolva_DataItemIn);
    using Out = decltype(Tolva_DataItemOut);
    using Query = decltype(Tolva_GetDataItemType);
    using Skip = decltype(Tolva_DataItemInSkip);
    unsigned char abc[] = {'a', 'b', 'c'};
    for (const char* prefix : {"Tolva_", "HSMS_SS_", "SECSI_"}) {
        const std::string p = prefix;
        // session selects the Tolva_ spelling of each name. The other prefixes share one spelling.
        const bool session = p == "Tolva_";
        SCOPED_TRACE(p);
        auto* out = Resolve<Out>((p + (session ? "DataItemOut" : "EncodeItemData")).c_str());
        auto* in = Resolve<In>((p + (session ? "DataItemIn" : "DecodeItemData")).c_str());
        ASSERT_NE(out, nullptr);
        ASSERT_NE(in, nullptr);
        // Eight zeroed bytes are enough for the two items written below, which take seven. The
        // last byte stays 0.
        unsigned char body[8] = {};
        // The return is the number of bytes written. The list header takes 2 bytes, and the ASCII
        // item takes 2 header bytes plus 3 data bytes, giving 5. It is written at offset 2, so the
        // ASCII item ends at body + 7.
        ASSERT_EQ(out(body, 2, LIST_TYPE, nullptr), 2);
        ASSERT_EQ(out(body + 2, 3, ASCII_TYPE, abc), 5);
        unsigned long count = 0;
        unsigned char text[3] = {};
        // Decoding returns a pointer just past the item, here body + 2 + 5, and writes the element
        // count and the data.
        EXPECT_EQ(in(body + 2, ASCII_TYPE, &count, text), body + 7);
        EXPECT_EQ(count, 3u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 3), "abc");
        if (p == "HSMS_SS_")
            continue;  // the driver exports the two above only
        // One function type, Query, serves both the type lookup and the byte-size lookup, because
        // they share a signature.
        auto* type = Resolve<Query>((p + (session ? "GetDataItemType" : "GetItemType")).c_str());
        auto* bytes =
            Resolve<Query>((p + (session ? "GetDataItemBytes" : "GetItemByteSize")).c_str());
        auto* skip = Resolve<Skip>((p + (session ? "DataItemInSkip" : "SkipItems")).c_str());
        ASSERT_NE(type, nullptr);
        ASSERT_NE(bytes, nullptr);
        ASSERT_NE(skip, nullptr);
        // The type is read from the list header. The byte size 3 comes from the ASCII header.
        // Stepping over two items from the start counts the list header as one item and the ASCII
        // item as the second, which lands at body + 7.
        EXPECT_EQ(type(body), LIST_TYPE);
        EXPECT_EQ(bytes(body + 2), 3);
        EXPECT_EQ(skip(body, 2), body + 7);
    }
    // A count of zero sums to 0 without reading the bytes.
    EXPECT_EQ(SECSI_SumItems(reinterpret_cast<unsigned char*>(abc), 0), 0);
}

// No dlopen is used here. These calls resolve at link time, so the C++ classes and functions must
// be exported by the shared library.
TEST(CoreExportsLinkTest, CodecClassAndFunctionsComeFromTheSharedLibrary) {
    EXPECT_EQ(SECSII::TypeSize(SECSII::ITEM_U4), 4u);
    // The int overload takes a format code, so a format byte such as 0x41 is unknown to it. The
    // pointer overload reads a format byte and accepts 0x41.
    EXPECT_EQ(SECSII::ItemType(0x41), SECSII::ITEM_UNKNOWN);
    const unsigned char format = 0x41;
    EXPECT_EQ(SECSII::ItemType(&format), SECSII::ITEM_A);
    EXPECT_TRUE(SECSII::LittleEndian());
    SECSII::CEncoder encoder, other;
    // AddItem returns 0 on success. An empty list is two bytes. Adding one encoder to another
    // appends its bytes, so other.Size() is 2.
    EXPECT_EQ(encoder.AddItem(SECSII::ITEM_L, 0, nullptr, 0), 0);
    EXPECT_EQ(other.AddItem(encoder), 0);
    EXPECT_EQ(other.Size(), 2u);
    // Given no file, WriteToFile reports 0 bytes written.
    EXPECT_EQ(other.WriteToFile(nullptr), 0u);
    // An ITEM_NODE holds its format, count, data and members in that order. With count 0,
    // GetItemLength returns 0.
    ITEM_NODE node{UINT_1_TYPE, 0, nullptr, nullptr};
    EXPECT_EQ(HSMS_SS_GetItemLength(&node), 0u);
}

TEST(CoreExportsLinkTest, DecoderAndItemObjectsComeFromTheSharedLibrary) {
    using namespace SECSII;
    // The body is a list of two: an ASCII item of 1 byte, then a U2 item of two data bytes. That
    // is 2 + 3 + 4 = 9 bytes.
    const unsigned char body[] = {0x01, 0x02, 0x41, 0x01, 0x61, 0xA9, 0x02, 0x01, 0x02};
    CDecoder decoder(body, sizeof body);
    ASSERT_EQ(decoder.GoToHeadItem(), 0);
    ASSERT_EQ(decoder.GoToNextItem(), 0);
    std::string text;
    // Head() is the list, so Next(Head()) is the ASCII member, and its description is the one-line
    // form compared below.
    EXPECT_EQ(CDecoder::DescriptItem(decoder.Next(decoder.Head()), text), 0);
    EXPECT_EQ(text, "<A[1] \"a\">");
    CItemSet set;
    // Parsing the body into objects and encoding them again must give back all 9 bytes.
    ASSERT_EQ(CDecoder::UnscrambleRawData(&set, body, sizeof body), 0);
    CEncoder encoder;
    EXPECT_EQ(set.Encode(encoder), 0);
    EXPECT_EQ(encoder.Size(), sizeof body);
    // Every format's class, made here through the exported constructors.
    const uint16_t values[] = {1, 2};
    CItem<uint16_t, ITEM_U2> u2(values, 2);
    EXPECT_EQ(u2.ItemLength(), 2u);
    CBooleanItem boolean;
    CListItem list;
    // AppendMember takes ownership of the item NewItem returns, and the list encodes into the same
    // encoder after the set's bytes.
    list.AppendMember(NewItem(ITEM_F4));
    EXPECT_EQ(list.Encode(encoder), 0);
    // The unique_ptr from NewItem lives only until the end of this expression, so the check
    // creates and frees the item.
    EXPECT_NE(dynamic_cast<CListItem*>(NewItem(ITEM_L).get()), nullptr);

    // The C API hands back an opaque handle over the same body. Deleting it returns 0.
    void* handle = SECSII_CreateDecoder(body, sizeof body);
    EXPECT_EQ(SECSII_GoToHeadItem(handle), 0);
    EXPECT_EQ(SECSII_DeleteDecoder(handle), 0);
}

}  // namespace
