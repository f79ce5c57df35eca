#include "sentinel.h"

#include <nlohmann/json.hpp>

#include "file_io.h"

namespace kivo {

namespace {
constexpr std::size_t kMaxSentinelBytes = 64 * 1024;
}

SentinelState read_sentinel(const std::filesystem::path& path) {
  auto read = read_file_bounded(path, kMaxSentinelBytes);
  if (!read) return {SentinelState::Kind::absent, std::nullopt};
  const SentinelState malformed{SentinelState::Kind::malformed, std::nullopt};
  if (read->too_large) return malformed;

  auto json = nlohmann::json::parse(read->data, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return malformed;
  auto it = json.find("version");
  if (it == json.end() || !it->is_string()) return malformed;
  auto version = SemVer::parse(it->get_ref<const std::string&>());
  if (!version) return malformed;
  return {SentinelState::Kind::version, std::move(version)};
}

void write_sentinel(const std::filesystem::path& path, const SemVer& version) {
  nlohmann::ordered_json record;
  record["version"] = version.text();
  write_file_atomic(path, record.dump());
}

}  // namespace kivo
