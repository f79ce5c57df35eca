#include "sys/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace {

TEST(terminal_text, escapes_control_characters_and_broken_utf8_and_keeps_printable_text) {
  struct Case {
    const char* name;
    std::string text;
    std::string one_line;  // LineEnds::escape
    std::string lines;     // LineEnds::keep
  };
  const Case cases[] = {
      {"printable ascii and a backslash", "a b\\x1b ~", "a b\\x1b ~", "a b\\x1b ~"},
      {"utf-8 of every length", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\x9f \xc2\xa0",
       "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\x9f \xc2\xa0",
       "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\x9f \xc2\xa0"},
      {"an OSC 52 clipboard write", "\x1b]52;c;aGk=\x07", "\\x1b]52;c;aGk=\\x07",
       "\\x1b]52;c;aGk=\\x07"},
      {"clear screen and NUL", std::string("\x1b[2J\0.", 6), "\\x1b[2J\\x00.", "\\x1b[2J\\x00."},
      {"DEL", "a\x7f", "a\\x7f", "a\\x7f"},
      {"C1 as UTF-8: CSI, the first and the last",
       "\xc2\x9b"
       "2J \xc2\x80\xc2\x9f",
       "\\u009b2J \\u0080\\u009f", "\\u009b2J \\u0080\\u009f"},
      {"C1 as raw bytes",
       "\x9b"
       "2J \x80\x9f",
       "\\x9b2J \\x80\\x9f", "\\x9b2J \\x80\\x9f"},
      {"broken utf-8: cut, overlong, surrogate, past U+10FFFF",
       "\xc3 \xc0\x9b \xed\xa0\x80 \xf4\x90\x80\x80",
       "\\xc3 \\xc0\\x9b \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80",
       "\\xc3 \\xc0\\x9b \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
      {"a sequence cut at the end", "ok\xe2\x82", "ok\\xe2\\x82", "ok\\xe2\\x82"},
      {"line ends and a tab", "a\nb\r\nc\rd\te", "a\\nb\\r\\nc\\rd\\te", "a\nb\nc\nd\te"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminal_safe(c.text), c.one_line);
    EXPECT_EQ(terminal_safe(c.text, LineEnds::keep), c.lines);
  }
}

}  // namespace
}  // namespace kivo
