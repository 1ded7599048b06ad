// Helpers of the format-layer suites: the SML files of the test tree and
// the examples, collections that unload themselves, received messages, and
// message bodies written out by hand (so the expected bytes do not come from
// the code under test).
#pragma once

#include <gtest/gtest.h>
#include <tolva/platform/variant.h>
#include <tolva/tolvax.h>
#include <tolva/tolvax/tolvax.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace formats_test {

using tolva_test::Bytes;
using tolva_test::Hex;

inline std::string Example(const std::string& name) {
    return std::string(TOLVA_SML_EXAMPLES_DIR) + "/" + name;
}
inline std::string Fixture(const std::string& name) {
    return std::string(TOLVA_TEST_SML_DIR) + "/" + name;
}

inline TolvaX::CTolvaX& X() {
    return TolvaX::CTolvaX::Instance();
}

// Nick names no other test of the process uses (the registry is shared).
inline std::string UniqueNick(const std::string& base) {
    static std::atomic<int> next{0};
    return base + "#" + std::to_string(next++);
}

// One file loaded as formats and as tags under one nick name, unloaded at
// the end of the test.
class Loaded {
  public:
    explicit Loaded(const std::string& path, const std::string& base = "test")
        : nick_(UniqueNick(base)) {
        fmtRc_ = X().NewMsgFmtClt(nick_.c_str(), path.c_str());
        tagRc_ = X().NewTagClt(nick_.c_str(), path.c_str());
    }
    ~Loaded() {
        X().DeleteFmtClt(nick_.c_str());
        X().DeleteTagClt(nick_.c_str());
    }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    const char* nick() const { return nick_.c_str(); }
    bool ok() const { return fmtRc_ == 0 && tagRc_ == 0; }

  private:
    std::string nick_;
    long fmtRc_;
    long tagRc_;
};

// A received message with its own copy of the body.
struct Received : EventData {
    Bytes bytes;
    Received(uint32_t stream, uint32_t function, bool wbit, Bytes body = {})
        : EventData{}, bytes(std::move(body)) {
        Stream = stream;
        Function = function;
        WBit = wbit ? 1 : 0;
        BodyLength = static_cast<uint32_t>(bytes.size());
        Body = bytes.empty() ? nullptr : bytes.data();
    }
    Received(const Received&) = delete;
    Received& operator=(const Received&) = delete;
};

// ---- Items written out by hand ----

// Format byte and length, with as few length bytes as the length needs.
inline Bytes Header(uint8_t code, size_t length) {
    if (length <= 0xFF)
        return {static_cast<uint8_t>(code | 1), static_cast<uint8_t>(length)};
    if (length <= 0xFFFF)
        return {static_cast<uint8_t>(code | 2), static_cast<uint8_t>(length >> 8),
                static_cast<uint8_t>(length)};
    return {static_cast<uint8_t>(code | 3), static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline Bytes L(std::initializer_list<Bytes> members) {
    Bytes item = Header(0x00, members.size());
    for (const Bytes& m : members)
        item.insert(item.end(), m.begin(), m.end());
    return item;
}

// Elements of size bytes each, most significant byte first.
template <typename T>
Bytes Numbers(uint8_t code, std::initializer_list<T> values) {
    Bytes item = Header(code, values.size() * sizeof(T));
    for (T v : values) {
        uint8_t raw[sizeof(T)];
        std::memcpy(raw, &v, sizeof(T));
        for (size_t b = sizeof(T); b-- > 0;)
            item.push_back(raw[b]);
    }
    return item;
}

inline Bytes A(const std::string& text) {
    Bytes item = Header(0x40, text.size());
    item.insert(item.end(), text.begin(), text.end());
    return item;
}
inline Bytes B(std::initializer_list<uint8_t> v) {
    return Numbers<uint8_t>(0x20, v);
}
inline Bytes Boolean(std::initializer_list<uint8_t> v) {
    return Numbers<uint8_t>(0x24, v);
}
inline Bytes U1(std::initializer_list<uint8_t> v) {
    return Numbers<uint8_t>(0xA4, v);
}
inline Bytes U2(std::initializer_list<uint16_t> v) {
    return Numbers<uint16_t>(0xA8, v);
}
inline Bytes U4(std::initializer_list<uint32_t> v) {
    return Numbers<uint32_t>(0xB0, v);
}
inline Bytes I1(std::initializer_list<int8_t> v) {
    return Numbers<int8_t>(0x64, v);
}
inline Bytes I2(std::initializer_list<int16_t> v) {
    return Numbers<int16_t>(0x68, v);
}
inline Bytes I4(std::initializer_list<int32_t> v) {
    return Numbers<int32_t>(0x70, v);
}
inline Bytes I8(std::initializer_list<int64_t> v) {
    return Numbers<int64_t>(0x60, v);
}
inline Bytes F4(std::initializer_list<float> v) {
    return Numbers<float>(0x90, v);
}
inline Bytes F8(std::initializer_list<double> v) {
    return Numbers<double>(0x80, v);
}

// ---- Reading tags back ----

struct TagValue {
    long rc = -1;
    long type = 0;
    long count = 0;
    Bytes bytes;  // host order
};

inline TagValue Value(const char* nick, const char* tag, int index) {
    TagValue v;
    unsigned int size = 0;
    v.rc = X().GetItemInfo(nick, tag, index, &v.type, &v.count, &size);
    if (v.rc != 0)
        return v;
    if (v.type != LIST_TYPE) {
        v.bytes.resize(size);
        v.rc = X().GetItemValue(nick, tag, index, v.bytes.data(), size);
    }
    return v;
}

// Number of values a tag holds (the first index without one).
inline int ValueCount(const char* nick, const char* tag) {
    int n = 0;
    long type, count;
    unsigned int size;
    while (X().GetItemInfo(nick, tag, n, &type, &count, &size) == 0)
        ++n;
    return n;
}

template <typename T>
std::vector<T> Elements(const TagValue& v) {
    std::vector<T> out(v.bytes.size() / sizeof(T));
    if (!out.empty())
        std::memcpy(out.data(), v.bytes.data(), out.size() * sizeof(T));
    return out;
}

// Sets a value from host-order elements.
template <typename T>
long Set(const char* nick, const char* tag, int index, long type, std::initializer_list<T> values) {
    std::vector<T> data(values);
    return X().SetItemValueWithLock(nick, tag, index, type, static_cast<long>(data.size()),
                                    data.data(),
                                    static_cast<unsigned int>(data.size() * sizeof(T)));
}
inline long SetText(const char* nick, const char* tag, int index, const std::string& text) {
    std::string copy = text;
    return X().SetItemValueWithLock(nick, tag, index, ASCII_TYPE, static_cast<long>(copy.size()),
                                    copy.data(), static_cast<unsigned int>(copy.size()));
}
inline long SetList(const char* nick, const char* tag, int index, long count) {
    return X().SetItemValueWithLock(nick, tag, index, LIST_TYPE, count, nullptr, 0);
}

// The encoded body of a message, or the code that refused it.
struct Encoded {
    long rc = -1;
    long stream = -1, function = -1, wbit = -1;
    Bytes body;
};
inline Encoded Encode(const char* nick, const char* msg) {
    Encoded e;
    Tolva::Platform::Variant body;
    e.rc = X().EncodeMessage(nick, msg, nick, &e.stream, &e.function, &e.wbit, &body);
    if (e.rc == 0) {
        Tolva::Platform::VectorView view(body);
        EXPECT_TRUE(view);
        EXPECT_EQ(view.ElementType(), VT_UI1);
        const auto* first = static_cast<const uint8_t*>(view.Data());
        e.body.assign(first, first + view.Count());
    }
    return e;
}

// Recognises and stores a message; the matched name, or "" with the code.
struct Recognised {
    long rc = -1;
    std::string name;
};
inline Recognised Recognise(const char* nick, EventData& received) {
    Recognised r;
    r.rc = X().CompareFormatAndStorageItems(nick, nick, &received, r.name);
    return r;
}

}  // namespace formats_test
