#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo {

// Which perch served a session last time, so that the Stop hook need not read every record in
// kivohold on every turn. The file ZOR_HOME/.perch-index.json holds one compact JSON object that
// maps a session id to the name of its perch directory, oldest entry first. It is only a cache:
// an entry is used after its perch has been checked in full, and a missing, torn, oversized or
// stale index costs a full scan, nothing else. So it is written without fsync, and a failed
// write is not reported (a read-only home must stay quiet).
class PerchIndex {
 public:
  static constexpr std::size_t kMaxEntries = 128;
  static constexpr std::size_t kMaxBytes = 64 * 1024;

  // The index in `file`; empty when it is missing, unreadable, larger than kMaxBytes or not a
  // JSON object. Entries whose value is not a string are dropped.
  static PerchIndex load(const std::filesystem::path& file);

  // The perch name remembered for `session_id`. Not checked: it may name anything.
  std::optional<std::string> perch_of(std::string_view session_id) const;

  // Makes `perch_name` the newest entry for `session_id`, dropping the oldest beyond kMaxEntries.
  void remember(std::string_view session_id, std::string_view perch_name);

  // Replaces `file` by a temporary in its directory and a rename. False when that failed; the
  // temporary is then removed.
  bool save(const std::filesystem::path& file) const;

  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;  // (session id, perch name)
};

inline constexpr const char* kPerchIndexFile = ".perch-index.json";

}  // namespace kivo
