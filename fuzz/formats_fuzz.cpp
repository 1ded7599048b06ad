// Received messages from the fuzzer's bytes, recognised against the example
// SML file: the first byte picks stream, function and W-bit, the rest is the
// body. Nothing is read outside the body; a message that is recognised and
// can be built again from the tags it filled is recognised again as the same
// format, and built again into the same bytes.
#include <tolva/platform/variant.h>
#include <tolva/tolvax.h>
#include <tolva/tolvax/tolvax.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

void Check(bool condition) {
    if (!condition)
        __builtin_trap();
}

struct Key {
    uint32_t stream, function;
    bool wbit;
};
// The example's messages, and a few it does not have.
constexpr Key kKeys[] = {{1, 1, true},   {1, 2, false},  {1, 3, true},  {1, 4, false},
                         {1, 13, true},  {1, 14, false}, {2, 41, true}, {2, 42, false},
                         {5, 1, true},   {5, 2, false},  {6, 11, true}, {6, 12, false},
                         {6, 11, false}, {9, 1, false},  {1, 99, true}, {127, 255, true}};

TolvaX::CTolvaX& X() {
    return TolvaX::CTolvaX::Instance();
}

const char* Loaded() {
    static const bool loaded = [] {
        // The parser keeps its error file in the current directory.
        const std::filesystem::path previous = std::filesystem::current_path();
        std::filesystem::current_path(std::filesystem::temp_directory_path());
        const std::string file = std::string(TOLVA_SML_EXAMPLES_DIR) + "/equipment.sml";
        const bool ok =
            X().NewMsgFmtClt("fuzz", file.c_str()) == 0 && X().NewTagClt("fuzz", file.c_str()) == 0;
        std::filesystem::current_path(previous);
        return ok;
    }();
    Check(loaded);
    return "fuzz";
}

std::optional<std::vector<uint8_t>> Build(const std::string& name, EventData& as) {
    long stream = 0, function = 0, wbit = 0;
    Tolva::Platform::Variant body;
    if (X().EncodeMessage(Loaded(), name.c_str(), Loaded(), &stream, &function, &wbit, &body) != 0)
        return std::nullopt;
    Tolva::Platform::VectorView view(body);
    Check(static_cast<bool>(view));
    const auto* first = static_cast<const uint8_t*>(view.Data());
    as.Stream = static_cast<uint32_t>(stream);
    as.Function = static_cast<uint32_t>(function);
    as.WBit = static_cast<int32_t>(wbit);
    return std::vector<uint8_t>(first, first + view.Count());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const char* nick = Loaded();
    const Key key = kKeys[data[0] % (sizeof kKeys / sizeof kKeys[0])];
    // An exact copy, so reading past it is caught.
    std::vector<uint8_t> body(data + 1, data + size);
    EventData received{};
    received.Stream = key.stream;
    received.Function = key.function;
    received.WBit = key.wbit ? 1 : 0;
    received.BodyLength = static_cast<uint32_t>(body.size());
    received.Body = body.empty() ? nullptr : body.data();

    std::string name;
    const long rc = X().CompareFormatAndStorageItems(nick, nick, &received, name);
    Check(rc == 0 || rc == TolvaX::NoSuchStreamNumber || rc == TolvaX::NoSuchFunctionNumber ||
          rc == TolvaX::NoSuchMessageFormat);
    if (rc != 0 || name.empty())
        return 0;

    EventData again{};
    std::optional<std::vector<uint8_t>> rebuilt = Build(name, again);
    if (!rebuilt)
        return 0;
    std::vector<uint8_t>& built = *rebuilt;
    again.BodyLength = static_cast<uint32_t>(built.size());
    again.Body = built.empty() ? nullptr : built.data();
    std::string second;
    Check(X().CompareFormatAndStorageItems(nick, nick, &again, second) == 0);
    Check(second == name);
    EventData third{};
    Check(Build(name, third) == built);
    return 0;
}
