#include "announce/announce_intent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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
  auto old_version = SemVer::parse(*old_text), new_version = SemVer::parse(*new_text);
  if (!old_version || !new_version) return std::nullopt;
  return AnnounceIntent{std::move(*old_version), std::move(*new_version), std::move(*identity),
                        std::move(*spool), std::move(*key)};
}

}  // namespace

void write_announce_intent(const fs::path& home, const AnnounceIntent& intent) {
  const nlohmann::ordered_json record = {{"old", intent.old_version.text()},
                                         {"new", intent.new_version.text()},
                                         {"sentinel", intent.sentinel_identity},
                                         {"spool", escape_path(intent.spool)},
                                         {"key", intent.key}};
  const std::string text =
      record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const fs::path path = home / kAnnounceIntentFile;
  const auto fail = [&](const char* what) {
    const int error = errno;  // before the message's allocations
    common::throw_errno(error, std::string(what) + " " + path.string());
  };
  // Not blocking: a FIFO planted there is refused, not waited on.
  common::UniqueFd fd = open_regular(path, O_WRONLY | O_TRUNC | platform::kNoFollow);
  const bool created = !fd.valid() && errno == ENOENT;
  if (created) {
    fd = common::UniqueFd(
        platform::open_file(path, O_WRONLY | O_CREAT | O_EXCL | platform::kNoFollow, 0600));
  }
  if (!fd.valid()) fail("cannot open");
  give_to_directory_owner(fd.get(), home);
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
