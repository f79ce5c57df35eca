#include "sentinel.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "file_io.h"

namespace kivo {

namespace {
constexpr std::size_t kMaxSentinelBytes = 64 * 1024;
}

SentinelState read_sentinel(const std::filesystem::path& path) {
  auto read = read_file_bounded(path, kMaxSentinelBytes);
  if (!read) return {SentinelState::Kind::absent, std::nullopt, {}};
  if (read->too_large) {
    throw std::system_error(std::make_error_code(std::errc::file_too_large),
                            path.string() + " is larger than 64 KiB; leaving it as it is");
  }
  SentinelState state{SentinelState::Kind::malformed, std::nullopt, std::move(read->identity)};
  auto json = nlohmann::json::parse(read->data, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return state;
  auto it = json.find("version");
  if (it == json.end() || !it->is_string()) return state;
  state.version = SemVer::parse(it->get_ref<const std::string&>());
  if (state.version) state.kind = SentinelState::Kind::version;
  return state;
}

void write_sentinel(const std::filesystem::path& path, const SemVer& version) {
  nlohmann::ordered_json record;
  record["version"] = version.text();
  write_file_atomic(path, record.dump());
  // Under the lock, after a write that itself went through: the moment to clear what killed
  // writers left.
  sweep_stale_temporaries(path.parent_path().empty() ? "." : path.parent_path());
}

}  // namespace kivo
