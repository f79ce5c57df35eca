#include "support/kivo_home.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "common/sqlite_handles.h"
#include "common/throw_errno.h"

namespace testsupport {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string create_directories_error(const fs::path& path) {
  return fs::filesystem_error("cannot create directories", path,
                              std::make_error_code(std::errc::not_a_directory))
      .what();
}

std::string session_payload(std::string_view session) {
  return nlohmann::json{{"session_id", session}}.dump();
}

std::string session_start_payload(std::string_view session, std::string_view source) {
  return nlohmann::ordered_json{
      {"session_id", session}, {"hook_event_name", "SessionStart"}, {"source", source}}
      .dump();
}

void make_perch(const fs::path& home, std::string_view kivo_id, std::string_view session_id,
                std::string_view mode) {
  const fs::path dir = home / "kivohold" / fs::path(kivo_id);
  write_file(dir / "ready", "");
  // The fields in the order the host writes them; the state follows from the mode.
  const nlohmann::ordered_json record = {
      {"kivo_id", kivo_id},
      {"started", "2026-05-17 00:00:00 PDT"},
      {"pid", 512},
      {"parent_pid", 512},
      {"mode", mode},
      {"session_id", session_id},
      {"state", mode == "listen" ? "listener" : mode},
      {"project_history", nlohmann::ordered_json::array()},
  };
  write_file(dir / "info.json",
             record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void KivoHome::write_sentinel(std::string_view version) const {
  write_file(sentinel(), nlohmann::json{{"version", version}}.dump());
}

void KivoHome::lay_out_upgrade() const {
  make_perch(kPerchId, kSession);
  write_changelog();
  write_sentinel(kOldVersion);
}

pid_t ended_pid() {
#ifdef _WIN32
  Child child = Command(kivo_under_test()).arg("--version").start();
  const pid_t pid = child.pid();
  child.wait();
  return pid;
#else
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
#endif
}

Command& with_stop_hook_environment(Command& command, const fs::path& home,
                                    std::string_view version) {
  return command.env("ZOR_HOME", home.string())
      .env("CLAUDE_PLUGIN_ROOT", home.string())
      .env("HOME", home.string())
      .env("USERPROFILE", home.string())
      .env("ZOR_OVERRIDE_PKG_VERSION", std::string(version))
      .env("ZOR_TRAMPOLINE_GUARD", "1")
      .env_remove("KIVO_ECHO_COMMUNE")
      .env_remove("KIVO_SESSION_ID")
      .env_remove("KIVO_HANDOFF_CHILD")
      .env_remove("KIVO_SKIP_RESUME")
      // The user's own announce settings must not reach a test.
      .env_remove("KIVO_NO_VERSION_CHANGELOG")
      .env_remove("KIVO_VERSION_CHANGELOG_LEVEL")
      .env_remove("CLAUDE_PLUGIN_OPTION_ANNOUNCE")
      .env_remove("CLAUDE_PLUGIN_OPTION_LEVEL")
      .cwd(home);
}

namespace {

// `kivo <name>`, a hook, fed `payload`.
Command hook(const char* name, const fs::path& home, std::string_view payload,
             std::string_view version) {
  Command command(kivo_under_test());
  command.arg(name).stdin_bytes(std::string(payload));
  with_stop_hook_environment(command, home, version);
  return command;
}

}  // namespace

Command hook_idle(const fs::path& home, std::string_view payload, std::string_view version) {
  return hook("hook-idle", home, payload, version);
}

Command hook_session_start(const fs::path& home, std::string_view payload,
                           std::string_view version) {
  return hook("hook-session-start", home, payload, version);
}

Command hook_in_shell(const fs::path& home, std::string script, std::string payload) {
  Command cmd("/bin/sh");
  cmd.arg("-c")
      .arg(std::move(script))
      .arg(kivo_under_test().string())
      .stdin_bytes(std::move(payload));
  return with_stop_hook_environment(cmd, home);
}

std::string written_sentinel(const fs::path& path) {
  const auto text = read_file(path);
  if (!text) return "<no sentinel>";
  const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  const auto is_hex_token = [](const nlohmann::json& token) {
    if (!token.is_string() || token.get_ref<const std::string&>().size() != 32) return false;
    for (char c : token.get_ref<const std::string&>()) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  };
  if (!json.is_object() || json.size() != 2 || !json.contains("version") ||
      !json["version"].is_string() || !json.contains("token") || !is_hex_token(json["token"])) {
    return "<not a record kivo writes: " + *text + ">";
  }
  return json["version"].get<std::string>();
}

std::string sentinel_as_expected(const fs::path& path, const SentinelCase& c) {
  if (c.before == c.after) return read_file(path).value_or("<no sentinel>");
  return R"({"version":")" + written_sentinel(path) + R"("})";
}

void set_mtime(const fs::path& path, timespec when) {
#ifdef _WIN32
  // 100 ns ticks since 1601, to the 100 ns that Windows keeps.
  const auto ticks = static_cast<ULONGLONG>(when.tv_sec) * 10'000'000ULL +
                     static_cast<ULONGLONG>(when.tv_nsec) / 100 + 116'444'736'000'000'000ULL;
  const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const bool set = file != INVALID_HANDLE_VALUE && ::SetFileTime(file, nullptr, &time, &time);
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  if (!set) common::throw_errno(EIO, "SetFileTime " + path.string());
#else
  const timespec times[2] = {when, when};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    common::throw_errno(errno, "utimensat " + path.string());
  }
#endif
}

void move_into_inode(const fs::path& path, const fs::path& earlier, timespec mtime) {
  const auto bytes = read_file(path);
  if (!bytes) throw std::runtime_error("cannot read " + path.string());
  {
    std::ofstream out(earlier, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + earlier.string());
  }
  set_mtime(earlier, mtime);
  fs::rename(earlier, path);
}

std::optional<std::string> sentinel_version(const fs::path& path) {
  const auto text = read_file(path);
  if (!text) return std::nullopt;
  const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  const auto version = json.is_object() ? json.find("version") : json.end();
  if (version == json.end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

namespace {

// Runs `sql` on the existing spool at `path` and hands each result row to `row`. False when
// there is no spool or the query cannot run to its end.
template <class Row>
bool query_spool(const fs::path& path, const char* sql, Row row) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  sqlite3* raw_db = nullptr;
  const int rc = sqlite3_open_v2(path.string().c_str(), &raw_db, SQLITE_OPEN_READWRITE, nullptr);
  const common::SqliteDb db(raw_db);
  if (rc != SQLITE_OK) return false;
  sqlite3_busy_timeout(db.get(), 5000);
  sqlite3_stmt* raw_stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql, -1, &raw_stmt, nullptr) != SQLITE_OK) return false;
  const common::SqliteStatement stmt(raw_stmt);
  int step;
  while ((step = sqlite3_step(stmt.get())) == SQLITE_ROW) row(stmt.get());
  return step == SQLITE_DONE;
}

std::string text_column(sqlite3_stmt* stmt, int column) {
  const auto* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> spool_rows(const fs::path& path) {
  std::vector<std::pair<std::string, std::string>> rows;
  query_spool(path,
              "SELECT from_id, body FROM messages "
              "WHERE created_at LIKE '____-__-__T__:__:__.___Z' ORDER BY id",
              [&](sqlite3_stmt* s) { rows.emplace_back(text_column(s, 0), text_column(s, 1)); });
  return rows;
}

std::int64_t count_version_change_rows(const fs::path& path) {
  std::int64_t count = 0;
  query_spool(path, "SELECT COUNT(*) FROM messages WHERE from_id = 'version-change'",
              [&](sqlite3_stmt* s) { count = sqlite3_column_int64(s, 0); });
  return count;
}

std::optional<std::string> latest_version_change_body(const fs::path& path) {
  std::optional<std::string> body;
  query_spool(path,
              "SELECT body FROM messages WHERE from_id = 'version-change' ORDER BY id DESC LIMIT 1",
              [&](sqlite3_stmt* s) {
                if (sqlite3_column_type(s, 0) == SQLITE_TEXT) body = text_column(s, 0);
              });
  return body;
}

bool spool_is_sound(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return true;
  std::optional<std::string> verdict;  // the first row: "ok", or the first problem found
  query_spool(path, "PRAGMA integrity_check", [&](sqlite3_stmt* s) {
    if (!verdict) verdict = text_column(s, 0);
  });
  return verdict == "ok";
}

}  // namespace testsupport
