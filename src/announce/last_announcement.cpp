#include "announce/last_announcement.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "sys/file_io.h"

namespace kivo {
namespace fs = std::filesystem;

void record_last_announcement(const fs::path& home, const AnnouncedRange& range) {
  const nlohmann::ordered_json record = {{"from", range.from.text()}, {"to", range.to.text()}};
  write_file_atomic(home / kLastAnnouncementFile, record.dump() + "\n", Durability::cache);
}

std::optional<AnnouncedRange> read_last_announcement(const fs::path& home) {
  std::optional<BoundedRead> read;
  try {
    read = read_file_bounded(home / kLastAnnouncementFile, 4096);
  } catch (const std::system_error&) {
    return std::nullopt;  // a reminder that cannot be read reminds of nothing
  }
  if (!read || read->too_large) return std::nullopt;
  const auto json = nlohmann::json::parse(read->data, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  const auto version = [&](const char* key) -> std::optional<SemVer> {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return SemVer::parse(it->get_ref<const std::string&>());
  };
  const auto from = version("from"), to = version("to");
  if (!from || !to || !(*from < *to)) return std::nullopt;
  return AnnouncedRange{*from, *to};
}

}  // namespace kivo
