#include "sys/terminal_text.h"

#include <fmt/format.h>

#include <cstddef>

#include "sys/utf8.h"

namespace kivo {
namespace {

// The length of the valid UTF-8 sequence of two or more bytes at `at`, or 0 when none starts
// there.
std::size_t sequence_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const auto lead = utf8_lead(byte(0));
  if (!lead) return 0;
  const auto length = static_cast<std::size_t>(lead->continuations) + 1;
  if (text.size() - at < length || byte(1) < lead->low || byte(1) > lead->high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::string terminal_safe(std::string_view text, LineEnds line_ends) {
  const bool keep = line_ends == LineEnds::keep;
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++at;
    } else if (c == '\n' || c == '\r') {
      if (keep) {
        out += '\n';
        at += c == '\r' && at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
      } else {
        out += c == '\n' ? "\\n" : "\\r";
        ++at;
      }
    } else if (c == '\t') {
      out += keep ? "\t" : "\\t";
      ++at;
    } else if (const std::size_t length = c >= 0x80 ? sequence_at(text, at) : 0; length > 0) {
      // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
      const auto second = static_cast<unsigned char>(text[at + 1]);
      if (c == 0xC2 && second <= 0x9F) {
        out += fmt::format("\\u{:04x}", second);
      } else {
        out.append(text.substr(at, length));
      }
      at += length;
    } else {
      out += fmt::format("\\x{:02x}", c);
      ++at;
    }
  }
  return out;
}

}  // namespace kivo
