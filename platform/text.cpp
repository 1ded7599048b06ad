#include <tolva/platform/text.h>

namespace Tolva::Platform {

std::u16string CodePageToUtf16(std::string_view text) {
    std::u16string out(text.size(), u'\0');
    for (size_t i = 0; i < text.size(); ++i) {
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
    }
    return out;
}

std::string Utf16ToCodePage(std::u16string_view text) {
    std::string out(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i) {
        out[i] = text[i] <= 0xFF ? static_cast<char>(text[i]) : '?';
    }
    return out;
}

}  // namespace Tolva::Platform
