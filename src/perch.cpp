#include "perch.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "diagnostic.h"
#include "file_io.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// The perch at `dir` when it is ready and its record names `session_id`.
std::optional<Perch> match(const fs::path& dir, std::string_view session_id, std::ostream& err) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec) || !fs::exists(dir / "ready", ec)) return std::nullopt;

  const fs::path record_path = dir / "info.json";
  std::optional<BoundedRead> record;
  try {
    record = read_file_bounded(record_path, kMaxRecordBytes);
  } catch (const std::system_error& e) {
    diagnose(err, std::string("skipping perch: ") + e.what());
    return std::nullopt;
  }
  if (!record) return std::nullopt;
  if (record->too_large) {
    diagnose(err, "skipping perch: " + record_path.string() + " is larger than 64 KiB");
    return std::nullopt;
  }
  // Without any escape in the text a matching JSON string shows the id's bytes verbatim, so
  // most records of other sessions are passed over without parsing.
  if (record->data.find('\\') == std::string::npos &&
      record->data.find(session_id) == std::string::npos) {
    return std::nullopt;
  }

  auto json = nlohmann::json::parse(record->data, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) {
    diagnose(err, "skipping perch: " + record_path.string() + " is not a JSON object");
    return std::nullopt;
  }
  auto sid = json.find("session_id");
  if (sid == json.end() || !sid->is_string() || sid->get_ref<const std::string&>() != session_id) {
    return std::nullopt;
  }
  Perch perch{dir, dir.filename().string(), {}};
  if (auto mode = json.find("mode"); mode != json.end() && mode->is_string()) {
    perch.mode = mode->get<std::string>();
  }
  return perch;
}

}  // namespace

bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::optional<Perch> find_perch(const fs::path& kivohold, std::string_view session_id,
                                std::ostream& err) {
  if (session_id.empty()) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(kivohold, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      diagnose(err, "cannot list " + kivohold.string() + ": " + ec.message());
    }
    return std::nullopt;
  }
  std::optional<Perch> best;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto name = it->path().filename().string();
    if (best && name >= best->kivo_id) continue;
    if (auto perch = match(it->path(), session_id, err)) best = std::move(perch);
  }
  if (ec) diagnose(err, "cannot list " + kivohold.string() + ": " + ec.message());
  return best;
}

}  // namespace kivo
