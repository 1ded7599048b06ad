/*
 * Converts a GUID to and from its 38-character braced text form, printing upper-case hex and
 * accepting either case when parsing. The parser checks length, then punctuation, then each hex
 * field, and writes the result only once every field has parsed. GuidToString wraps the formatter
 * in a std::string.
 */
#include <tolva/platform/component.h>

#include <cstdio>

void TolvaPlatform_StringFromGUID(const GUID* guid, char text[39]) {
    if (text == nullptr)
        return;
    // A null guid is formatted from a value-initialized GUID instead of being dereferenced.
    const GUID g = guid != nullptr ? *guid : GUID{};
    // 38 characters plus the terminator fill the 39-byte buffer exactly.
    std::snprintf(text, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                  g.Data4[6], g.Data4[7]);
}

HRESULT TolvaPlatform_GUIDFromString(const char* text, GUID* guid) {
    if (text == nullptr || guid == nullptr)
        return E_INVALIDARG;
    // Reads exactly `digits` hex characters starting at `at`, with no sign or prefix; eight digits
    // still fit in uint32_t.
    auto hex = [&](int at, int digits, uint32_t* out) {
        uint32_t v = 0;
        for (int i = 0; i < digits; ++i) {
            const char c = text[at + i];
            uint32_t d = 0;
            if (c >= '0' && c <= '9')
                d = uint32_t(c - '0');
            else if (c >= 'A' && c <= 'F')
                d = uint32_t(c - 'A' + 10);
            else if (c >= 'a' && c <= 'f')
                d = uint32_t(c - 'a' + 10);
            else
                return false;  // also stops at the NUL of a short text
            v = v * 16 + d;
        }
        *out = v;
        return true;
    };
    // Scanning for a NUL first keeps every later index inside a shorter string.
    for (int i = 0; i < 38; ++i) {
        if (text[i] == '\0')
            return E_INVALIDARG;
    }
    // Requiring text[38] to be the terminator rejects any text longer than 38 characters.
    if (text[0] != '{' || text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-' ||
        text[37] != '}' || text[38] != '\0')
        return E_INVALIDARG;
    GUID g{};
    uint32_t v = 0;
    if (!hex(1, 8, &g.Data1))
        return E_INVALIDARG;
    if (!hex(10, 4, &v))
        return E_INVALIDARG;
    g.Data2 = static_cast<uint16_t>(v);
    if (!hex(15, 4, &v))
        return E_INVALIDARG;
    g.Data3 = static_cast<uint16_t>(v);
    // Start offsets of the eight two-digit Data4 bytes; the jump from 22 to 25 steps over the dash
    // at 24.
    const int bytes[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!hex(bytes[i], 2, &v))
            return E_INVALIDARG;
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    *guid = g;
    return S_OK;
}

namespace Tolva::Platform {

std::string GuidToString(const GUID& guid) {
    char text[39];
    TolvaPlatform_StringFromGUID(&guid, text);
    return text;
}

}  // namespace Tolva::Platform
