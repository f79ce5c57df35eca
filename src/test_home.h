#pragma once

// Test-only helpers: a fresh directory per test and whole-file reads and writes.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace kivo::testing {

// A fresh directory per test, removed with its contents afterwards.
using TestDir = testsupport::TempDir;

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The six-entry changelog the plugin's tests share: 1.10.10 down to 1.10.5, one day apart.
inline constexpr std::string_view kSixEntryChangelog =
    "# Changelog\n\n"
    "## [1.10.10] - 2026-05-16\n\n- Multi-step test entry for 1.10.10.\n\n"
    "## [1.10.9] - 2026-05-15\n\n- Entry for 1.10.9.\n\n"
    "## [1.10.8] - 2026-05-14\n\n- Entry for 1.10.8.\n\n"
    "## [1.10.7] - 2026-05-13\n\n- Entry for 1.10.7.\n\n"
    "## [1.10.6] - 2026-05-12\n\n- Entry for 1.10.6.\n\n"
    "## [1.10.5] - 2026-05-11\n\n- Entry for 1.10.5.\n";

// What a sentinel holds before a hook runs with own version 1.10.10, what it holds after, and
// whether the run announces: the rules every announcing hook follows.
struct SentinelCase {
  std::optional<std::string_view> before;  // nullopt: no sentinel
  std::string_view after;
  bool announces;
};
inline constexpr SentinelCase kSentinelCases[] = {
    {std::nullopt, R"({"version":"1.10.10"})", false},                        // first install
    {R"j({"version":"$(echo pwned)"})j", R"({"version":"1.10.10"})", false},  // malformed
    {"not-json-at-all-just-garbage", R"({"version":"1.10.10"})", false},
    {"{ \"version\": \"1.10.10\" }\n", "{ \"version\": \"1.10.10\" }\n", false},  // equal
    {R"({"version":"1.10.10+build.7"})", R"({"version":"1.10.10+build.7"})", false},
    {R"({"version":"2.0.0"})", R"({"version":"2.0.0"})", false},  // downgrade: kept
    {R"({"version":"1.10.9"})", R"({"version":"1.10.10"})", true},
    {R"({"version":"1.10.10-rc.1"})", R"({"version":"1.10.10"})", true},
};

// A perch with `ready` and a compact record for `session_id`.
inline void make_perch(const std::filesystem::path& home, const std::string& kivo_id,
                       const std::string& session_id, const std::string& mode = "listen") {
  const auto dir = home / "kivohold" / kivo_id;
  write_file(dir / "ready", "");
  write_file(dir / "info.json", "{\"kivo_id\":\"" + kivo_id + "\",\"mode\":\"" + mode +
                                    "\",\"session_id\":\"" + session_id + "\"}");
}

// (from_id, body) of every message in the spool at `db_path`, oldest first; empty when there is
// no readable spool. Rows whose creation time is not an ISO 8601 UTC stamp are left out.
inline std::vector<std::pair<std::string, std::string>> spool_rows(
    const std::filesystem::path& db_path) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!std::filesystem::exists(db_path)) return out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT from_id, body FROM messages "
                           "WHERE created_at LIKE '____-__-__T__:__:__.___Z' ORDER BY id",
                           -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace kivo::testing
