#pragma once

#include <string>
#include <string_view>

namespace kivo {

// What becomes of line ends in terminal_safe.
enum class LineEnds {
  escape,  // one line: a line end inside it is shown as \n or \r
  keep,    // text of many lines: LF, CR LF and a lone CR each end a line (as LF), tabs stay
};

// `text` made safe to show on a person's terminal. Perch names, paths, a peer's SQLite error text
// and a changelog may hold anything, and a terminal obeys what it is sent: an OSC 52 clipboard
// write, ESC[2J. So control characters are escaped: C0 and DEL as \n, \r, \t or \xNN, the C1
// controls written as UTF-8 (U+0080 to U+009F) as \u0080 to \u009f, and every byte that is not
// part of valid UTF-8 as \xNN, among them 0x80 to 0x9F, which an 8-bit terminal takes for C1.
// Valid UTF-8 text that prints stays as it is. A backslash is not escaped: the result is for
// reading, never parsed back.
std::string terminal_safe(std::string_view text, LineEnds line_ends = LineEnds::escape);

}  // namespace kivo
