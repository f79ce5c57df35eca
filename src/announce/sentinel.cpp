#include "announce/sentinel.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "common/throw_errno.h"
#include "sys/file_io.h"
#include "sys/platform.h"

namespace kivo {

namespace {

constexpr std::size_t kMaxSentinelBytes = 64 * 1024;
constexpr const char* kTokenKey = "token";
// A token longer than any kivo writes is someone else's: the file's identity serves instead.
constexpr std::size_t kMaxTokenBytes = 64;

// 128 random bits in hex: no two rewrites share one.
std::string fresh_token() {
  unsigned char bytes[16];
  platform::random_bytes(bytes, sizeof bytes);
  std::string token;
  for (const unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

}  // namespace

SentinelState read_sentinel(const std::filesystem::path& path) {
  auto read = read_file_bounded(path, kMaxSentinelBytes);
  if (!read) return {SentinelState::Kind::absent, std::nullopt, {}};
  if (read->too_large) {
    common::throw_errno(EFBIG, path.string() + " is larger than 64 KiB; leaving it as it is");
  }
  SentinelState state{SentinelState::Kind::malformed, std::nullopt, std::move(read->identity)};
  auto json = nlohmann::json::parse(read->data, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return state;
  if (auto token = json.find(kTokenKey); token != json.end() && token->is_string()) {
    const auto& text = token->get_ref<const std::string&>();
    if (!text.empty() && text.size() <= kMaxTokenBytes) state.identity = "token:" + text;
  }
  auto it = json.find("version");
  if (it == json.end() || !it->is_string()) return state;
  state.version = SemVer::parse(it->get_ref<const std::string&>());
  if (state.version) state.kind = SentinelState::Kind::version;
  return state;
}

namespace {

std::string fresh_record(const SemVer& version) {
  nlohmann::ordered_json record;
  record["version"] = version.text();
  record[kTokenKey] = fresh_token();
  return record.dump();
}

// Under the lock, after a write that itself went through: the moment to clear what killed
// writers left.
void sweep_beside(const std::filesystem::path& path) {
  sweep_stale_temporaries(path.parent_path().empty() ? "." : path.parent_path());
}

}  // namespace

void write_sentinel(const std::filesystem::path& path, const SemVer& version,
                    Durability durability) {
  write_file_atomic(path, fresh_record(version), durability);
  sweep_beside(path);
}

SentinelReplacement prepare_sentinel(const std::filesystem::path& path, const SemVer& version,
                                     Durability durability) {
  return {path, prepare_file_replacement(path, fresh_record(version), durability)};
}

void SentinelReplacement::commit() {
  file_.commit();
  sweep_beside(path_);
}

}  // namespace kivo
