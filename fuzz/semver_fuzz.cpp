// The semantic-version parser on arbitrary text. Input "a|b" also compares two versions, since
// '|' can never be part of one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "announce/semver.h"

using kivo::SemVer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto v = SemVer::parse(text)) {
    // A version keeps its text exactly and reads back as itself.
    if (v->text() != text || text.size() > SemVer::kMaxLength) __builtin_trap();
    const auto again = SemVer::parse(v->text());
    if (!again || *again != *v) __builtin_trap();
  }
  const auto bar = text.find('|');
  if (bar == std::string_view::npos) return 0;
  const auto a = SemVer::parse(text.substr(0, bar));
  const auto b = SemVer::parse(text.substr(bar + 1));
  if (a && b) {
    // Precedence is a total order: swapping the sides flips the answer.
    if ((*a <=> *b) != (0 <=> (*b <=> *a))) __builtin_trap();
    if ((*a == *b) != (*b == *a)) __builtin_trap();
  }
  return 0;
}
