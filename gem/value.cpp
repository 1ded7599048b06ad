#include <tolva/gem/value.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

namespace Tolva::Gem {

namespace {

struct FormatInfo {
    Format format;
    std::string_view name;
    uint8_t size;
};

constexpr std::array<FormatInfo, 16> kFormats{{
    {Format::L, "L", 1},
    {Format::B, "B", 1},
    {Format::Boolean, "Boolean", 1},
    {Format::A, "A", 1},
    {Format::J, "J", 1},
    {Format::W, "W", 2},
    {Format::I8, "I8", 8},
    {Format::I1, "I1", 1},
    {Format::I2, "I2", 2},
    {Format::I4, "I4", 4},
    {Format::F8, "F8", 8},
    {Format::F4, "F4", 4},
    {Format::U8, "U8", 8},
    {Format::U1, "U1", 1},
    {Format::U2, "U2", 2},
    {Format::U4, "U4", 4},
}};

const FormatInfo* InfoOfCode(unsigned code) {
    for (const FormatInfo& f : kFormats) {
        if (static_cast<unsigned>(f.format) == code)
            return &f;
    }
    return nullptr;
}

uint64_t ReadBig(const uint8_t* p, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

void PutBig(uint8_t* p, uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

void AppendHeader(std::vector<uint8_t>& out, Format format, size_t length) {
    const unsigned k = length <= 0xFF ? 1 : length <= 0xFFFF ? 2 : 3;
    out.push_back(static_cast<uint8_t>(static_cast<unsigned>(format) | k));
    for (unsigned i = 0; i < k; ++i)
        out.push_back(static_cast<uint8_t>(length >> (8 * (k - 1 - i))));
}

}  // namespace

std::string_view FormatName(Format format) {
    const FormatInfo* f = InfoOfCode(static_cast<unsigned>(format));
    return f ? f->name : "?";
}

std::optional<Format> FormatFromName(std::string_view name) {
    std::string upper(name);
    for (char& c : upper)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    for (const FormatInfo& f : kFormats) {
        std::string n(f.name);
        for (char& c : n)
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        if (n == upper)
            return f.format;
    }
    return std::nullopt;
}

unsigned ElementSize(Format format) {
    const FormatInfo* f = InfoOfCode(static_cast<unsigned>(format));
    return f ? f->size : 1;
}

bool IsSigned(Format f) {
    return f == Format::I1 || f == Format::I2 || f == Format::I4 || f == Format::I8;
}

bool IsInteger(Format f) {
    return IsSigned(f) || f == Format::U1 || f == Format::U2 || f == Format::U4 || f == Format::U8;
}

bool IsFloat(Format f) {
    return f == Format::F4 || f == Format::F8;
}

Value Value::List(std::vector<Value> members) {
    Value v;
    v.members_ = std::move(members);
    return v;
}

Value Value::List(std::initializer_list<Value> members) {
    return List(std::vector<Value>(members));
}

Value Value::Text(std::string_view text, Format format) {
    Value v;
    v.format_ = format;
    v.bytes_.assign(text.begin(), text.end());
    return v;
}

Value Value::Binary(std::initializer_list<uint8_t> bytes) {
    Value v;
    v.format_ = Format::B;
    v.bytes_.assign(bytes.begin(), bytes.end());
    return v;
}

Value Value::Binary(const uint8_t* bytes, size_t count) {
    return FromWire(Format::B, bytes, count);
}

Value Value::Bool(bool value) {
    Value v;
    v.format_ = Format::Boolean;
    v.bytes_.push_back(value ? 1 : 0);
    return v;
}

Value Value::F4(float f) {
    Value v;
    v.format_ = Format::F4;
    v.bytes_.resize(4);
    PutBig(v.bytes_.data(), std::bit_cast<uint32_t>(f), 4);
    return v;
}

Value Value::F8(double f) {
    Value v;
    v.format_ = Format::F8;
    v.bytes_.resize(8);
    PutBig(v.bytes_.data(), std::bit_cast<uint64_t>(f), 8);
    return v;
}

Value Value::Unsigned(Format format, uint64_t n) {
    Value v;
    v.format_ = format;
    const unsigned size = ElementSize(format);
    v.bytes_.resize(size);
    PutBig(v.bytes_.data(), n, size);
    return v;
}

Value Value::Signed(Format format, int64_t n) {
    return Unsigned(format, static_cast<uint64_t>(n));
}

Value Value::Empty(Format format) {
    Value v;
    v.format_ = format;
    return v;
}

Value Value::FromWire(Format format, const uint8_t* bytes, size_t byteCount) {
    Value v;
    v.format_ = format;
    if (byteCount > 0)
        v.bytes_.assign(bytes, bytes + byteCount);
    return v;
}

bool Value::Fits(Format format, int64_t n) {
    switch (format) {
        case Format::I1:
            return n >= INT8_MIN && n <= INT8_MAX;
        case Format::I2:
            return n >= INT16_MIN && n <= INT16_MAX;
        case Format::I4:
            return n >= INT32_MIN && n <= INT32_MAX;
        case Format::I8:
            return true;
        case Format::U1:
        case Format::B:
            return n >= 0 && n <= UINT8_MAX;
        case Format::Boolean:
            return n == 0 || n == 1;
        case Format::U2:
            return n >= 0 && n <= UINT16_MAX;
        case Format::U4:
            return n >= 0 && n <= UINT32_MAX;
        case Format::U8:
            return n >= 0;
        default:
            return false;
    }
}

bool Value::FitsUnsigned(Format format, uint64_t n) {
    if (format == Format::U8)
        return true;
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return false;
    return Fits(format, static_cast<int64_t>(n));
}

size_t Value::Count() const {
    return IsList() ? members_.size() : bytes_.size() / ElementSize(format_);
}

std::optional<int64_t> Value::ToInt(size_t i) const {
    const bool integral = IsInteger(format_) || format_ == Format::B || format_ == Format::Boolean;
    if (!integral || i >= Count())
        return std::nullopt;
    const unsigned size = ElementSize(format_);
    const uint64_t raw = ReadBig(bytes_.data() + i * size, size);
    if (IsSigned(format_)) {
        const unsigned shift = 64 - 8 * size;
        return static_cast<int64_t>(raw << shift) >> shift;
    }
    if (format_ == Format::U8 && raw > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::nullopt;
    return static_cast<int64_t>(raw);
}

std::optional<uint64_t> Value::ToUnsigned(size_t i) const {
    if (format_ == Format::U8 && i < Count())
        return ReadBig(bytes_.data() + i * 8, 8);
    const auto v = ToInt(i);
    if (!v || *v < 0)
        return std::nullopt;
    return static_cast<uint64_t>(*v);
}

std::optional<double> Value::ToDouble(size_t i) const {
    if (format_ == Format::F4 && i < Count())
        return std::bit_cast<float>(static_cast<uint32_t>(ReadBig(bytes_.data() + i * 4, 4)));
    if (format_ == Format::F8 && i < Count())
        return std::bit_cast<double>(ReadBig(bytes_.data() + i * 8, 8));
    if (format_ == Format::U8 && i < Count())
        return static_cast<double>(ReadBig(bytes_.data() + i * 8, 8));
    const auto v = ToInt(i);
    if (!v)
        return std::nullopt;
    return static_cast<double>(*v);
}

std::optional<uint64_t> Value::ToId() const {
    if (!IsInteger(format_) || Count() != 1)
        return std::nullopt;
    return ToUnsigned(0);
}

std::string Value::ToText() const {
    if (!IsText(format_))
        return {};
    return std::string(bytes_.begin(), bytes_.end());
}

std::string Value::ToSml() const {
    std::string out = "<";
    out += FormatName(format_);
    if (IsList()) {
        for (const Value& m : members_) {
            out += ' ';
            out += m.ToSml();
        }
        return out + ">";
    }
    if (IsText(format_)) {
        const std::string text = ToText();
        const char quote = text.find('"') == std::string::npos ? '"' : '\'';
        out += ' ';
        out += quote;
        for (char c : text)
            out += (static_cast<unsigned char>(c) < 0x20) ? '.' : c;
        out += quote;
        return out + ">";
    }
    const size_t n = Count();
    if (n == 0)
        return out + " [0]>";
    for (size_t i = 0; i < n; ++i) {
        char buf[40];
        char* end = buf;
        if (format_ == Format::B) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            buf[0] = '0';
            buf[1] = 'x';
            buf[2] = kHex[bytes_[i] >> 4];
            buf[3] = kHex[bytes_[i] & 15];
            end = buf + 4;
        } else if (format_ == Format::Boolean) {
            const char* t = bytes_[i] ? "TRUE" : "FALSE";
            end = std::copy(t, t + std::strlen(t), buf);
        } else if (format_ == Format::W) {
            end = std::to_chars(buf, buf + sizeof buf, ReadBig(bytes_.data() + 2 * i, 2)).ptr;
        } else if (IsFloat(format_)) {
            end = std::to_chars(buf, buf + sizeof buf, *ToDouble(i)).ptr;
        } else if (format_ == Format::U8) {
            end = std::to_chars(buf, buf + sizeof buf, *ToUnsigned(i)).ptr;
        } else {
            end = std::to_chars(buf, buf + sizeof buf, *ToInt(i)).ptr;
        }
        out += ' ';
        out.append(buf, end);
    }
    return out + ">";
}

bool Value::EncodeTo(std::vector<uint8_t>& out) const {
    const size_t start = out.size();
    // Lists are written without recursion on the call stack.
    struct Frame {
        const Value* list;
        size_t next;
    };
    std::vector<Frame> stack;
    const Value* v = this;
    for (;;) {
        if (v->IsList()) {
            if (v->members_.size() > kMaxItemBytes) {
                out.resize(start);
                return false;
            }
            AppendHeader(out, Format::L, v->members_.size());
            if (!v->members_.empty()) {
                stack.push_back({v, 0});
            }
        } else {
            if (v->bytes_.size() > kMaxItemBytes) {
                out.resize(start);
                return false;
            }
            AppendHeader(out, v->format_, v->bytes_.size());
            out.insert(out.end(), v->bytes_.begin(), v->bytes_.end());
        }
        while (!stack.empty() && stack.back().next == stack.back().list->members_.size())
            stack.pop_back();
        if (stack.empty())
            return true;
        v = &stack.back().list->members_[stack.back().next++];
    }
}

std::vector<uint8_t> Value::Encode() const {
    std::vector<uint8_t> out;
    EncodeTo(out);
    return out;
}

bool Value::Decode(const uint8_t* data, size_t size, Value& out) {
    struct Frame {
        Value* list;
        size_t remaining;
    };
    std::vector<Frame> stack;
    Value root;
    size_t pos = 0;
    bool haveRoot = false;
    while (true) {
        if (pos >= size)
            return false;
        const uint8_t formatByte = data[pos];
        const unsigned lengthBytes = formatByte & 3;
        const FormatInfo* info = InfoOfCode(formatByte & 0xFC);
        if (info == nullptr || lengthBytes == 0 || size - pos < 1 + lengthBytes)
            return false;
        const size_t length = ReadBig(data + pos + 1, lengthBytes);
        pos += 1 + lengthBytes;
        Value item;
        item.format_ = info->format;
        if (info->format != Format::L) {
            if (length > size - pos || length % info->size != 0)
                return false;
            item.bytes_.assign(data + pos, data + pos + length);
            pos += length;
        } else {
            // Each member takes two bytes at least: a larger count is a lie.
            if (length > (size - pos) / 2)
                return false;
            item.members_.reserve(length);
        }
        Value* placed;
        if (!haveRoot) {
            root = std::move(item);
            placed = &root;
            haveRoot = true;
        } else {
            Frame& top = stack.back();
            top.list->members_.push_back(std::move(item));
            --top.remaining;
            placed = &top.list->members_.back();
        }
        if (placed->IsList() && length > 0) {
            if (stack.size() >= kMaxDepth)
                return false;
            // Members were reserved: the pointer stays valid while they come.
            stack.push_back({placed, length});
        }
        while (!stack.empty() && stack.back().remaining == 0)
            stack.pop_back();
        if (stack.empty())
            break;
    }
    if (pos != size)
        return false;
    out = std::move(root);
    return true;
}

bool operator==(const Value& a, const Value& b) {
    return a.format_ == b.format_ && a.bytes_ == b.bytes_ && a.members_ == b.members_;
}

void BodyWriter::Header(Format format, size_t length) {
    AppendHeader(out_, format, length);
}

void BodyWriter::Unsigned(Format format, uint64_t v) {
    const unsigned size = ElementSize(format);
    AppendHeader(out_, format, size);
    const size_t at = out_.size();
    out_.resize(at + size);
    PutBig(out_.data() + at, v, size);
}

void BodyWriter::Text(std::string_view text) {
    AppendHeader(out_, Format::A, text.size());
    out_.insert(out_.end(), text.begin(), text.end());
}

}  // namespace Tolva::Gem
