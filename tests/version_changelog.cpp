// The version-changelog suite: sixteen scenarios that run kivo as a child process, each in a
// private sandbox home, and check its exit status, its output, the sentinel and the spool rows it
// leaves behind.
//
// Divisions, in order: the fixtures by group, then the scenarios by group.
//   checks                   Where, scenario() and check(): a failed check reports where the
//                            scenario made it, then ends the scenario
//   sandbox home             the environment lock, SandboxHome, EnvGuard and Sandbox; the
//                            sentinel's file
//   perches and changelog    write_perch, make_perch, make_live_perch_pair, kChangelog
//   hook runs, spool probes  hook_idle_command, run_hook_idle, the spool's rows, HookRun, QuietRun
//   the reference file       compare_with_reference: a note, never a failure
//   version-remind           run_version_remind
//   the scenarios
//     the Stop hook on a version change  first_install_silent_writes_sentinel,
//                                        single_step_mismatch_emits_block,
//                                        multi_step_mismatch_emits_block_with_step_count,
//                                        sentinel_equal_no_emit
//     its guards                         kivo_echo_commune_guard_skips_emission,
//                                        no_perch_skips_emission, stop_hook_active_skips_emission
//     version-remind                     version_remind_rollback_round_trip,
//                                        version_remind_missing_arg_exits_nonzero,
//                                        version_remind_non_semver_exits_1
//     a malformed sentinel               malformed_sentinel_treated_as_first_install
//     the block and where it lands       block_reason_matches_reference_invariants,
//                                        echo_commune_does_not_spawn_when_version_block_fires,
//                                        stop_hook_produces_no_stdout_on_mismatch,
//                                        kivo_message_lands_on_self_perch_spool,
//                                        step_count_floors_to_one_when_changelog_missing_new_entry
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sqlite_handles.h"
#include "common/unique_fd.h"
#include "support/child_process.h"
#include "support/kivo_cli.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Command;
using testsupport::RunResult;

// Where a check stands in the scenario, taken at the caller as std::source_location would; the
// builtins also work with clang 14, whose library lacks std::source_location.
struct Where {
  const char* file;
  int line;
  static constexpr Where current(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return {file, line};
  }
};

// ---------------------------------------------------------------------------------------------
// Checks. A failed check reports its message where the scenario made it and then ends the
// scenario by throwing, also from inside a fixture; the scope objects unwind on the way out.

struct ScenarioFailed {};

// GoogleTest keeps a message as a C string, so a NUL from the CLI's output would cut it there and
// lose the rest; it is shown as \0 instead.
std::string nul_shown(std::string_view message) {
  std::string shown;
  for (const char c : message) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return shown;
}

[[noreturn]] void fail(const std::string& message, Where where = Where::current()) {
  GTEST_MESSAGE_AT_(where.file, where.line, nul_shown(message).c_str(),
                    ::testing::TestPartResult::kFatalFailure);
  throw ScenarioFailed{};
}

// Runs one scenario body; a failure has been reported before it ends the body.
template <class Body>
void scenario(Body body) {
  try {
    body();
  } catch (const ScenarioFailed&) {
  }
}

void check(bool condition, const std::string& message, Where where = Where::current()) {
  if (!condition) fail(message, where);
}

template <class Left, class Right>
void check_eq(const Left& left, const Right& right, std::string_view message,
              Where where = Where::current()) {
  if (!(left == right))
    fail(fmt::format("{}\n  left: {}\n right: {}", message, left, right), where);
}

void check_contains(std::string_view text, std::string_view fragment, const std::string& message,
                    Where where = Where::current()) {
  check(text.find(fragment) != std::string_view::npos, message, where);
}

void check_not_contains(std::string_view text, std::string_view fragment,
                        const std::string& message, Where where = Where::current()) {
  check(text.find(fragment) == std::string_view::npos, message, where);
}

template <class T>
T present(std::optional<T> value, const std::string& message, Where where = Where::current()) {
  if (!value) fail(message, where);
  return std::move(*value);
}

// The exit check of the scenarios that show the status in their message.
void check_exit_zero(const testsupport::ExitStatus& status, Where where = Where::current()) {
  check(status.success(), fmt::format("exit non-zero: {}", status.describe()), where);
}

// What a presence check of the sentinel reports when the scenario gives no message of its own:
// a sentinel that the fixtures wrote but cannot read back before the run is another fault than
// one that the run removed.
constexpr const char* kSentinelAbsentBefore =
    "Value of: read_sentinel(home).has_value() before the run\n  Actual: false\nExpected: true";
constexpr const char* kSentinelAbsentAfter =
    "Value of: read_sentinel(home).has_value() after the run\n  Actual: false\nExpected: true";

// ---------------------------------------------------------------------------------------------
// Sandbox home, environment guard and sentinel files.

// Serialises the scenarios whole: each one changes the process environment and runs a child that
// inherits it. Never destroyed, and a holder that fails releases it while it unwinds.
std::mutex& env_lock() {
  static std::mutex& lock = *new std::mutex;
  return lock;
}

// A fresh directory under the system's temporary directory, removed with its contents at the end;
// a removal error is ignored.
class SandboxHome {
 public:
  SandboxHome() : dir_(create()) {}
  const fs::path& path() const { return dir_.path(); }

 private:
  static testsupport::TempDir create() {
    try {
      return testsupport::TempDir("version-changelog");
    } catch (const std::exception& e) {
      fail(fmt::format("create sandbox home: {}", e.what()));
    }
  }

  testsupport::TempDir dir_;
};

// Sets a variable of this process, or removes it when there is no value. Returns what went wrong.
std::optional<std::string> change_env(const char* name, const std::optional<std::string>& value) {
  try {
    testsupport::set_environment_variable(name, value);
    return std::nullopt;
  } catch (const std::system_error& e) {
    if (value) return fmt::format("{} (to {})", e.what(), *value);
    return e.what();
  }
}

// Points the suite's own ZOR_HOME, CLAUDE_PLUGIN_ROOT and ZOR_OVERRIDE_PKG_VERSION at one scenario
// and puts the previous values back, in the same order, when it ends.
class EnvGuard {
 public:
  EnvGuard(const fs::path& zor_home, const fs::path& plugin_root,
           std::optional<std::string> version)
      : saved_{{{"ZOR_HOME", saved_value("ZOR_HOME")},
                {"CLAUDE_PLUGIN_ROOT", saved_value("CLAUDE_PLUGIN_ROOT")},
                {"ZOR_OVERRIDE_PKG_VERSION", saved_value("ZOR_OVERRIDE_PKG_VERSION")}}} {
    const std::optional<std::string> values[] = {zor_home.string(), plugin_root.string(),
                                                 std::move(version)};
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (auto error = change_env(saved_[i].first, values[i])) {
        restore();
        fail(*error);
      }
    }
  }
  ~EnvGuard() { restore(); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  // A value that is not valid UTF-8 cannot be told apart from garbage, so it counts as unset.
  static std::optional<std::string> saved_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !testsupport::is_valid_utf8(value)) return std::nullopt;
    return value;
  }
  void restore() const {
    for (const auto& [name, value] : saved_) {
      if (auto error = change_env(name, value)) ADD_FAILURE() << *error;
    }
  }

  std::array<std::pair<const char*, std::optional<std::string>>, 3> saved_;
};

constexpr const char* kCurrentVersion = "1.10.10";

// One sandbox of a scenario: the lock, the sandbox home and the guard, taken in this order and
// released in the reverse one on every path.
class Sandbox {
 public:
  explicit Sandbox(std::optional<std::string> version = kCurrentVersion)
      : guard_(home_.path(), home_.path(), std::move(version)) {}
  const fs::path& home() const { return home_.path(); }

 private:
  std::unique_lock<std::mutex> lock_{env_lock()};
  SandboxHome home_;
  EnvGuard guard_;
};

// open(2) of `path` for the suite alone, never passed to a child (on Windows by its UTF-16
// name, in binary mode).
int open_path(const fs::path& path, int flags, int mode = 0) {
#ifdef _WIN32
  return ::_wopen(path.c_str(), flags | _O_NOINHERIT | _O_BINARY, mode);
#else
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
#endif
}

// The whole file as bytes, or absent when it cannot be read.
std::optional<std::string> read_file(const fs::path& path) {
  const common::UniqueFd fd(open_path(path, O_RDONLY));
  if (!fd.valid()) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> read_text(const fs::path& path) {
  std::optional<std::string> bytes = read_file(path);
  if (!bytes || !testsupport::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

void write_file(const fs::path& path, std::string_view bytes) {
  const common::UniqueFd fd(open_path(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd.valid()) fail(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
    done += static_cast<size_t>(n);
  }
}

void make_directories(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) fail(fmt::format("create directory {}: {}", path.string(), error.message()));
}

fs::path sentinel_path(const fs::path& home) { return home / "last-seen-version.json"; }

std::optional<std::string> read_sentinel(const fs::path& home) {
  return read_text(sentinel_path(home));
}

void write_sentinel_raw(const fs::path& home, std::string_view text) {
  write_file(sentinel_path(home), text);
}

// The version goes in unescaped: the versions used here need no escaping.
void write_sentinel(const fs::path& home, std::string_view version) {
  write_sentinel_raw(home, fmt::format(R"({{"version":"{}"}})", version));
}

// ---------------------------------------------------------------------------------------------
// Perch and changelog fixtures.

struct PerchRole {
  std::string_view mode;
  std::string_view session_id;
  std::string_view state;
};

// Lays out kivohold/<kivo id> with its empty `ready` marker and its compact record.
void write_perch(const fs::path& home, const std::string& kivo_id, const PerchRole& role) {
  const fs::path dir = home / "kivohold" / kivo_id;
  make_directories(dir);
  write_file(dir / "ready", "");
  nlohmann::ordered_json record;
  record["kivo_id"] = kivo_id;
  record["started"] = "2026-05-17 00:00:00 PDT";
  record["pid"] = static_cast<std::uint64_t>(::getpid());
  record["parent_pid"] = static_cast<std::uint64_t>(::getpid());
  record["mode"] = role.mode;
  record["session_id"] = role.session_id;
  record["state"] = role.state;
  record["project_history"] = nlohmann::ordered_json::array();
  std::string text;
  try {
    text = record.dump();
  } catch (const nlohmann::ordered_json::exception& e) {
    fail(fmt::format("perch record of {}: {}", kivo_id, e.what()));
  }
  write_file(dir / "info.json", text);
}

void make_perch(const fs::path& home, const std::string& kivo_id) {
  write_perch(home, kivo_id, {"listen", "test-session", "listener"});
}

// A live perch and its psyche perch, `<id>-psyche`, side by side.
void make_live_perch_pair(const fs::path& home, const std::string& id) {
  write_perch(home, id, {"live", "test-session-live", "live"});
  write_perch(home, id + "-psyche", {"psyche", "test-session-psyche", "psyche"});
}

constexpr std::string_view kChangelog =
    "# Changelog\n"
    "\n"
    "## [1.10.10] - 2026-05-16\n"
    "\n"
    "- Multi-step test entry for 1.10.10.\n"
    "\n"
    "## [1.10.9] - 2026-05-15\n"
    "\n"
    "- Entry for 1.10.9.\n"
    "\n"
    "## [1.10.8] - 2026-05-14\n"
    "\n"
    "- Entry for 1.10.8.\n"
    "\n"
    "## [1.10.7] - 2026-05-13\n"
    "\n"
    "- Entry for 1.10.7.\n"
    "\n"
    "## [1.10.6] - 2026-05-12\n"
    "\n"
    "- Entry for 1.10.6.\n"
    "\n"
    "## [1.10.5] - 2026-05-11\n"
    "\n"
    "- Entry for 1.10.5.\n";
static_assert(kChangelog.size() == 312);

// The sandbox home is the plugin root too, so the changelog lies at its top.
void write_changelog(const fs::path& home) { write_file(home / "CHANGELOG.md", kChangelog); }

// The directories under kivohold, following links, in listing order; whatever cannot be listed or
// read is passed over.
std::vector<fs::path> perch_directories(const fs::path& home) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(home / "kivohold", error), end; !error && it != end;
       it.increment(error)) {
    const fs::path path = home / "kivohold" / it->path().filename();
    std::error_code unreadable;
    if (fs::is_directory(path, unreadable)) found.push_back(path);
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// Hook invocation and spool probes.

constexpr const char* kSessionPayload = R"({"session_id":"test-session"})";

fs::path kivo_executable() {
  try {
    return testsupport::kivo_under_test();
  } catch (const std::exception& e) {
    fail(fmt::format("kivo binary must be built: {}", e.what()));
  }
}

// Takes the user's own kivo settings out of the environment of `command`, so that the suite
// judges the CLI alike in every developer's shell.
Command& without_users_kivo_settings(Command& command) {
  return command.env_remove("KIVO_NO_VERSION_CHANGELOG")
      .env_remove("KIVO_VERSION_CHANGELOG_LEVEL")
      .env_remove("CLAUDE_PLUGIN_OPTION_ANNOUNCE")
      .env_remove("CLAUDE_PLUGIN_OPTION_LEVEL");
}

// `kivo hook-idle` as the plugin host runs it, with every home of the CLI in the sandbox.
Command hook_idle_command(const fs::path& home, const std::string& version) {
  Command command(kivo_executable());
  command.arg("hook-idle")
      .env("ZOR_HOME", home.string())
      .env("CLAUDE_PLUGIN_ROOT", home.string())
      .env("HOME", home.string())
      .env("USERPROFILE", home.string())
      .env("ZOR_OVERRIDE_PKG_VERSION", version)
      .env("ZOR_TRAMPOLINE_GUARD", "1")
      .env_remove("KIVO_ECHO_COMMUNE")
      .env_remove("KIVO_SESSION_ID")
      .env_remove("KIVO_HANDOFF_CHILD")
      .env_remove("KIVO_SKIP_RESUME");
  return without_users_kivo_settings(command);
}

RunResult run(const Command& command, std::string_view what) {
  try {
    return command.run();
  } catch (const std::exception& e) {
    fail(fmt::format("{}: {}", what, e.what()));
  }
}

RunResult run_hook(const Command& command) { return run(command, "kivo hook-idle subprocess"); }

RunResult run_hook_idle(const fs::path& home, std::string payload) {
  return run_hook(hook_idle_command(home, kCurrentVersion).stdin_bytes(std::move(payload)));
}

std::string text_of(const std::string& bytes) { return testsupport::decode_utf8_lossy(bytes); }

// Output that is only white space counts as none.
bool no_output(std::string_view text) { return testsupport::trim_unicode_whitespace(text).empty(); }

using Database = common::SqliteDb;
using Statement = common::SqliteStatement;

fs::path spool_path(const fs::path& home, const std::string& kivo_id) {
  return home / "kivohold" / kivo_id / "spool.db";
}

// Opens an existing spool; never creates one. Null when there is none or it cannot be opened.
Database open_spool(const fs::path& home, const std::string& kivo_id) {
  const fs::path path = spool_path(home, kivo_id);
  std::error_code error;
  if (!fs::exists(path, error)) return nullptr;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.string().c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), 5000);
  return db;
}

// The first row of a parameterless query, or null when it cannot be prepared or yields none.
Statement first_row(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return nullptr;
  }
  Statement statement(raw);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return nullptr;
  return statement;
}

std::optional<std::string> latest_version_change_body(const fs::path& home,
                                                      const std::string& kivo_id) {
  const Database db = open_spool(home, kivo_id);
  if (!db) return std::nullopt;
  const Statement row = first_row(
      db.get(),
      "SELECT body FROM messages WHERE from_id = 'version-change' ORDER BY id DESC LIMIT 1");
  if (!row || sqlite3_column_type(row.get(), 0) != SQLITE_TEXT) return std::nullopt;
  std::string body(reinterpret_cast<const char*>(sqlite3_column_text(row.get(), 0)),
                   static_cast<size_t>(sqlite3_column_bytes(row.get(), 0)));
  if (!testsupport::is_valid_utf8(body)) return std::nullopt;
  return body;
}

std::int64_t count_version_change_rows(const fs::path& home, const std::string& kivo_id) {
  const Database db = open_spool(home, kivo_id);
  if (!db) return 0;
  const Statement row =
      first_row(db.get(), "SELECT COUNT(*) FROM messages WHERE from_id = 'version-change'");
  return row ? sqlite3_column_int64(row.get(), 0) : 0;
}

// The old and new versions of a one-step change in the version block.
void check_block_versions(const std::string& body, Where where = Where::current()) {
  const std::string got = fmt::format("got: {}", body);
  check_contains(body, "<zor-version-changelog>", got, where);
  check_contains(body, "<old>1.10.9</old>", got, where);
  check_contains(body, "<new>1.10.10</new>", got, where);
}

// A perch, the changelog and a sentinel that records `version`, laid out in this order.
void lay_out_home(const fs::path& home, const std::string& kivo_id, std::string_view version) {
  make_perch(home, kivo_id);
  write_changelog(home);
  write_sentinel(home, version);
}

// A sandbox laid out by lay_out_home and one hook-idle run in it with the session payload. The
// run's result and text end before the sandbox does.
struct HookRun {
  HookRun(const std::string& kivo_id, std::string_view recorded_version) {
    lay_out_home(home(), kivo_id, recorded_version);
    output = run_hook_idle(home(), kSessionPayload);
    out = text_of(output.out);
  }
  const fs::path& home() const { return sandbox.home(); }

  Sandbox sandbox;
  RunResult output;
  std::string out;  // the standard-output text
};

// A hook-idle run that must change nothing: with the perch "test-kivo", the changelog and a
// sentinel at `recorded_version`, it succeeds, prints nothing, enqueues no version-change row and
// leaves the sentinel byte for byte as it was.
struct QuietRun {
  std::string_view recorded_version;
  std::string_view payload;
  bool echo_commune = false;   // run with the echo-commune guard variable set
  std::string_view no_stdout;  // message, followed by the standard-output text
  std::string_view no_row;
  std::string_view unchanged;
};

void check_quiet_run(const QuietRun& run, Where where = Where::current()) {
  const Sandbox sandbox;
  const fs::path& home = sandbox.home();
  lay_out_home(home, "test-kivo", run.recorded_version);
  const std::string before = present(read_sentinel(home), kSentinelAbsentBefore, where);
  Command command = hook_idle_command(home, kCurrentVersion);
  if (run.echo_commune) command.env("KIVO_ECHO_COMMUNE", "1");
  const RunResult output = run_hook(command.stdin_bytes(std::string(run.payload)));
  const std::string out = text_of(output.out);
  check(output.status.success(), "assertion failed: output.status.success()", where);
  check(no_output(out), std::string(run.no_stdout) + out, where);
  check_eq(count_version_change_rows(home, "test-kivo"), 0, run.no_row, where);
  const std::string after = present(read_sentinel(home), kSentinelAbsentAfter, where);
  check_eq(before, after, run.unchanged, where);
}

// ---------------------------------------------------------------------------------------------
// The block-reason reference file.

constexpr std::string_view kReferencePath = "tests/fixtures/version_changelog_block_reference.txt";
// Run from the source root; it configures first, so it works in a fresh clone too.
constexpr std::string_view kRegenerate =
    "cmake --preset release && "
    "cmake --build --preset release --target version_changelog_block_reference";

// A fragment as the messages show it: in double quotes, inner quotes and backslashes escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A reference that is missing or differs is worth a note, never a failure.
void compare_with_reference(std::string_view reason) {
  const std::optional<std::string> reference = read_text(fs::path(kReferencePath));
  if (!reference) {
    fmt::print(stderr, "NOTE: reference file at {} missing. Regenerate via `{}`.\n", kReferencePath,
               kRegenerate);
  } else if (testsupport::trim_unicode_whitespace(*reference) !=
             testsupport::trim_unicode_whitespace(reason)) {
    fmt::print(stderr,
               "NOTE: reference file at {} differs from live output. Regenerate via `{}`.\n",
               kReferencePath, kRegenerate);
  }
}

// ---------------------------------------------------------------------------------------------
// Version-remind invocation.

// `kivo version-remind [argument]`; CLAUDE_PLUGIN_ROOT and the version reach it only from the
// guard, and it removes nothing.
RunResult run_version_remind(const fs::path& home, std::optional<std::string> argument) {
  Command command(kivo_executable());
  command.arg("version-remind");
  if (argument) command.arg(std::move(*argument));
  command.env("ZOR_HOME", home.string())
      .env("HOME", home.string())
      .env("USERPROFILE", home.string())
      .env("ZOR_TRAMPOLINE_GUARD", "1");
  return run(without_users_kivo_settings(command), "kivo version-remind subprocess");
}

// ---------------------------------------------------------------------------------------------
// The scenarios.

TEST(version_changelog, first_install_silent_writes_sentinel) {
  scenario([] {
    const Sandbox sandbox;
    const fs::path& home = sandbox.home();
    make_perch(home, "test-kivo");
    write_changelog(home);
    const RunResult output = run_hook_idle(home, kSessionPayload);
    const std::string out = text_of(output.out);
    const std::string err = text_of(output.err);
    check(output.status.success(),
          fmt::format("exit non-zero: {} stderr={} stdout={}", output.status.describe(), err, out));
    check(no_output(out),
          fmt::format("first-install must produce empty stdout (hotfix-260517-6om); got stdout: {} "
                      "stderr: {}",
                      out, err));
    check_eq(count_version_change_rows(home, "test-kivo"), 0,
             "first-install must not enqueue version-change rows");
    const std::string sentinel = present(
        read_sentinel(home),
        fmt::format("sentinel must be created; perch dir exists? stderr={} stdout={}", err, out));
    check_contains(sentinel, "1.10.10",
                   fmt::format("sentinel must contain current version; got: {}", sentinel));
  });
}

TEST(version_changelog, single_step_mismatch_emits_block) {
  scenario([] {
    const HookRun run("test-kivo", "1.10.9");
    check_exit_zero(run.output.status);
    check(no_output(run.out),
          fmt::format("Stop hook must produce no stdout (transport changed to spool, "
                      "hotfix-260517-6om); got: {}",
                      run.out));
    const std::string body = present(latest_version_change_body(run.home(), "test-kivo"),
                                     "version-change message must be in spool");
    check_block_versions(body);
    check_contains(body, "<step_count>1</step_count>", fmt::format("got: {}", body));
    const std::string sentinel = present(read_sentinel(run.home()), "sentinel must still exist");
    check_contains(sentinel, "1.10.10",
                   fmt::format("sentinel must be rewritten to NEW version; got: {}", sentinel));
  });
}

TEST(version_changelog, multi_step_mismatch_emits_block_with_step_count) {
  scenario([] {
    const HookRun run("test-kivo", "1.10.5");
    check_exit_zero(run.output.status);
    check(no_output(run.out),
          fmt::format("Stop hook must produce no stdout (hotfix-260517-6om); got: {}", run.out));
    const std::string body = present(latest_version_change_body(run.home(), "test-kivo"),
                                     "version-change message must be in spool");
    check_contains(body, "<step_count>5</step_count>",
                   fmt::format("expected step_count=5; got: {}", body));
  });
}

TEST(version_changelog, sentinel_equal_no_emit) {
  scenario([] {
    check_quiet_run({.recorded_version = "1.10.10",
                     .payload = kSessionPayload,
                     .no_stdout = "match must produce no stdout (hotfix-260517-6om); got: ",
                     .no_row = "match must not enqueue a version-change row",
                     .unchanged = "sentinel must be unchanged"});
  });
}
TEST(version_changelog, kivo_echo_commune_guard_skips_emission) {
  scenario([] {
    check_quiet_run({.recorded_version = "1.10.9",
                     .payload = kSessionPayload,
                     .echo_commune = true,
                     .no_stdout = "guard must produce no stdout; got: ",
                     .no_row = "guard must skip spool enqueue",
                     .unchanged = "guard runs BEFORE mismatch check + sentinel write \u2014 "
                                  "sentinel must be unchanged"});
  });
}
TEST(version_changelog, no_perch_skips_emission) {
  scenario([] {
    const Sandbox sandbox;
    const fs::path& home = sandbox.home();
    write_changelog(home);
    write_sentinel(home, "1.10.9");
    const std::string before = present(read_sentinel(home), kSentinelAbsentBefore);
    const RunResult output = run_hook_idle(home, "{}");
    const std::string out = text_of(output.out);
    check(output.status.success(), "assertion failed: output.status.success()");
    check(no_output(out), fmt::format("no-perch must produce no stdout; got: {}", out));
    // No kivo id is known here, so every perch the run may have made is asked.
    for (const fs::path& dir : perch_directories(home)) {
      check_eq(count_version_change_rows(home, text_of(dir.filename().string())), 0,
               fmt::format("no-perch case must not create any version-change spool row (found "
                           "one at {})",
                           dir.string()));
    }
    const std::string after = present(read_sentinel(home), kSentinelAbsentAfter);
    check_eq(before, after, "sentinel must be unchanged when perch absent");
  });
}

TEST(version_changelog, stop_hook_active_skips_emission) {
  scenario([] {
    check_quiet_run(
        {.recorded_version = "1.10.9",
         .payload = R"({"session_id":"test-session","stop_hook_active":true})",
         .no_stdout = "stop_hook_active must produce no stdout; got: ",
         .no_row = "stop_hook_active must short-circuit before spool enqueue (Pitfall 4)",
         .unchanged = "sentinel must be unchanged"});
  });
}
TEST(version_changelog, version_remind_rollback_round_trip) {
  scenario([] {
    const Sandbox sandbox;
    const fs::path& home = sandbox.home();
    write_sentinel(home, "1.10.10");
    const RunResult output = run_version_remind(home, "1.10.9");
    check_exit_zero(output.status);
    const std::string sentinel = present(read_sentinel(home), "sentinel must exist");
    check_contains(sentinel, R"("version":"1.10.9")",
                   fmt::format("sentinel rolled back to 1.10.9; got: {}", sentinel));
  });
}

TEST(version_changelog, version_remind_missing_arg_exits_nonzero) {
  scenario([] {
    const Sandbox sandbox(std::nullopt);
    const RunResult output = run_version_remind(sandbox.home(), std::nullopt);
    const std::string err = text_of(output.err);
    check(!output.status.success(),
          fmt::format("missing positional must exit non-zero (CLI11-emitted); got: {}",
                      output.status.describe()));
    check(!err.empty(), "CLI11 must emit usage / error to stderr");
  });
}

TEST(version_changelog, version_remind_non_semver_exits_1) {
  scenario([] {
    const Sandbox sandbox(std::nullopt);
    const fs::path& home = sandbox.home();
    const RunResult output = run_version_remind(home, "not-a-version");
    const std::string err = text_of(output.err);
    check_eq(output.status.code_or(-1), 1,
             fmt::format("non-semver arg must exit 1; stderr={}", err));
    check_contains(testsupport::to_lower_unicode(err), "semver",
                   fmt::format("stderr must mention `semver`; got: {}", err));
    check(!read_sentinel(home).has_value(), "sentinel must not be written on validation failure");
  });
}

TEST(version_changelog, malformed_sentinel_treated_as_first_install) {
  struct SubCase {
    std::string_view sentinel;
    std::string_view no_stdout;  // message prefix, followed by the standard-output text
    std::string_view no_row;
    std::optional<std::string_view> garbage;  // must be gone from the rewritten sentinel
  };
  const SubCase sub_cases[] = {
      {R"x({"version":"$(echo pwned)"})x",
       "malformed sentinel must NOT trigger stdout (hotfix-260517-6om); got: ",
       "malformed sentinel must not enqueue a version-change row", "$(echo pwned)"},
      {"not-json-at-all-just-garbage",
       "malformed JSON sentinel must NOT trigger stdout (hotfix-260517-6om); got: ",
       "malformed JSON sentinel must not enqueue a version-change row", std::nullopt},
  };
  scenario([&] {
    for (const SubCase& sub_case : sub_cases) {
      const Sandbox sandbox;
      const fs::path& home = sandbox.home();
      make_perch(home, "test-kivo");
      write_changelog(home);
      write_sentinel_raw(home, sub_case.sentinel);
      const RunResult output = run_hook_idle(home, kSessionPayload);
      const std::string out = text_of(output.out);
      check(output.status.success(), "assertion failed: output.status.success()");
      check(no_output(out), std::string(sub_case.no_stdout) + out);
      check_eq(count_version_change_rows(home, "test-kivo"), 0, sub_case.no_row);
      const std::string sentinel = present(read_sentinel(home), "sentinel must be rewritten");
      check_contains(
          sentinel, "1.10.10",
          fmt::format("sentinel must be silently rewritten to current version; got: {}", sentinel));
      if (sub_case.garbage) {
        check_not_contains(
            sentinel, *sub_case.garbage,
            fmt::format("rewritten sentinel must not retain garbage; got: {}", sentinel));
      }
    }
  });
}

TEST(version_changelog, block_reason_matches_reference_invariants) {
  scenario([] {
    const HookRun run("reference-perch", "1.10.9");
    check(run.output.status.success(),
          fmt::format("kivo exited non-zero: {} stderr={}", run.output.status.describe(),
                      text_of(run.output.err)));
    check(no_output(run.out),
          fmt::format("Stop hook must produce no stdout (hotfix-260517-6om); got: {}", run.out));
    const std::string reason = present(latest_version_change_body(run.home(), "reference-perch"),
                                       "version-change body must be in spool");
    const std::string_view required[] = {
        "<zor-version-changelog>",
        "</zor-version-changelog>",
        "<old>1.10.9</old>",
        "<new>1.10.10</new>",
        "<step_count>1</step_count>",
        "<changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>",
        R"("Yes, full changelog")",
        R"("Yes, highlights only")",
        R"("Skip")",
        "read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md",
    };
    for (const std::string_view fragment : required) {
      check_contains(reason, fragment,
                     fmt::format("reason missing required substring: {}\nfull reason:\n{}",
                                 quoted(fragment), reason));
    }
    for (const std::string_view placeholder :
         {"{old}", "{new}", "{step_count}", "{old_date}", "{new_date}"}) {
      check_not_contains(reason, placeholder,
                         fmt::format("reason contains unsubstituted placeholder {} \u2014 fmt "
                                     "template regression\nfull reason:\n{}",
                                     quoted(placeholder), reason));
    }
    compare_with_reference(reason);
  });
}

TEST(version_changelog, echo_commune_does_not_spawn_when_version_block_fires) {
  scenario([] {
    const Sandbox sandbox;
    const fs::path& home = sandbox.home();
    make_live_perch_pair(home, "test-live");
    write_changelog(home);
    write_sentinel(home, "1.10.9");
    const RunResult output = run_hook_idle(home, R"({"session_id":"test-session-live"})");
    const std::string out = text_of(output.out);
    check_exit_zero(output.status);
    check(no_output(out),
          fmt::format("Stop hook must produce no stdout (hotfix-260517-6om); got: {}", out));
    const std::string body =
        present(latest_version_change_body(home, "test-live"),
                "expected version-change message in spool (mismatch present + perch resolved + "
                "sentinel mismatched)");
    check_contains(body, "<zor-version-changelog>", fmt::format("got: {}", body));
    // The marker is looked for once, right after the hook's own process has ended.
    std::error_code error;
    const fs::path psyche_marker = home / "kivohold" / "test-live-psyche" / ".more-done";
    check(!fs::exists(psyche_marker, error),
          fmt::format(".more-done was created at {} \u2014 version-block emission should have "
                      "early-returned BEFORE spawn_echo_commune_if_live (REVIEW-FIX #2 broken)",
                      psyche_marker.string()));
    for (const fs::path& dir : perch_directories(home)) {
      const fs::path marker = dir / ".more-done";
      check(!fs::exists(marker, error),
            fmt::format(".more-done found at {} \u2014 early-return on Emitted is broken",
                        marker.string()));
    }
    const std::string sentinel = present(read_sentinel(home), "sentinel must exist");
    check_contains(
        sentinel, "1.10.10",
        fmt::format("sentinel must be rewritten to NEW version on the mismatch path; got: {}",
                    sentinel));
  });
}

TEST(version_changelog, stop_hook_produces_no_stdout_on_mismatch) {
  scenario([] {
    const HookRun run("test-kivo", "1.10.9");
    check(run.output.status.success(), "assertion failed: output.status.success()");
    check(no_output(run.out),
          fmt::format("Stop hook must produce empty stdout on mismatch (hotfix-260517-6om "
                      "transport); got: {}",
                      run.out));
    const std::string sentinel = present(read_sentinel(run.home()), kSentinelAbsentAfter);
    check_contains(sentinel, "1.10.10", R"(assertion failed: sentinel.contains("1.10.10"))");
  });
}

TEST(version_changelog, kivo_message_lands_on_self_perch_spool) {
  scenario([] {
    const HookRun run("test-kivo", "1.10.9");
    check(run.output.status.success(), "assertion failed: output.status.success()");
    const fs::path spool = spool_path(run.home(), "test-kivo");
    std::error_code error;
    check(fs::exists(spool, error),
          fmt::format("spool DB must exist at {} (transport regression \u2014 hotfix-260517-6om)",
                      spool.string()));
    const std::string body = present(latest_version_change_body(run.home(), "test-kivo"),
                                     "version-change message must be in spool");
    check_block_versions(body);
    std::string lowered = body;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    check_not_contains(
        lowered, R"(<event type="init_signoff")",
        fmt::format("version-change body must not match INIT_SIGNOFF envelope shape: {}", body));
  });
}

TEST(version_changelog, step_count_floors_to_one_when_changelog_missing_new_entry) {
  scenario([] {
    const Sandbox sandbox;
    const fs::path& home = sandbox.home();
    make_perch(home, "test-kivo");
    write_file(home / "CHANGELOG.md",
               "# Changelog\n\n## [1.10.9] - 2026-05-15\n\n- Entry for 1.10.9.\n");
    write_sentinel(home, "1.10.9");
    const RunResult output = run_hook_idle(home, kSessionPayload);
    check_exit_zero(output.status);
    const std::string body = present(latest_version_change_body(home, "test-kivo"),
                                     "version-change message must be in spool");
    check_contains(body, "<step_count>1</step_count>",
                   fmt::format("step_count must floor to 1 (defect 1); got: {}", body));
    check_not_contains(
        body, "<step_count>0</step_count>",
        fmt::format("step_count must NEVER render 0 for a real transition; got: {}", body));
    check_eq(count_version_change_rows(home, "test-kivo"), 1,
             "exactly one version-change row expected");
  });
}

}  // namespace
