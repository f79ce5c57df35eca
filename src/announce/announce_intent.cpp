#include "announce/announce_intent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/throw_errno.h"
#include "common/unique_fd.h"
#include "sys/file_io.h"
#include "sys/platform.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxIntentBytes = 64 * 1024;
// A record is padded to the length of the one it overwrites, up to this; a longer file (not one
// this writer made) is truncated instead.
constexpr std::size_t kMaxPaddedBytes = 4096;

// FNV-1a over the fields, each ended by a NUL: a record overwritten in place and torn by a crash
// mixes two records' bytes, and must then read as none, not as a transition that never was.
std::string check_of(std::initializer_list<std::string_view> fields) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const std::string_view field : fields) {
    for (const char c : field) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    h *= 0x100000001b3ULL;  // the NUL
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = kHex[h & 0xf];
  return out;
}

std::optional<std::string> text_at(const nlohmann::json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A path is bytes, JSON text is UTF-8: bytes outside printable ASCII, and '%', go as %XX.
std::string escape_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || c == '%') {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> unescape_path(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<AnnounceIntent> parse_intent(const std::string& data) {
  const auto json = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  const auto old_text = text_at(json, "old"), new_text = text_at(json, "new");
  auto identity = text_at(json, "sentinel"), spool_text = text_at(json, "spool");
  auto spool = spool_text ? unescape_path(*spool_text) : std::nullopt;
  auto key = text_at(json, "key");
  if (!old_text || !new_text || !identity || !spool || !key || identity->empty() ||
      spool->empty()) {
    return std::nullopt;
  }
  // Records written before the check (truncated, never overwritten) have none; a torn one of
  // them is a prefix of JSON, which does not parse.
  const auto check = text_at(json, "check");
  if ((check || json.contains("check")) &&
      check != check_of({*old_text, *new_text, *identity, *spool_text, *key})) {
    return std::nullopt;
  }
  auto old_version = SemVer::parse(*old_text), new_version = SemVer::parse(*new_text);
  if (!old_version || !new_version) return std::nullopt;
  return AnnounceIntent{std::move(*old_version), std::move(*new_version), std::move(*identity),
                        std::move(*spool), std::move(*key)};
}

}  // namespace

void write_announce_intent(const fs::path& home, const AnnounceIntent& intent) {
  const std::string old_text = intent.old_version.text(), new_text = intent.new_version.text();
  const std::string spool = escape_path(intent.spool);
  // The check first: a tear anywhere after it leaves a check that the rest does not match, and
  // one inside it leaves no record at all (or the old one whole).
  const nlohmann::ordered_json record = {
      {"check", check_of({old_text, new_text, intent.sentinel_identity, spool, intent.key})},
      {"old", old_text},
      {"new", new_text},
      {"sentinel", intent.sentinel_identity},
      {"spool", spool},
      {"key", intent.key}};
  std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const fs::path path = home / kAnnounceIntentFile;
  const auto fail = [&](const char* what) {
    const int error = errno;  // before the message's allocations
    common::throw_errno(error, std::string(what) + " " + path.string());
  };
  // Not blocking: a FIFO planted there is refused, not waited on. Overwritten in place, not
  // truncated: a truncation of a file with data costs its open a wait on the journal, and its
  // sync the file's new size as well.
  common::UniqueFd fd = open_regular(path, O_WRONLY | platform::kNoFollow);
  const bool created = !fd.valid() && errno == ENOENT;
  if (created) {
    fd = common::UniqueFd(
        platform::open_file(path, O_WRONLY | O_CREAT | O_EXCL | platform::kNoFollow, 0600));
  }
  platform::FileStat st{};
  if (fd.valid() && platform::status_of(fd.get(), st) == 0 &&
      static_cast<std::size_t>(std::max<std::int64_t>(st.st_size, 0)) > kMaxPaddedBytes) {
    fd = open_regular(path, O_WRONLY | O_TRUNC | platform::kNoFollow);  // not this writer's
    st.st_size = 0;
  }
  if (!fd.valid()) fail("cannot open");
  give_to_directory_owner(fd.get(), home);
  const auto had = static_cast<std::size_t>(std::max<std::int64_t>(st.st_size, 0));
  // Spaces after the record, to the old one's length, leave no byte of it behind.
  if (text.size() + 1 < had) text.append(had - text.size() - 1, ' ');
  text += '\n';
  if (!write_whole(fd.get(), text)) fail("cannot write");
  if (platform::sync_data_durably(fd.get()) != 0) fail("cannot sync");
  if (created) sync_directory(home);  // a new entry is on disk only once its directory is
}

std::optional<AnnounceIntent> read_announce_intent(const fs::path& home, Diagnostics& err) {
  const fs::path path = home / kAnnounceIntentFile;
  auto read = read_file_bounded(path, kMaxIntentBytes);
  if (!read) return std::nullopt;
  auto intent = read->too_large ? std::nullopt : parse_intent(read->data);
  if (!intent) diagnose(err, "ignoring " + path.string() + ": not a record of an announcement");
  return intent;
}

}  // namespace kivo
