#include "perch_index.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "file_io.h"

namespace kivo {

namespace fs = std::filesystem;

PerchIndex PerchIndex::load(const fs::path& file) {
  PerchIndex index;
  const FileRead read = read_file_at(AT_FDCWD, file.c_str(), kMaxBytes);
  if (read.status != FileRead::Status::ok) return index;
  const auto json = nlohmann::ordered_json::parse(read.data, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return index;
  for (const auto& [session_id, perch_name] : json.items()) {
    if (perch_name.is_string()) index.entries_.emplace_back(session_id, perch_name);
  }
  return index;
}

std::optional<std::string> PerchIndex::perch_of(std::string_view session_id) const {
  for (const auto& [session, perch] : entries_) {
    if (session == session_id) return perch;
  }
  return std::nullopt;
}

void PerchIndex::remember(std::string_view session_id, std::string_view perch_name) {
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == session_id; });
  entries_.emplace_back(session_id, perch_name);
  if (entries_.size() > kMaxEntries) {
    entries_.erase(entries_.begin(), entries_.end() - kMaxEntries);
  }
}

bool PerchIndex::save(const fs::path& file) const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const auto& [session, perch] : entries_) json[session] = perch;
  try {
    write_file_atomic(file, json.dump(), Durability::cache);
  } catch (const std::exception&) {
    return false;  // not written, or a name that is not UTF-8 cannot be kept in JSON
  }
  return true;
}

}  // namespace kivo
