#pragma once

#include <optional>

namespace kivo {

// What a UTF-8 lead byte says (RFC 3629): how many continuation bytes follow it, and the range
// the first of them must lie in, which rules out overlong forms, surrogates and code points past
// U+10FFFF (the others are 0x80 to 0xBF). nullopt for a byte that opens no sequence of two or
// more: ASCII, a continuation byte, C0, C1, F5 to FF.
struct Utf8Lead {
  int continuations;
  unsigned char low, high;
};

constexpr std::optional<Utf8Lead> utf8_lead(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return Utf8Lead{1, 0x80, 0xBF};
  if (c >= 0xE0 && c <= 0xEF) {
    return Utf8Lead{2, static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),
                    static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    return Utf8Lead{3, static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),
                    static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
  }
  return std::nullopt;
}

}  // namespace kivo
