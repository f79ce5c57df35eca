#pragma once

// A private data home for one kivo run, the way a user's machine lays it out, and probes for what
// a run left in it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace robustness {

namespace fs = std::filesystem;

inline constexpr std::string_view kOldVersion = "1.10.9";
inline constexpr std::string_view kNewVersion = "1.10.10";
inline constexpr std::string_view kSession = "test-session";
inline constexpr std::string_view kPerchId = "test-kivo";

// The six-entry changelog, 1.10.10 down to 1.10.5, one day apart.
extern const std::string_view kChangelog;

// A fresh directory under the system's temporary directory. Its end gives every directory inside
// back its write permission (a test may have taken it) and removes the tree.
class Sandbox {
 public:
  Sandbox() = default;
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox();

  const fs::path& home() const { return dir_.path(); }
  fs::path sentinel() const { return home() / "last-seen-version.json"; }
  fs::path perch(std::string_view id) const { return home() / "kivohold" / fs::path(id); }
  fs::path spool(std::string_view id) const { return perch(id) / "spool.db"; }

  // A ready perch whose compact record names `session`.
  void make_perch(std::string_view id, std::string_view session) const;
  void write_sentinel(std::string_view version) const;

 private:
  testsupport::TempDir dir_{"kivo-robust"};
};

// What an upgrade needs: the perch test-kivo for test-session, the changelog at the plugin root
// (the home doubles as that) and a sentinel one step behind.
void lay_out_upgrade(const Sandbox& box);

void write_file(const fs::path& path, std::string_view bytes);
std::optional<std::string> read_file(const fs::path& path);
// `size` bytes from a generator seeded with `seed`: the same bytes on every run.
std::string random_bytes(std::size_t size, unsigned seed);

std::string session_payload(std::string_view session);

// The built kivo (or the one named by KIVO_UNDER_TEST).
fs::path kivo();

// `kivo hook-idle` with every home in `home`, own version `version` and `payload` on stdin.
testsupport::Command hook_idle(const fs::path& home, std::string payload,
                               std::string_view version = kNewVersion);
// `kivo hook-session-start` in the same environment.
testsupport::Command hook_session_start(const fs::path& home, std::string payload,
                                        std::string_view version = kNewVersion);
// The same hook started by /bin/sh running `script`, in which "$0" is kivo; the script sets
// limits or redirects stdin and then hands over with `exec "$0" hook-idle` (or another hook).
testsupport::Command hook_idle_in_shell(const fs::path& home, std::string script,
                                        std::string payload = {});

// The payload the host gives its SessionStart hook.
std::string session_start_payload(std::string_view session, std::string_view source = "startup");

// The "version" string of the sentinel at `path` when it is a JSON object that has one.
std::optional<std::string> sentinel_version(const fs::path& path);

// Rows with from_id 'version-change' in the spool at `path`; 0 without a spool or its table.
std::int64_t count_version_change_rows(const fs::path& path);
std::optional<std::string> latest_version_change_body(const fs::path& path);
// Whether the spool at `path` opens and passes SQLite's integrity check (true when absent).
bool spool_is_sound(const fs::path& path);

// Every entry below `root` (relative path -> kind and content hash), links not followed, so that
// two snapshots differ exactly when something was created, removed or rewritten. Paths for which
// `skip` holds are left out.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const fs::path& root, const std::function<bool(const fs::path&)>& skip = {});

}  // namespace robustness
