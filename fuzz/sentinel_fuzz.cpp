// The sentinel reader on arbitrary file content.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "announce/sentinel.h"
#include "scratch_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto path = scratch_dir() / "last-seen-version.json";
  put_file(path, std::string_view(reinterpret_cast<const char*>(data), size));
  const auto state = kivo::read_sentinel(path);
  // A version comes with its kind, and it is one the parser accepts again.
  const bool is_version = state.kind == kivo::SentinelState::Kind::version;
  if (is_version != state.version.has_value()) __builtin_trap();
  if (state.version && !kivo::SemVer::parse(state.version->text())) __builtin_trap();
  return 0;
}
