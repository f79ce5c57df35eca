#include "support/text.h"

#include <gtest/gtest.h>

#include <string>

namespace testsupport {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string replacements(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string decoded;
};

TEST(text, decodes_utf8_and_replaces_maximal_subparts) {
  const DecodeCase cases[] = {
      {"ascii", "semver", "semver"},
      {"two-byte", "\xC3\xA9", "\xC3\xA9"},
      {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone continuation", "\x80", replacements(1)},
      {"overlong two-byte", "\xC0\xAF", replacements(2)},
      {"overlong three-byte", "\xE0\x80\xAF", replacements(3)},
      {"overlong four-byte", "\xF0\x80\x80\xAF", replacements(4)},
      {"surrogate", "\xED\xA0\x80", replacements(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", replacements(4)},
      {"never a lead byte", "\xF5\xFF", replacements(2)},
      {"truncated three-byte at end", "\xE2\x82", replacements(1)},
      {"truncated four-byte at end", "\xF0\x9F\x98", replacements(1)},
      {"truncated before ascii", "\xE2\x82x", replacements(1) + "x"},
      {"Unicode table 3-8",
       "a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       std::string("a")
           .append(replacements(3))
           .append("b")
           .append(replacements(1))
           .append("c")
           .append(replacements(2))
           .append("d")},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.decoded) << c.name;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.decoded) << c.name;
    EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.bytes))) << c.name;
  }
}

TEST(text, trims_every_white_space_character_at_both_ends) {
  const char* const white_space[] = {
      "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  std::string all;
  for (const char* w : white_space) {
    const std::string padded = std::string(w) + "a b" + w;
    EXPECT_EQ(trim_unicode_whitespace(padded), "a b") << padded;
    all += w;
  }
  EXPECT_EQ(trim_unicode_whitespace(all), "");
  EXPECT_EQ(trim_unicode_whitespace(all + "x" + all), "x");
  EXPECT_EQ(trim_unicode_whitespace("\n"), "");
  // Look-alikes that are not White_Space stay.
  EXPECT_EQ(trim_unicode_whitespace("\u200Bx\uFEFF"), "\u200Bx\uFEFF");
  EXPECT_EQ(trim_unicode_whitespace("x\xC2"), "x\xC2");
  EXPECT_EQ(trim_unicode_whitespace(std::string(kFffd) + " "), kFffd);
}

TEST(text, lower_cases_with_the_full_mapping) {
  const std::pair<std::string, std::string> cases[] = {
      {"SemVer ERROR", "semver error"},
      {"\xC3\x80\xC3\x89", "\xC3\xA0\xC3\xA9"},  // À É
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // Σ Α
      {"\xD0\x96", "\xD0\xB6"},                  // Ж
      {"\xC4\xB0", "i\xCC\x87"},                 // İ -> i + combining dot above
      {"1.2.x-\xE2\x82\xAC", "1.2.x-\xE2\x82\xAC"},
      {"S\xFF", std::string("s").append(kFffd)},
  };
  for (const auto& [in, lowered] : cases) EXPECT_EQ(to_lower_unicode(in), lowered) << in;
}

}  // namespace
}  // namespace testsupport
