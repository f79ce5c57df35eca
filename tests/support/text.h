#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD (the substitution practice
// of Unicode and WHATWG), so every byte sequence yields valid UTF-8 text.
std::string decode_utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Strips every Unicode White_Space character (all 25 of them, line ends included) at both ends.
std::string_view trim_unicode_whitespace(std::string_view utf8);

// Full lower-case mapping of UTF-8 text: the simple mappings of glibc's C.UTF-8 locale plus the
// one unconditional multi-character mapping, U+0130 -> "i\u0307". Not covered: the contextual
// final sigma (U+03A3 always becomes U+03C3, never U+03C2) and language-tailored mappings
// (Turkish, Lithuanian). Invalid input is decoded lossily first.
std::string to_lower_unicode(std::string_view utf8);

}  // namespace testsupport
