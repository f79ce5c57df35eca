// The changelog parser on arbitrary text, and the version block built from what it found.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "announce/changelog.h"
#include "announce/version_block.h"

namespace {

bool is_iso_date(const std::string& d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (d[i] < '0' || d[i] > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto log =
      kivo::Changelog::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto entries = log.entries();
  for (const auto& entry : entries) {
    if (entry.date && !is_iso_date(*entry.date)) __builtin_trap();
  }
  if (entries.empty()) return 0;
  const auto& first = entries.front().version;
  const auto& last = entries.back().version;
  if (first != last) {
    const auto& low = first < last ? first : last;
    const auto& high = first < last ? last : first;
    // A real transition is never zero steps.
    if (log.step_count(low, high) < 1) __builtin_trap();
  }
  const std::string block = kivo::render_version_block(last, first, log);
  if (!block.starts_with("<zor-version-changelog>") || block.find("{old}") != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
