#include "sandbox.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/sqlite_handles.h"
#include "test_home.h"  // the plugin's shared six-entry changelog

namespace robustness {

const std::string_view kChangelog = kivo::testing::kSixEntryChangelog;

// The temporary directory removes the tree once its permissions are back.
Sandbox::~Sandbox() {
  std::error_code ec;
  fs::permissions(home(), fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(home(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
}

void Sandbox::make_perch(std::string_view id, std::string_view session) const {
  write_file(perch(id) / "ready", "");
  nlohmann::ordered_json record;
  record["kivo_id"] = std::string(id);
  record["started"] = "2026-05-17 00:00:00 PDT";
  record["pid"] = 512;
  record["parent_pid"] = 512;
  record["mode"] = "listen";
  record["session_id"] = std::string(session);
  record["state"] = "listener";
  record["project_history"] = nlohmann::ordered_json::array();
  // An id that is not UTF-8 is still a directory name; the record only needs the session.
  write_file(perch(id) / "info.json",
             record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void Sandbox::write_sentinel(std::string_view version) const {
  write_file(sentinel(), R"({"version":")" + std::string(version) + R"("})");
}

void lay_out_upgrade(const Sandbox& box) {
  box.make_perch(kPerchId, kSession);
  write_file(box.home() / "CHANGELOG.md", kChangelog);
  box.write_sentinel(kOldVersion);
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(byte(gen));
  return out;
}

std::string session_payload(std::string_view session) {
  return R"({"session_id":")" + std::string(session) + R"("})";
}

std::string session_start_payload(std::string_view session, std::string_view source) {
  return R"({"session_id":")" + std::string(session) +
         R"(","hook_event_name":"SessionStart","source":")" + std::string(source) + R"("})";
}

fs::path kivo() { return testsupport::locate_executable(KIVO_EXECUTABLE, "KIVO_UNDER_TEST"); }

namespace {

// The environment the plugin host gives its hooks, every home pointed at `home`.
void set_hook_environment(testsupport::Command& cmd, const fs::path& home,
                          std::string_view version) {
  cmd.env("ZOR_HOME", home.string())
      .env("CLAUDE_PLUGIN_ROOT", home.string())
      .env("HOME", home.string())
      .env("USERPROFILE", home.string())
      .env("ZOR_OVERRIDE_PKG_VERSION", std::string(version))
      .env("ZOR_TRAMPOLINE_GUARD", "1")
      .env_remove("KIVO_ECHO_COMMUNE")
      .env_remove("KIVO_SESSION_ID")
      .env_remove("KIVO_HANDOFF_CHILD")
      .env_remove("KIVO_SKIP_RESUME")
      .cwd(home);  // a stray relative write lands where the snapshots see it
}

// `kivo <name>`, a hook, fed `payload`.
testsupport::Command hook(const char* name, const fs::path& home, std::string payload,
                          std::string_view version) {
  testsupport::Command cmd(kivo());
  cmd.arg(name).stdin_bytes(std::move(payload));
  set_hook_environment(cmd, home, version);
  return cmd;
}

}  // namespace

testsupport::Command hook_idle(const fs::path& home, std::string payload,
                               std::string_view version) {
  return hook("hook-idle", home, std::move(payload), version);
}

testsupport::Command hook_session_start(const fs::path& home, std::string payload,
                                        std::string_view version) {
  return hook("hook-session-start", home, std::move(payload), version);
}

testsupport::Command hook_idle_in_shell(const fs::path& home, std::string script,
                                        std::string payload) {
  testsupport::Command cmd("/bin/sh");
  cmd.arg("-c").arg(std::move(script)).arg(kivo().string()).stdin_bytes(std::move(payload));
  set_hook_environment(cmd, home, kNewVersion);
  return cmd;
}

std::optional<std::string> sentinel_version(const fs::path& path) {
  const auto text = read_file(path);
  if (!text) return std::nullopt;
  const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || !json.contains("version") || !json["version"].is_string()) {
    return std::nullopt;
  }
  return json["version"].get<std::string>();
}

namespace {

using Db = common::SqliteDb;
using Statement = common::SqliteStatement;

// Never creates a spool. Read-write like every reader of a spool: a kill can leave a hot journal
// behind, and only a writable connection rolls it back (a read-only one refuses to open it).
std::optional<Db> open_existing(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return std::nullopt;
  sqlite3_busy_timeout(db.get(), 5000);
  return db;
}

// Column 0 of the first row of `sql` as text; nullopt on any failure or without a row.
std::optional<std::string> first_text(const fs::path& path, const char* sql) {
  auto db = open_existing(path);
  if (!db) return std::nullopt;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db->get(), sql, -1, &raw, nullptr) != SQLITE_OK) return std::nullopt;
  Statement stmt(raw);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
  const auto* text = sqlite3_column_text(stmt.get(), 0);
  if (text == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0)));
}

}  // namespace

std::int64_t count_version_change_rows(const fs::path& path) {
  const auto n = first_text(path, "SELECT COUNT(*) FROM messages WHERE from_id = 'version-change'");
  return n ? std::stoll(*n) : 0;
}

std::optional<std::string> latest_version_change_body(const fs::path& path) {
  return first_text(
      path, "SELECT body FROM messages WHERE from_id = 'version-change' ORDER BY id DESC LIMIT 1");
}

bool spool_is_sound(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return true;
  return first_text(path, "PRAGMA integrity_check") == "ok";
}

Snapshot snapshot(const fs::path& root, const std::function<bool(const fs::path&)>& skip) {
  Snapshot out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(root);
    if (skip && skip(rel)) continue;
    const auto st = it->symlink_status(ec);
    const auto mode = std::to_string(static_cast<unsigned>(st.permissions()));
    if (fs::is_symlink(st)) {
      out[rel.string()] = "link " + fs::read_symlink(it->path(), ec).string();
    } else if (fs::is_regular_file(st)) {
      const auto content = read_file(it->path()).value_or("<unreadable>");
      out[rel.string()] = "file " + mode + " " + std::to_string(content.size()) + " " +
                          std::to_string(std::hash<std::string>{}(content));
    } else {
      out[rel.string()] = "other " + mode + " " + std::to_string(static_cast<int>(st.type()));
    }
  }
  if (ec) throw std::system_error(ec, "snapshot " + root.string());
  return out;
}

}  // namespace robustness
