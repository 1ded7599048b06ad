// Item values: encoding, the bounded decoder, numbers and texts.
#include <tolva/gem/value.h>

#include <gtest/gtest.h>

namespace {

using Tolva::Gem::Format;
using Tolva::Gem::Value;

std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
    return {b.begin(), b.end()};
}

TEST(GemValue, EncodesAndDecodesBackToTheSameBytes) {
    struct Case {
        Value value;
        std::vector<uint8_t> wire;
    } cases[] = {
        {Value::List(), Bytes({0x01, 0x00})},
        {Value::Text("abc"), Bytes({0x41, 0x03, 'a', 'b', 'c'})},
        {Value::U2(0x0102), Bytes({0xA9, 0x02, 0x01, 0x02})},
        {Value::I1(-1), Bytes({0x65, 0x01, 0xFF})},
        {Value::U8(0x0102030405060708ull), Bytes({0xA1, 0x08, 1, 2, 3, 4, 5, 6, 7, 8})},
        {Value::Bool(true), Bytes({0x25, 0x01, 0x01})},
        {Value::F4(1.0f), Bytes({0x91, 0x04, 0x3F, 0x80, 0x00, 0x00})},
        {Value::Empty(Format::U4), Bytes({0xB1, 0x00})},
        {Value::List({Value::U1(7), Value::List({Value::Binary({0xAB})})}),
         Bytes({0x01, 0x02, 0xA5, 0x01, 0x07, 0x01, 0x01, 0x21, 0x01, 0xAB})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.Encode(), c.wire) << c.value.ToSml();
        Value back;
        ASSERT_TRUE(Value::Decode(c.wire.data(), c.wire.size(), back)) << c.value.ToSml();
        EXPECT_EQ(back, c.value) << c.value.ToSml();
    }
    // Three length bytes from 65,536 data bytes on.
    const std::vector<uint8_t> big(65536, 0x55);
    const std::vector<uint8_t> wire = Value::Binary(big.data(), big.size()).Encode();
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 4),
              Bytes({0x23, 0x01, 0x00, 0x00}));
}

TEST(GemValue, DecoderRefusesWhatIsNoSingleWholeItem) {
    std::vector<uint8_t> deep;
    for (unsigned i = 0; i <= Value::kMaxDepth; ++i)
        deep.insert(deep.end(), {0x01, 0x01});
    deep.insert(deep.end(), {0x01, 0x00});
    const std::vector<uint8_t> cases[] = {
        {},                                  // nothing
        Bytes({0x41}),                       // header cut short
        Bytes({0x41, 0x03, 'a'}),            // data cut short
        Bytes({0x01, 0x02, 0xA5, 0x01, 1}),  // a member missing
        Bytes({0x01, 0xFF}),                 // a count no bytes can hold
        Bytes({0xFD, 0x00}),                 // no such format
        Bytes({0x40, 0x00}),                 // no length bytes
        Bytes({0xA9, 0x03, 0, 1, 2}),        // half an element
        Bytes({0xA5, 0x01, 1, 0xA5}),        // bytes after the item
        deep,                                // nested deeper than allowed
    };
    for (const auto& c : cases) {
        Value v;
        EXPECT_FALSE(Value::Decode(c.data(), c.size(), v)) << c.size() << " bytes";
    }
}

TEST(GemValue, NumbersAndIdentifiers) {
    EXPECT_EQ(Value::I2(-300).ToInt(), -300);
    EXPECT_EQ(Value::I2(-300).ToUnsigned(), std::nullopt);
    EXPECT_EQ(Value::U8(~0ull).ToUnsigned(), ~0ull);
    EXPECT_EQ(Value::U8(~0ull).ToInt(), std::nullopt);
    EXPECT_EQ(Value::F8(2.5).ToDouble(), 2.5);
    EXPECT_EQ(Value::F8(2.5).ToId(), std::nullopt);
    EXPECT_EQ(Value::U1(9).ToId(), 9u);
    EXPECT_EQ(Value::I4(-1).ToId(), std::nullopt);
    EXPECT_EQ(Value::Text("7").ToId(), std::nullopt);
    EXPECT_EQ(Value::Empty(Format::U4).ToId(), std::nullopt);
    EXPECT_TRUE(Value::Fits(Format::I1, -128));
    EXPECT_FALSE(Value::Fits(Format::U2, 65536));
    EXPECT_FALSE(Value::Fits(Format::Boolean, 2));
    EXPECT_EQ(Value::List({Value::Text("it's"), Value::Binary({1, 0xFF}), Value::F4(0.5f)}).ToSml(),
              R"(<L <A "it's"> <B 0x01 0xFF> <F4 0.5>>)");
}

}  // namespace
