#include "announce/sentinel.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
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

namespace {

// The two fields read from the record, each when it is a string.
struct SentinelFields {
  std::optional<std::string_view> version;
  std::optional<std::string_view> token;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The record as kivo writes it, {"version":"V","token":"T"}, or as a person does, with white
// space, one key alone or the two in the other order, whose strings hold printable ASCII and no
// escape: read here, without the JSON parser that cost a quiet stop 4k instructions. Any other
// text (another key, a key twice, an escape, another kind of value) is nullopt and left to the
// parser, so that both read every text alike.
std::optional<SentinelFields> plain_sentinel(std::string_view text) {
  std::size_t at = 0;
  const auto take = [&](char c) {
    while (at < text.size() && is_json_space(text[at])) ++at;
    if (at == text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  const auto string = [&]() -> std::optional<std::string_view> {
    if (!take('"')) return std::nullopt;
    const std::size_t start = at;
    for (; at < text.size() && text[at] != '"'; ++at) {
      const auto c = static_cast<unsigned char>(text[at]);
      if (c < 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
    }
    if (at == text.size()) return std::nullopt;
    return text.substr(start, at++ - start);
  };
  SentinelFields fields;
  if (!take('{')) return std::nullopt;
  do {
    const auto key = string();
    if (!key || !take(':')) return std::nullopt;
    const auto value = string();
    if (!value) return std::nullopt;
    auto& slot = *key == "version" ? fields.version : fields.token;
    if ((*key != "version" && *key != kTokenKey) || slot) return std::nullopt;
    slot = value;
  } while (take(','));
  if (!take('}')) return std::nullopt;
  while (at < text.size() && is_json_space(text[at])) ++at;
  if (at != text.size()) return std::nullopt;
  return fields;
}

// The two fields as the JSON parser reads `text`, into `json`, which holds their strings; nullopt
// when it is not an object.
std::optional<SentinelFields> parsed_sentinel(const std::string& text,
                                              std::optional<nlohmann::json>& json) {
  const nlohmann::json& parsed =
      json.emplace(nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false));
  if (!parsed.is_object()) return std::nullopt;
  SentinelFields fields;
  if (auto token = parsed.find(kTokenKey); token != parsed.end() && token->is_string()) {
    fields.token = token->get_ref<const std::string&>();
  }
  if (auto it = parsed.find("version"); it != parsed.end() && it->is_string()) {
    fields.version = it->get_ref<const std::string&>();
  }
  return fields;
}

}  // namespace

namespace {

// The sentinel as `read` found it; `shown` names the file in what is thrown.
template <typename Shown>
SentinelState sentinel_of(const FileRead& read, SentinelDetail detail, const Shown& shown) {
  switch (read.status) {
    case FileRead::Status::missing:
      return {SentinelState::Kind::absent, std::nullopt, {}};
    case FileRead::Status::failed:
      common::throw_errno(read.error, std::string(read.action) + " " + shown());
    case FileRead::Status::too_large:
      common::throw_errno(EFBIG, shown() + " is larger than 64 KiB; leaving it as it is");
    case FileRead::Status::ok:
      break;
  }
  // The parser's value holds the fields' strings; a record as kivo writes it makes none.
  std::optional<nlohmann::json> json;
  std::optional<SentinelFields> fields = plain_sentinel(read.data);
  if (!fields) fields = parsed_sentinel(read.data, json);
  SentinelState state{SentinelState::Kind::malformed, std::nullopt, {}};
  if (detail == SentinelDetail::version_only) {
    // left empty
  } else if (fields && fields->token && !fields->token->empty() &&
             fields->token->size() <= kMaxTokenBytes) {
    state.identity = "token:" + std::string(*fields->token);
  } else {
    state.identity = file_identity(read.stat);
  }
  if (!fields || !fields->version) return state;
  state.version = SemVer::parse(*fields->version);
  if (state.version) state.kind = SentinelState::Kind::version;
  return state;
}

}  // namespace

// read_file rather than read_file_bounded: the file's identity is spelled out only when it is
// asked for and the record holds no token (the records kivo writes all have one).
SentinelState read_sentinel(const std::filesystem::path& path, SentinelDetail detail) {
  return sentinel_of(read_file(path, kMaxSentinelBytes), detail, [&] { return path.string(); });
}

SentinelState read_sentinel_named(const char* name, SentinelDetail detail) {
  return sentinel_of(read_file_at(platform::kCurrentDirectory, name, kMaxSentinelBytes), detail,
                     [&] { return std::string(name); });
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
