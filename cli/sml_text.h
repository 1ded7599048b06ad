// Message bodies as SML text, in the form the SML parser reads back: what
// `tolva decode` prints, `tolva encode` turns into the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace TolvaCli {

enum class SmlLayout {
    Indented,  // one item a line, two spaces per list level
    OneLine,   // the whole body on one line (JSON output)
};

// Appends the items of the body to text. The bytes are read in place and
// never past their end. False when they are not whole items: what was read
// whole is written (open lists closed), followed by a comment line that says
// where the body broke off. Items of the formats SML has no keyword for (W,
// I8, U8) are written with their names, which the parser does not take.
bool BodyToSml(const uint8_t* body, size_t length, SmlLayout layout, std::string& text);

// Lists deeper than this keep this indentation: a peer's body may nest a
// million lists, and indentation would grow with the square of that.
inline constexpr size_t kMaxIndentLevels = 64;

}  // namespace TolvaCli
