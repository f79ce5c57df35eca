// Runs the built kivo as the plugin host does, for what only a whole process shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "test_home.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using testsupport::Command;
using testsupport::RunResult;

constexpr std::string_view kSessionPayload = R"({"session_id":"test-session"})";

fs::path kivo_binary() {
  return testsupport::locate_executable(KIVO_EXECUTABLE, "KIVO_PROCESS_TEST_BINARY");
}

// The environment and payload the plugin host gives its Stop hook.
Command& as_stop_hook(Command& cmd, const fs::path& home, std::string_view payload) {
  return cmd.env("ZOR_HOME", home.string())
      .env("CLAUDE_PLUGIN_ROOT", home.string())
      .env("HOME", home.string())
      .env("ZOR_OVERRIDE_PKG_VERSION", "1.10.10")
      .env_remove("KIVO_ECHO_COMMUNE")
      .stdin_bytes(std::string(payload));
}

Command hook_idle(const fs::path& home, std::string_view payload) {
  Command cmd(kivo_binary());
  cmd.arg("hook-idle");
  return as_stop_hook(cmd, home, payload);
}

void expect_quiet_success(const RunResult& r) {
  EXPECT_EQ(r.status.describe(), "exit status: 0") << r.err;
  EXPECT_EQ(r.out, "");
}

// A home one release behind: perch test-kivo, the six-entry changelog, sentinel 1.10.9.
struct UpgradeHome {
  UpgradeHome() {
    testing::make_perch(dir.path(), "test-kivo", "test-session");
    write_file(dir.path() / "CHANGELOG.md", testing::kSixEntryChangelog);
    write_file(sentinel(), R"({"version":"1.10.9"})");
  }
  fs::path sentinel() const { return dir.path() / "last-seen-version.json"; }
  fs::path spool() const { return dir.path() / "kivohold" / "test-kivo" / "spool.db"; }
  testing::TestDir dir;
};

TEST(kivo_process, a_corrupt_spool_is_left_untouched_and_the_sentinel_not_advanced) {
  UpgradeHome home;
  const std::string garbage =
      "SQLite format 2\n" + std::string(8192, '\x5a') + std::string("\x00\xff", 2);
  write_file(home.spool(), garbage);

  const RunResult r = hook_idle(home.dir.path(), kSessionPayload).run();
  expect_quiet_success(r);
  EXPECT_TRUE(r.err.starts_with("kivo: ")) << r.err;
  EXPECT_EQ(read_file(home.spool()), garbage);
  EXPECT_EQ(read_file(home.sentinel()), R"({"version":"1.10.9"})");

  // Nothing was lost: once the spool is usable the next stop announces the upgrade.
  fs::remove(home.spool());
  expect_quiet_success(hook_idle(home.dir.path(), kSessionPayload).run());
  ASSERT_EQ(testing::spool_rows(home.spool()).size(), 1u);
  EXPECT_EQ(read_file(home.sentinel()), R"({"version":"1.10.10"})");
}

TEST(kivo_process, a_home_that_is_a_file_is_reported_and_left_alone) {
  testing::TestDir root;
  const fs::path home = root.path() / "zor";
  write_file(home, "not a directory");

  expect_quiet_success(hook_idle(home, kSessionPayload).run());

  const RunResult remind = Command(kivo_binary())
                               .arg("version-remind")
                               .arg("1.10.9")
                               .env("ZOR_HOME", home.string())
                               .run();
  EXPECT_EQ(remind.status.describe(), "exit status: 1");
  EXPECT_TRUE(remind.err.starts_with("kivo: ")) << remind.err;
  EXPECT_EQ(read_file(home), "not a directory");
}

// Whether a user with no ties to `file`'s owner can reach and run it.
bool others_can_execute(const fs::path& file) {
  for (fs::path p = fs::absolute(file); p != p.parent_path(); p = p.parent_path()) {
    if ((fs::status(p).permissions() & fs::perms::others_exec) == fs::perms::none) return false;
  }
  return true;
}

// Root ignores permission bits, so as root the hook runs as `nobody` in a home that user owns.
TEST(kivo_process, an_unwritable_home_fails_quietly_without_announcing) {
  UpgradeHome home;
  Command cmd = hook_idle(home.dir.path(), kSessionPayload);
  if (::geteuid() == 0) {
    const fs::path setpriv = "/usr/bin/setpriv";
    if (!fs::exists(setpriv)) GTEST_SKIP() << "running as root and no setpriv to drop to nobody";
    if (!others_can_execute(kivo_binary())) {
      GTEST_SKIP() << "running as root and nobody cannot reach " << kivo_binary();
    }
    for (const auto& e : fs::recursive_directory_iterator(home.dir.path())) {
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
    }
    ASSERT_EQ(::chown(home.dir.path().c_str(), 65534, 65534), 0);
    cmd = Command(setpriv);
    cmd.arg("--reuid=65534").arg("--regid=65534").arg("--clear-groups");
    cmd.arg(kivo_binary().string()).arg("hook-idle");
    as_stop_hook(cmd, home.dir.path(), kSessionPayload);
  }
  fs::permissions(home.dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const RunResult r = cmd.run();
  fs::permissions(home.dir.path(), fs::perms::owner_all);

  expect_quiet_success(r);
  EXPECT_NE(r.err.find("kivo: hook-idle: cannot open lock"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(home.sentinel()), R"({"version":"1.10.9"})");
  EXPECT_TRUE(testing::spool_rows(home.spool()).empty());
}

// Stops waiting on the flock of the file with inode `ino`, as /proc/locks lists them.
int blocked_lock_waiters(ino_t ino) {
  std::ifstream locks("/proc/locks");
  std::string suffix = ":";
  suffix += std::to_string(ino);
  suffix += ' ';
  int waiters = 0;
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(suffix) != std::string::npos) ++waiters;
  }
  return waiters;
}

// Runs every command while the sentinel's lock in `home` is held, releasing it once each is
// blocked at it, or after 2 s: a hook that polls for the lock shows as no waiter, and it must not
// give up on its own lock wait before the release (the caller's checks judge). Every hook has then
// seen the old sentinel, so only the re-read under the lock can keep them from announcing once
// each.
std::vector<RunResult> run_queued_at_the_lock(const fs::path& home, std::vector<Command> cmds) {
  const fs::path lock_path = home / ".last-seen-version.lock";
  std::vector<testsupport::Child> children;
  std::vector<RunResult> results(cmds.size());
  std::vector<std::thread> feeders;  // each feeds one hook its payload and collects its output
  {
    testsupport::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(lock.valid());
    EXPECT_EQ(::flock(lock.get(), LOCK_EX), 0);
    struct stat st {};
    EXPECT_EQ(::fstat(lock.get(), &st), 0);
    for (auto& cmd : cmds) children.push_back(cmd.start());
    for (std::size_t i = 0; i < children.size(); ++i) {
      feeders.emplace_back([&, i] { results[i] = children[i].wait(); });
    }
    const int queued = static_cast<int>(cmds.size());
    for (int polls = 0; polls < 200 && blocked_lock_waiters(st.st_ino) < queued; ++polls) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }  // released: the hooks go through one at a time
  for (auto& feeder : feeders) feeder.join();
  return results;
}

TEST(kivo_process, concurrent_stops_announce_one_upgrade_exactly_once) {
  UpgradeHome home;
  const auto results = run_queued_at_the_lock(
      home.dir.path(), std::vector<Command>(32, hook_idle(home.dir.path(), kSessionPayload)));
  for (const auto& r : results) expect_quiet_success(r);

  const auto rows = testing::spool_rows(home.spool());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, "version-change");
  EXPECT_EQ(read_file(home.sentinel()), R"({"version":"1.10.10"})");
}

constexpr std::string_view kSessionStartPayload =
    R"({"session_id":"test-session","hook_event_name":"SessionStart","source":"startup"})";

Command hook_session_start(const fs::path& home) {
  Command cmd(kivo_binary());
  cmd.arg("hook-session-start");
  return as_stop_hook(cmd, home, kSessionStartPayload);
}

TEST(kivo_process, concurrent_session_starts_print_one_upgrade_exactly_once) {
  UpgradeHome home;
  fs::remove_all(home.dir.path() / "kivohold");  // a machine with just the plugin
  const auto results = run_queued_at_the_lock(
      home.dir.path(), std::vector<Command>(32, hook_session_start(home.dir.path())));

  int printed = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r.status.describe(), "exit status: 0") << r.err;
    EXPECT_EQ(r.err, "");
    if (r.out.empty()) continue;
    ++printed;
    const auto output = nlohmann::json::parse(r.out, nullptr, /*allow_exceptions=*/false);
    EXPECT_EQ(output["hookSpecificOutput"]["hookEventName"], "SessionStart") << r.out;
    EXPECT_TRUE(output["hookSpecificOutput"]["additionalContext"].get<std::string>().starts_with(
        "<zor-version-changelog>"))
        << r.out;
  }
  EXPECT_EQ(printed, 1);
  EXPECT_EQ(read_file(home.sentinel()), R"({"version":"1.10.10"})");
  EXPECT_FALSE(fs::exists(home.dir.path() / "kivohold"));
}

// Where a perch system runs the session start stands aside, even with an upgrade due: the next
// stop announces it through the spool, once.
TEST(kivo_process, a_session_start_beside_a_perch_system_leaves_the_upgrade_to_the_stop) {
  UpgradeHome home;
  const RunResult start = hook_session_start(home.dir.path()).run();
  expect_quiet_success(start);
  EXPECT_EQ(start.err, "");
  EXPECT_EQ(read_file(home.sentinel()), R"({"version":"1.10.9"})");
  EXPECT_FALSE(fs::exists(home.dir.path() / ".last-seen-version.lock"));

  expect_quiet_success(hook_idle(home.dir.path(), kSessionPayload).run());
  EXPECT_EQ(testing::spool_rows(home.spool()).size(), 1u);
  expect_quiet_success(hook_session_start(home.dir.path()).run());
  EXPECT_EQ(testing::spool_rows(home.spool()).size(), 1u);
}

// A hook started by /bin/sh running `script`, in which "$0" is kivo.
Command hook_in_shell(const fs::path& home, const char* script) {
  Command cmd("/bin/sh");
  cmd.arg("-c").arg(script).arg(kivo_binary().string());
  return as_stop_hook(cmd, home, kSessionPayload);
}

// A host may start a hook without some standard stream. Its number must not go to the first file
// kivo opens: the notice would land in the lock file while the sentinel claims it was told.
TEST(kivo_process, closed_standard_streams_carry_nothing_into_kivos_own_files) {
  UpgradeHome home;
  const fs::path lock = home.dir.path() / ".last-seen-version.lock";
  const std::string garbage = "SQLite format 2\n" + std::string(4096, '\x5a');
  write_file(home.spool(), garbage);  // hook-idle reports it once the lock is held
  expect_quiet_success(hook_in_shell(home.dir.path(), R"(exec "$0" hook-idle 2>&-)").run());
  EXPECT_EQ(read_file(lock), "");
  EXPECT_EQ(read_file(home.spool()), garbage);

  fs::remove_all(home.dir.path() / "kivohold");
  const RunResult unheard =
      hook_in_shell(home.dir.path(), R"(exec "$0" hook-session-start >&-)").run();
  EXPECT_EQ(unheard.status.describe(), "exit status: 0");
  EXPECT_NE(unheard.err.find("kivo: cannot write the announcement"), std::string::npos)
      << unheard.err;
  EXPECT_EQ(read_file(lock), "");
  EXPECT_EQ(read_file(home.sentinel()), R"({"version":"1.10.9"})");

  const RunResult heard =
      hook_in_shell(home.dir.path(), R"(exec "$0" hook-session-start 2>&-)").run();
  EXPECT_TRUE(heard.out.starts_with(R"({"hookSpecificOutput":)")) << heard.out;
  EXPECT_EQ(read_file(lock), "");
  EXPECT_EQ(read_file(home.sentinel()), R"({"version":"1.10.10"})");
}

// A live perch test-live for the session and its ready psyche perch.
void make_live_pair(const fs::path& home) {
  testing::make_perch(home, "test-live", "test-session", "live");
  testing::make_perch(home, "test-live-psyche", "test-session-psyche", "psyche");
}

TEST(kivo_process, the_echo_commune_runs_on_a_quiet_stop_and_never_after_an_announcement) {
  testing::TestDir home;
  make_live_pair(home.path());
  write_file(home.path() / "CHANGELOG.md", testing::kSixEntryChangelog);
  const fs::path marker = home.path() / "kivohold" / "test-live-psyche" / ".more-done";

  write_file(home.path() / "last-seen-version.json", R"({"version":"1.10.9"})");
  expect_quiet_success(hook_idle(home.path(), kSessionPayload).run());
  EXPECT_EQ(testing::spool_rows(home.path() / "kivohold" / "test-live" / "spool.db").size(), 1u);
  EXPECT_FALSE(fs::exists(marker));

  // Now current: the stop is quiet, and the commune has finished before the hook exits.
  expect_quiet_success(hook_idle(home.path(), kSessionPayload).run());
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(home.path() / "kivohold" / "test-live" / ".more-done"));
}

TEST(kivo_process, command_line_answers) {
  testing::TestDir home;
  struct Case {
    std::vector<std::string> args;
    int code;
    bool has_out, has_err;
    std::string err_part;
  } cases[] = {
      {{"--help"}, 0, true, false, ""},
      {{"--version"}, 0, true, false, ""},
      {{}, 2, false, true, ""},
      {{"version-remind"}, 2, false, true, "version"},
      {{"version-remind", "not-a-version"}, 1, false, true, "not a valid semver version"},
      {{"version-remind", "1.2.3", "extra"}, 2, false, true, ""},
  };
  for (const auto& c : cases) {
    Command cmd(kivo_binary());
    for (const auto& a : c.args) cmd.arg(a);
    const RunResult r = cmd.env("ZOR_HOME", home.path().string()).run();
    SCOPED_TRACE(c.args.empty() ? "<none>"
                                : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    EXPECT_EQ(r.status.code_or(-1), c.code) << r.err;
    EXPECT_EQ(!r.out.empty(), c.has_out) << r.out;
    EXPECT_EQ(!r.err.empty(), c.has_err) << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(home.path() / "last-seen-version.json"));
}

}  // namespace
}  // namespace kivo
