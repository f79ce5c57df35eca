#pragma once

// The kivo fixtures that every test outside the version-changelog suite shares: a data home laid
// out the way a user's machine has it, the Stop-hook command the plugin host runs, the one
// locator of the CLI under test and probes for what a run left behind. The suite keeps fixtures
// of its own in tests/version_changelog.cpp.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/kivo_cli.h"
#include "support/temp_dir.h"

namespace testsupport {

inline constexpr std::string_view kOldVersion = "1.10.9";
inline constexpr std::string_view kNewVersion = "1.10.10";
inline constexpr std::string_view kSession = "test-session";
inline constexpr std::string_view kPerchId = "test-kivo";
inline constexpr std::string_view kSessionPayload = R"({"session_id":"test-session"})";
inline constexpr std::string_view kSessionStartPayload =
    R"({"session_id":"test-session","hook_event_name":"SessionStart","source":"startup"})";

// The six-entry changelog: 1.10.10 down to 1.10.5, one day apart.
inline constexpr std::string_view kSixEntryChangelog =
    "# Changelog\n\n"
    "## [1.10.10] - 2026-05-16\n\n- Multi-step test entry for 1.10.10.\n\n"
    "## [1.10.9] - 2026-05-15\n\n- Entry for 1.10.9.\n\n"
    "## [1.10.8] - 2026-05-14\n\n- Entry for 1.10.8.\n\n"
    "## [1.10.7] - 2026-05-13\n\n- Entry for 1.10.7.\n\n"
    "## [1.10.6] - 2026-05-12\n\n- Entry for 1.10.6.\n\n"
    "## [1.10.5] - 2026-05-11\n\n- Entry for 1.10.5.\n";

// Creates the parent directories and replaces the file. Throws std::runtime_error.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole file, or nothing when it cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& path);

// What kivo reports when it cannot make the directories at `path` because a file stands there:
// a std::filesystem::filesystem_error, whose text this build's standard library lays out.
std::string create_directories_error(const std::filesystem::path& path);

// The payload of a Stop hook in `session`.
std::string session_payload(std::string_view session);
// The payload the host gives its SessionStart hook.
std::string session_start_payload(std::string_view session = kSession,
                                  std::string_view source = "startup");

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

// A ready perch kivohold/<kivo_id> under `home` with the record the host writes for a session:
// the empty `ready` marker and info.json. An id that is not UTF-8 is still a directory name; the
// record then carries it with replacement characters.
void make_perch(const std::filesystem::path& home, std::string_view kivo_id,
                std::string_view session_id, std::string_view mode = "listen");

// A data home in a fresh temporary directory, which doubles as the plugin root (CHANGELOG.md
// lies at its top). Removed with its contents when it ends.
class KivoHome {
 public:
  explicit KivoHome(std::string_view prefix = "kivo-test") : dir_(prefix) {}

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path sentinel() const { return path() / "last-seen-version.json"; }
  std::filesystem::path kivohold() const { return path() / "kivohold"; }
  std::filesystem::path perch(std::string_view id) const {
    return kivohold() / std::filesystem::path(id);
  }
  std::filesystem::path spool(std::string_view id = kPerchId) const {
    return perch(id) / "spool.db";
  }

  void make_perch(std::string_view id, std::string_view session,
                  std::string_view mode = "listen") const {
    testsupport::make_perch(path(), id, session, mode);
  }
  void write_sentinel(std::string_view version) const;
  void write_changelog(std::string_view text = kSixEntryChangelog) const {
    write_file(path() / "CHANGELOG.md", text);
  }
  // What an upgrade needs: the perch test-kivo of test-session, the six-entry changelog and a
  // sentinel one release behind.
  void lay_out_upgrade() const;

 private:
  TempDir dir_;
};

// A process id that no process has any more: a child that has ended and been waited for (on
// Windows, which has no fork, the kivo under test asked only for its version).
pid_t ended_pid();

// Gives `command` the environment the plugin host gives its hooks, every home of kivo pointed
// at `home` and `version` as kivo's own, and `home` as its working directory (so that a stray
// relative write lands where a test sees it).
Command& with_stop_hook_environment(Command& command, const std::filesystem::path& home,
                                    std::string_view version = kNewVersion);
// `kivo hook-idle` in that environment with `payload` on its standard input.
Command hook_idle(const std::filesystem::path& home, std::string_view payload = kSessionPayload,
                  std::string_view version = kNewVersion);
// `kivo hook-session-start` in the same environment.
Command hook_session_start(const std::filesystem::path& home,
                           std::string_view payload = kSessionStartPayload,
                           std::string_view version = kNewVersion);
// A hook started by /bin/sh running `script` in that environment, with "$0" standing for kivo:
// the script sets limits, closes or redirects streams and then hands over with
// `exec "$0" hook-idle` (or another command). `payload` is the shell's standard input.
Command hook_in_shell(const std::filesystem::path& home, std::string script,
                      std::string payload = {});

// The version in the sentinel at `path` when it is a record as kivo writes it: a "version" and a
// fresh 32-digit hex "token", nothing else. Otherwise a description of what is there instead.
std::string written_sentinel(const std::filesystem::path& path);

// The sentinel at `path` in the terms of `c.after`: its bytes when `c` leaves the sentinel as it
// was, and {"version":"X"} when kivo rewrote it with version X as written_sentinel reads it.
std::string sentinel_as_expected(const std::filesystem::path& path, const SentinelCase& c);

// A moment with no fraction of a second, as a file system with one-second timestamps records
// every write within that second.
inline constexpr timespec kCoarseTick{1'800'000'000, 0};
void set_mtime(const std::filesystem::path& path, timespec when);

// Makes the file at `path` look like the earlier one still linked at `earlier`, as a file system
// with coarse timestamps that reuses inodes can show a rewrite: `path`'s bytes go into
// `earlier`'s inode, stamped `mtime`, and that inode takes `path`'s place.
void move_into_inode(const std::filesystem::path& path, const std::filesystem::path& earlier,
                     timespec mtime);

// The "version" string of the sentinel at `path` when it is a JSON object that has one.
std::optional<std::string> sentinel_version(const std::filesystem::path& path);

// Probes of the spool at `path`. None creates a spool; each opens it read-write like every reader
// of a spool, since a kill can leave a hot journal behind that only a writable connection rolls
// back. A missing spool, table or row reads as empty.
//
// (from_id, body) of every message, oldest first. Rows whose creation time is not an ISO 8601 UTC
// stamp with milliseconds are left out, so a writer that gets the stamp wrong shows.
std::vector<std::pair<std::string, std::string>> spool_rows(const std::filesystem::path& path);
std::int64_t count_version_change_rows(const std::filesystem::path& path);
std::optional<std::string> latest_version_change_body(const std::filesystem::path& path);
// Whether the spool opens and passes SQLite's integrity check (true when there is none).
bool spool_is_sound(const std::filesystem::path& path);

}  // namespace testsupport
