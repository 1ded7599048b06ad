// The process code page: ISO-8859-1. Every byte maps to the UTF-16 unit of the
// same value and back, so no byte is lost; units above 0xFF become '?'.
#pragma once

#include <tolva/export.h>

#include <string>
#include <string_view>

namespace Tolva::Platform {

TOLVA_EXPORT std::u16string CodePageToUtf16(std::string_view text);
TOLVA_EXPORT std::string Utf16ToCodePage(std::u16string_view text);

}  // namespace Tolva::Platform
