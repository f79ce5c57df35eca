/*
 * Decodes UTF-8 one step at a time and builds lossy decoding, validation, trimming and
 * lower-casing on that one decoder. decode_step judges the bytes at a position and the forward
 * loops advance by the length it returns, which is at least one, so they end. append_utf8 goes the
 * other way, for replacement characters and mapped code points. Only the case mapping depends on
 * the platform.
 */
#include "support/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#include <wctype.h>
#endif

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>

namespace testsupport {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One step of decoding: how many bytes were taken and, when they form a well-formed sequence,
// the code point. An ill-formed step covers a maximal subpart, at least one byte.
struct Step {
  size_t length;
  bool valid;
  char32_t code_point;
};

// `pos` must lie inside `bytes`, since the lead byte is read without a check. A bad or missing
// byte at index i ends the step with length i, which leaves that byte to start the next step: E2
// 82 78 gives an ill-formed step of 2 and then a valid "x".
Step decode_step(std::string_view bytes, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  const uint8_t lead = byte(pos);
  if (lead < 0x80) return {1, true, lead};

  // Well-formed sequences: the lead byte fixes the length and the range of the second byte.
  size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    // Bytes 80 to BF are continuations, C0 and C1 could only start overlong forms, and F5 to FF
    // would lead past U+10FFFF.
    return {1, false, 0};
  }
  for (size_t i = 1; i < length; ++i) {
    if (pos + i >= bytes.size()) return {i, false, 0};
    const uint8_t next = byte(pos + i);
    const bool in_range = i == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    if (!in_range) return {i, false, 0};
    // Each continuation byte adds six bits: for E2 82 AC the value goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  return {length, true, value};
}

// `cp` is not checked: a surrogate or a value above U+10FFFF would come out as ill-formed bytes.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

#ifdef _WIN32
// Windows has no C.UTF-8 locale: its invariant locale's simple mapping, on UTF-16.
char32_t lower_case(char32_t cp) {
  wchar_t in[2], out[2];
  int length = 1;
  if (cp >= 0x10000) {
    // UTF-16 needs a surrogate pair here: U+10400 less 0x10000 is 0x400, which gives D801 DC00.
    in[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    length = 2;
  } else {
    in[0] = static_cast<wchar_t>(cp);
  }
  // A return of 0 (failure) or of another length keeps the character as it was, so the code below
  // reads exactly as many units as went in.
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, length, out, 2, nullptr, nullptr,
                      0) != length) {
    return cp;
  }
  if (length == 1) return out[0];
  return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) +
         (static_cast<char32_t>(out[1]) - 0xDC00);
}
#else
// The C.UTF-8 locale, created once and never freed: towlower_l needs it for the whole run.
locale_t utf8_locale() {
  // The static is initialised once even when threads race for it. If the lambda throws, it stays
  // uninitialised and the next call tries again.
  static const locale_t locale = [] {
    const locale_t created = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (created == locale_t{}) throw std::runtime_error("the C.UTF-8 locale is not available");
    return created;
  }();
  return locale;
}

char32_t lower_case(char32_t cp) {
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale()));
}
#endif

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    const Step step = decode_step(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.length));
    } else {
      append_utf8(out, kReplacement);
    }
    pos += step.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t pos = 0; pos < bytes.size();) {
    const Step step = decode_step(bytes, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view utf8) {
  size_t begin = 0;
  while (begin < utf8.size()) {
    const Step step = decode_step(utf8, begin);
    if (!step.valid || !is_white_space(step.code_point)) break;
    begin += step.length;
  }
  size_t end = utf8.size();
  while (end > begin) {
    // Back up to the lead byte of the last character; at most four bytes make one.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<uint8_t>(utf8[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Step step = decode_step(utf8, start);
    // The character must end exactly at `end`. For a space followed by a stray 80, the back-up
    // reaches the space, whose step covers one byte of the two, so the loop stops and both stay.
    if (!step.valid || start + step.length != end || !is_white_space(step.code_point)) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

std::string to_lower_unicode(std::string_view utf8) {
  // From here on the text is well-formed, so the loop below can use each code point without
  // looking at `valid`.
  const std::string text = decode_utf8_lossy(utf8);
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const Step step = decode_step(text, pos);
    pos += step.length;
    // Handled apart because lower_case returns a single code point and this mapping needs two.
    if (step.code_point == 0x130) {
      out += "i\u0307";
    } else {
      append_utf8(out, lower_case(step.code_point));
    }
  }
  return out;
}

}  // namespace testsupport
