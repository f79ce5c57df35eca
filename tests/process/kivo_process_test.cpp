// Runs the built kivo as the plugin host does, for what only a whole process shows.
//
// Divisions, in order:
//   homes it cannot use  a corrupt spool, a home that is a file, an unwritable home (as nobody
//                        when run as root)
//   one upgrade, once    stops and session starts queued at the sentinel's lock; a session start
//                        beside a perch system
//   the host's ways      closed standard streams, the echo commune after a quiet stop
//   the command line     answers, help, and each command's help
//   the log              what the host drops, and concurrent diagnostics across a rotation
//   at a terminal        the changelog is the binary's own and shows what was told
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/file.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "announce/environment.h"
#include "support/child_process.h"
#include "support/kivo_home.h"
#include "sys/file_lock.h"
#include "sys/log.h"
#include "sys/wait_budget.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testsupport::Command;
using testsupport::hook_idle;
using testsupport::hook_in_shell;
using testsupport::hook_session_start;
using testsupport::kivo_under_test;
using testsupport::KivoHome;
using testsupport::kSessionPayload;
using testsupport::read_file;
using testsupport::RunResult;
using testsupport::spool_rows;
using testsupport::write_file;

void expect_quiet_success(const RunResult& r) {
  EXPECT_EQ(r.status.describe(), "exit status: 0") << r.err;
  EXPECT_EQ(r.out, "");
}

// A home one release behind: perch test-kivo, the six-entry changelog, sentinel 1.10.9.
struct UpgradeHome : KivoHome {
  UpgradeHome() { lay_out_upgrade(); }
};

TEST(kivo_process, a_corrupt_spool_is_left_untouched_and_the_sentinel_not_advanced) {
  UpgradeHome home;
  const std::string garbage =
      "SQLite format 2\n" + std::string(8192, '\x5a') + std::string("\x00\xff", 2);
  write_file(home.spool(), garbage);

  const RunResult r = hook_idle(home.path()).run();
  expect_quiet_success(r);
  EXPECT_THAT(r.err, HasSubstr("kivo: spool " + home.spool().string() + ": "));
  EXPECT_THAT(r.err, HasSubstr("file is not a database; the update stays unannounced until the "
                               "next stop\n"));
  EXPECT_EQ(read_file(home.spool()), garbage);
  EXPECT_EQ(read_file(home.sentinel()), R"({"version":"1.10.9"})");

  // Nothing was lost: once the spool is usable the next stop announces the upgrade.
  fs::remove(home.spool());
  expect_quiet_success(hook_idle(home.path()).run());
  ASSERT_THAT(spool_rows(home.spool()), SizeIs(1u));
  EXPECT_EQ(testsupport::written_sentinel(home.sentinel()), "1.10.10");
}

TEST(kivo_process, a_home_that_is_a_file_is_reported_and_left_alone) {
  testsupport::TempDir root;
  const fs::path home = root.path() / "zor";
  write_file(home, "not a directory");

  const RunResult hook = hook_idle(root.path()).env("ZOR_HOME", home.string()).run();
  expect_quiet_success(hook);
  EXPECT_EQ(hook.err, "kivo: ZOR_HOME " + home.string() + " is not a directory; nothing to do\n");

  const RunResult remind = Command(kivo_under_test())
                               .arg("version-remind")
                               .arg("1.10.9")
                               .env("ZOR_HOME", home.string())
                               .run();
  EXPECT_EQ(remind.status.describe(), "exit status: 1");
  EXPECT_EQ(remind.err,
            "kivo: version-remind: " + testsupport::create_directories_error(home) + "\n");
  EXPECT_EQ(read_file(home), "not a directory");
}

#ifndef _WIN32
// Whether a user with no ties to `file`'s owner can reach and run it.
bool others_can_execute(const fs::path& file) {
  for (fs::path p = fs::absolute(file); p != p.parent_path(); p = p.parent_path()) {
    if ((fs::status(p).permissions() & fs::perms::others_exec) == fs::perms::none) return false;
  }
  return true;
}
#endif

// Root ignores permission bits, so as root the hook runs as `nobody` in a home that user owns.
TEST(kivo_process, an_unwritable_home_fails_quietly_without_announcing) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no permission bits that keep a directory from being written";
#else
  UpgradeHome home;
  Command cmd = hook_idle(home.path());
  if (::geteuid() == 0) {
    const fs::path setpriv = "/usr/bin/setpriv";
    if (!fs::exists(setpriv)) GTEST_SKIP() << "running as root and no setpriv to drop to nobody";
    if (!others_can_execute(kivo_under_test())) {
      GTEST_SKIP() << "running as root and nobody cannot reach " << kivo_under_test();
    }
    for (const auto& e : fs::recursive_directory_iterator(home.path())) {
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
    }
    ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
    cmd = Command(setpriv);
    cmd.arg("--reuid=65534").arg("--regid=65534").arg("--clear-groups");
    cmd.arg(kivo_under_test().string()).arg("hook-idle");
    testsupport::with_stop_hook_environment(cmd, home.path())
        .stdin_bytes(std::string(kSessionPayload));
  }
  fs::permissions(home.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const RunResult r = cmd.run();
  fs::permissions(home.path(), fs::perms::owner_all);

  expect_quiet_success(r);
  EXPECT_THAT(r.err, HasSubstr("kivo: cannot open lock " + home.path().string() +
                               "/.last-seen-version.lock: Permission denied; the update stays "
                               "unannounced until the next stop\n"));
  EXPECT_EQ(read_file(home.sentinel()), R"({"version":"1.10.9"})");
  EXPECT_THAT(spool_rows(home.spool()), IsEmpty());
#endif
}

#ifdef _WIN32
// Windows lists no lock's waiters: the lock is let go once every hook has started, since a hook
// may wait 1.5 s in all and none can be seen queued; and at the latest a third of that after the
// first was started, since wine may take longer than the whole budget to start 32 processes
// under load, and the first hook's wait must leave time for every hook to pass the lock after it.
constexpr int kReleasePolls = 0;
constexpr std::optional<std::chrono::milliseconds> kHoldAtMost = kivo::kHookWaitBudget / 3;
struct HeldLock {
  kivo::FileLock lock;
};
HeldLock hold_sentinel_lock(const fs::path& lock_path) {
  return {kivo::FileLock::exclusive(lock_path)};
}
int blocked_lock_waiters(const HeldLock&) { return 0; }
#else
constexpr int kReleasePolls = 200;
constexpr std::optional<std::chrono::milliseconds> kHoldAtMost;  // the waiters are seen queued
// The sentinel's lock held by this process, and the inode that /proc/locks names it by.
struct HeldLock {
  common::UniqueFd fd;
  ino_t ino = 0;
};
HeldLock hold_sentinel_lock(const fs::path& lock_path) {
  common::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_TRUE(lock.valid());
  EXPECT_EQ(::flock(lock.get(), LOCK_EX), 0);
  struct stat st {};
  EXPECT_EQ(::fstat(lock.get(), &st), 0);
  return {std::move(lock), st.st_ino};
}

// Stops waiting on the flock of the held lock's file, as /proc/locks lists them.
int blocked_lock_waiters(const HeldLock& held) {
  const ino_t ino = held.ino;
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
#endif

// Runs every command while the sentinel's lock in `home` is held, releasing it once each is
// blocked at it, or after 2 s (on Windows once all have started, or sooner, kHoldAtMost): a hook
// that polls for the lock shows as no waiter, and it must not give up on its own lock wait before
// the release (the caller's checks judge). Every hook has then seen the old sentinel, so only the
// re-read under the lock can keep them from announcing once each.
std::vector<RunResult> run_queued_at_the_lock(const fs::path& home, std::vector<Command> cmds) {
  const fs::path lock_path = home / ".last-seen-version.lock";
  std::vector<testsupport::Child> children;
  std::vector<RunResult> results(cmds.size());
  std::vector<std::thread> feeders;  // each feeds one hook its payload and collects its output
  {
    auto held = std::make_unique<HeldLock>(hold_sentinel_lock(lock_path));
    const auto first_start = std::chrono::steady_clock::now();
    // Each hook fed as soon as it starts: its wait budget runs from its start, and under wine
    // starting them all takes longer than a hook may wait for its payload and the lock.
    children.reserve(cmds.size());
    for (std::size_t i = 0; i < cmds.size(); ++i) {
      children.push_back(cmds[i].start());
      feeders.emplace_back([&, i] { results[i] = children[i].wait(); });
      if (held && kHoldAtMost && std::chrono::steady_clock::now() - first_start > *kHoldAtMost) {
        held.reset();  // the later hooks race the earlier ones at the lock instead
      }
    }
    const int queued = static_cast<int>(cmds.size());
    for (int polls = 0; held && polls < kReleasePolls && blocked_lock_waiters(*held) < queued;
         ++polls) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }  // released: the hooks go through one at a time
  for (auto& feeder : feeders) feeder.join();
  return results;
}

TEST(kivo_process, concurrent_stops_announce_one_upgrade_exactly_once) {
  UpgradeHome home;
  const auto results =
      run_queued_at_the_lock(home.path(), std::vector<Command>(32, hook_idle(home.path())));
  for (const auto& r : results) expect_quiet_success(r);

  const auto rows = spool_rows(home.spool());
  ASSERT_THAT(rows, SizeIs(1u));
  EXPECT_EQ(rows[0].first, "version-change");
  EXPECT_EQ(testsupport::written_sentinel(home.sentinel()), "1.10.10");
}

TEST(kivo_process, concurrent_session_starts_print_one_upgrade_exactly_once) {
  UpgradeHome home;
  fs::remove_all(home.path() / "kivohold");  // a machine with just the plugin
  const auto results = run_queued_at_the_lock(
      home.path(), std::vector<Command>(32, hook_session_start(home.path())));

  int printed = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r.status.describe(), "exit status: 0") << r.err;
    EXPECT_EQ(r.err, "");
    if (r.out.empty()) continue;
    ++printed;
    const auto output = nlohmann::json::parse(r.out, nullptr, /*allow_exceptions=*/false);
    EXPECT_EQ(output["hookSpecificOutput"]["hookEventName"], "SessionStart") << r.out;
    EXPECT_THAT(output["hookSpecificOutput"]["additionalContext"].get<std::string>(),
                StartsWith("<zor-version-changelog>"));
  }
  EXPECT_EQ(printed, 1);
  EXPECT_EQ(testsupport::written_sentinel(home.sentinel()), "1.10.10");
  EXPECT_FALSE(fs::exists(home.path() / "kivohold"));
}

// Where a perch system runs the session start stands aside, even with an upgrade due: the next
// stop announces it through the spool, once.
TEST(kivo_process, a_session_start_beside_a_perch_system_leaves_the_upgrade_to_the_stop) {
  UpgradeHome home;
  const RunResult start = hook_session_start(home.path()).run();
  expect_quiet_success(start);
  EXPECT_EQ(start.err, "");
  EXPECT_EQ(read_file(home.sentinel()), R"({"version":"1.10.9"})");
  EXPECT_FALSE(fs::exists(home.path() / ".last-seen-version.lock"));

  expect_quiet_success(hook_idle(home.path()).run());
  EXPECT_THAT(spool_rows(home.spool()), SizeIs(1u));
  expect_quiet_success(hook_session_start(home.path()).run());
  EXPECT_THAT(spool_rows(home.spool()), SizeIs(1u));
}

// A host may start a hook without some standard stream. Its number must not go to the first file
// kivo opens: the notice would land in the lock file while the sentinel claims it was told.
TEST(kivo_process, closed_standard_streams_carry_nothing_into_kivos_own_files) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no /bin/sh to start kivo with a standard stream closed";
#endif
  UpgradeHome home;
  const fs::path lock = home.path() / ".last-seen-version.lock";
  const std::string garbage = "SQLite format 2\n" + std::string(4096, '\x5a');
  write_file(home.spool(), garbage);  // hook-idle reports it once the lock is held
  expect_quiet_success(
      hook_in_shell(home.path(), R"(exec "$0" hook-idle 2>&-)", std::string(kSessionPayload))
          .run());
  EXPECT_EQ(read_file(lock), "");
  EXPECT_EQ(read_file(home.spool()), garbage);

  fs::remove_all(home.path() / "kivohold");
  const RunResult unheard = hook_in_shell(home.path(), R"(exec "$0" hook-session-start >&-)",
                                          std::string(kSessionPayload))
                                .run();
  EXPECT_EQ(unheard.status.describe(), "exit status: 0");
  EXPECT_THAT(unheard.err, HasSubstr("kivo: cannot write the announcement"));
  EXPECT_EQ(read_file(lock), "");
  EXPECT_EQ(read_file(home.sentinel()), R"({"version":"1.10.9"})");

  const RunResult heard = hook_in_shell(home.path(), R"(exec "$0" hook-session-start 2>&-)",
                                        std::string(kSessionPayload))
                              .run();
  EXPECT_THAT(heard.out, StartsWith(R"({"hookSpecificOutput":)"));
  EXPECT_EQ(read_file(lock), "");
  EXPECT_EQ(testsupport::written_sentinel(home.sentinel()), "1.10.10");
}

TEST(kivo_process, the_echo_commune_runs_on_a_quiet_stop_and_never_after_an_announcement) {
  // A live perch test-live for the session and its ready psyche perch.
  KivoHome home;
  home.make_perch("test-live", "test-session", "live");
  home.make_perch("test-live-psyche", "test-session-psyche", "psyche");
  home.write_changelog();
  const fs::path marker = home.perch("test-live-psyche") / ".more-done";

  home.write_sentinel("1.10.9");
  expect_quiet_success(hook_idle(home.path()).run());
  EXPECT_THAT(spool_rows(home.spool("test-live")), SizeIs(1u));
  EXPECT_FALSE(fs::exists(marker));

  // Now current: the stop is quiet, and the commune has finished before the hook exits.
  expect_quiet_success(hook_idle(home.path()).run());
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(home.perch("test-live") / ".more-done"));
}

RunResult run_kivo(const fs::path& home, const std::vector<std::string>& args) {
  Command cmd(kivo_under_test());
  for (const auto& a : args) cmd.arg(a);
  return cmd.env("ZOR_HOME", home.string())
      .env("CLAUDE_PLUGIN_ROOT", KIVO_SOURCE_DIR)
      .env_remove("ZOR_OVERRIDE_PKG_VERSION")
      .run();
}

int kivo_lines(const std::string& text) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.starts_with("kivo: ") ? 1 : 0;
  return n;
}

TEST(kivo_process, command_line_answers) {
  testsupport::TempDir home;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;       // exact, or "*" for any non-empty output
    std::string err_part;  // "" for no standard error at all
  } cases[] = {
      {{"--help"}, 0, "*", ""},
      {{"--version"}, 0, "kivo " + built_in_version().text() + "\n", ""},
      {{"-V"}, 0, "kivo " + built_in_version().text() + "\n", ""},
      {{}, 2, "", "kivo: no command given\nUsage: kivo <command>"},
      {{"frobnicate"}, 2, "", "kivo: unknown command \"frobnicate\"\n"},
      {{"stauts"}, 2, "", "kivo: unknown command \"stauts\"; did you mean \"status\"?\n"},
      {{"changlog", "--json"}, 2, "", "; did you mean \"changelog\"?\n"},
      {{"help", "stauts"}, 2, "", "kivo: unknown command \"stauts\"; did you mean \"status\"?\n"},
      {{"--frobnicate"}, 2, "", "kivo: unknown option \"--frobnicate\"\n"},
      {{"version"}, 2, "", "kivo: unknown command \"version\"; `kivo --version` prints it\n"},
      {{"-v"}, 2, "", "kivo: unknown option \"-v\"; `kivo --version` (or -V) prints the version\n"},
      {{"status", "--bogus"}, 2, "", "kivo: status: "},
      // Options get the nearest one too, and the first one typed is named, not the last.
      {{"status", "--jsn"},
       2,
       "",
       "kivo: status: unknown option \"--jsn\"; did you mean \"--json\"?\n"},
      {{"changelog", "--sinse", "0.0.1"},
       2,
       "",
       "kivo: changelog: unknown option \"--sinse\"; did you mean \"--since\"?\n"},
      {{"changelog", "--sinse=0.0.1", "--jsno"},
       2,
       "",
       "kivo: changelog: unknown option \"--sinse\"; did you mean \"--since\"?\n"},
      {{"announce", "maybe"},
       2,
       "",
       "kivo: announce: \"maybe\" is not one of on, off, level, unattended\n"},
      {{"announce", "of"},
       2,
       "",
       "kivo: announce: \"of\" is not one of on, off, level, unattended; did you mean "
       "\"off\"?\n"},
      {{"announce", "level", "huge"},
       2,
       "",
       "kivo: announce level: \"huge\" is not patch, minor or major\nRun 'kivo announce --help' "
       "for its arguments.\n"},
      {{"announce", "unattended", "maybe"},
       2,
       "",
       "kivo: announce unattended: \"maybe\" is not on or off\n"},
      {{"version-remind"}, 2, "", "kivo: version-remind: version"},
      {{"version-remind", "1.2.3", "extra"}, 2, "", "kivo: version-remind: "},
      {{"version-remind", "not-a-version"}, 1, "", "not a valid semver version"},
      {{"changelog", "--since", "1.2"}, 2, "", "kivo: \"1.2\" is not a valid semver version"},
      {{"changelog", "1.2"}, 2, "", "kivo: \"1.2\" is not a valid semver version"},
      {{"announce"},
       0,
       "announce  on     (default)\nlevel     patch  (default)\nunattended off   (default)\n",
       ""},
      // The hook starts without the parser, except when asked for help.
      {{"hook-idle", "--help"}, 0, "*", ""},
      {{"hook-idle", "from", "a", "host"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const RunResult r = run_kivo(home.path(), c.args);
    EXPECT_EQ(r.status.code_or(-1), c.code) << r.err;
    if (c.out == "*") {
      EXPECT_THAT(r.out, Not(IsEmpty()));
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    if (c.err_part.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
      EXPECT_EQ(kivo_lines(r.err), 1) << r.err;  // one line names what was wrong
    }
  }
  EXPECT_FALSE(fs::exists(home.path() / "last-seen-version.json"));
  EXPECT_FALSE(fs::exists(home.path() / "kivo-settings.json"));
  // What a person was just told is not kept for `kivo status`: the log is the hooks'.
  EXPECT_FALSE(fs::exists(home.path() / "kivo.log"));
}

TEST(kivo_process, help_with_a_command_is_that_commands_help) {
  testsupport::TempDir home;
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{}, {"hook-idle"}, {"changelog"}, {"announce", "level"}}) {
    std::vector<std::string> asked = {"help"}, flagged = command;
    asked.insert(asked.end(), command.begin(), command.end());
    flagged.push_back("--help");
    const RunResult help = run_kivo(home.path(), asked);
    SCOPED_TRACE(help.out.substr(0, 80));
    EXPECT_EQ(help.status.code_or(-1), 0) << help.err;
    EXPECT_EQ(help.out, run_kivo(home.path(), flagged).out);
    EXPECT_THAT(help.out, HasSubstr("Usage: kivo"));
  }
}

TEST(kivo_process, each_command_helps_with_its_arguments_environment_files_and_exit_codes) {
  testsupport::TempDir home;
  const std::string both[] = {"KIVO_NO_VERSION_CHANGELOG", "KIVO_VERSION_CHANGELOG_LEVEL"};
  const std::string unattended[] = {"KIVO_ANNOUNCE_UNATTENDED", "CLAUDE_PLUGIN_OPTION_UNATTENDED"};
  const std::string attended[] = {"CLAUDE_CODE_SESSION_ATTENDED", "CLAUDE_CODE_ENTRYPOINT"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> parts;
  } cases[] = {
      {{"--help"},
       {"hook-idle", "version-remind", "announce", "changelog", "status", both[0], unattended[0],
        attended[0]}},
      {{"hook-idle", "--help"},
       {"CLAUDE_PLUGIN_ROOT", "ZOR_OVERRIDE_PKG_VERSION", both[1], unattended[1]}},
      {{"hook-session-start", "--help"},
       {"CLAUDE_PLUGIN_ROOT", "standard output", both[0], unattended[0], unattended[1], attended[0],
        attended[1]}},
      {{"version-remind", "--help"},
       {"version VERSION", "last-seen-version.json", "ZOR_OVERRIDE_PKG_VERSION"}},
      {{"announce", "--help"},
       {"on ", "off ", "level", "unattended", "kivo-settings.json", both[0], both[1], unattended[0],
        unattended[1]}},
      {{"announce", "level", "--help"}, {"{patch,minor,major}"}},
      {{"announce", "unattended", "--help"}, {"{on,off}"}},
      {{"changelog", "--help"}, {"--since VERSION", "--json", "CHANGELOG.md"}},
      {{"status", "--help"},
       {"--session", "--json", "kivo.log", both[0], both[1], unattended[0], unattended[1]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const RunResult r = run_kivo(home.path(), c.args);
    EXPECT_EQ(r.status.code_or(-1), 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string& part : {std::string("\nEnvironment:\n  ZOR_HOME"),
                                    std::string("\nFiles:\n"), std::string("\nExit codes:\n  0")}) {
      EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    }
    for (const auto& part : c.parts) EXPECT_NE(r.out.find(part), std::string::npos) << part;
  }
}

// The host drops a hook's standard error, so what went wrong must be in the log; a quiet stop
// leaves no trace there.
TEST(kivo_process, the_log_keeps_what_the_host_drops_and_a_quiet_stop_adds_nothing) {
  UpgradeHome home;
  const fs::path log = home.path() / "kivo.log";
  Command off = hook_idle(home.path(), kSessionPayload);
  expect_quiet_success(off.env("KIVO_NO_VERSION_CHANGELOG", "1").run());
  EXPECT_EQ(testsupport::written_sentinel(home.sentinel()), "1.10.10");  // kept current, silently
  EXPECT_THAT(spool_rows(home.spool()), IsEmpty());
  expect_quiet_success(hook_idle(home.path(), kSessionPayload).run());
  EXPECT_THAT(spool_rows(home.spool()), IsEmpty());  // no old news once back on
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(home.path() / ".kivo.log.lock"));

  const RunResult r = hook_idle(home.path(), "not json").run();
  expect_quiet_success(r);
  const std::string said = "kivo: hook payload is not a JSON object; ignoring it\n";
  EXPECT_EQ(r.err, said);
  const auto text = read_file(log).value_or("");
  EXPECT_TRUE(text.ends_with(" hook-idle " + said)) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// Concurrent runs, each with one diagnostic, while the log passes its cap: every line arrives
// whole, once, and neither generation grows past the cap.
TEST(kivo_process, concurrent_diagnostics_reach_the_log_whole_across_a_rotation) {
  testsupport::TempDir home;
  const std::string filler = std::string(99, 'f') + "\n";
  std::string prefill;
  while (prefill.size() + filler.size() < kLogMaxBytes) prefill += filler;
  write_file(home.path() / "kivo.log", prefill);
  constexpr int kRuns = 24;
  // Stops of a session with a perch, each told a version of its own that it reports and ignores.
  testsupport::make_perch(home.path(), testsupport::kPerchId, testsupport::kSession);
  std::vector<testsupport::Child> children;
  for (int i = 0; i < kRuns; ++i) {
    children.push_back(
        hook_idle(home.path(), kSessionPayload, "not-a-version-" + std::to_string(i)).start());
  }
  for (auto& child : children) EXPECT_EQ(child.wait().status.code_or(-1), 0);

  std::string all;
  for (const char* name : {"kivo.log.1", "kivo.log"}) {
    const auto text = read_file(home.path() / name).value_or("");
    EXPECT_LE(text.size(), kLogMaxBytes) << name;
    all += text;
  }
  EXPECT_EQ(all.substr(0, prefill.size()), prefill);
  std::istringstream lines(all.substr(prefill.size()));
  std::set<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    const auto at =
        line.find(" hook-idle kivo: ignoring ZOR_OVERRIDE_PKG_VERSION \"not-a-version-");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("\": not a valid semver version")) << line;
    seen.insert(line.substr(at));
  }
  EXPECT_THAT(seen, SizeIs(static_cast<std::size_t>(kRuns)));
}

// At a terminal nobody sets CLAUDE_PLUGIN_ROOT, and after an announcement the sentinel is
// current: the binary finds its own plugin, and the changelog shows what was just told.
TEST(kivo_process, at_a_terminal_the_changelog_is_the_binarys_own_and_shows_what_was_told) {
  UpgradeHome home;
  testsupport::TempDir plugins;
  const fs::path plugin = plugins.path() / "kivo";
  fs::create_directories(plugin / "bin");
  fs::copy_file(kivo_under_test(), plugin / "bin" / "kivo");
  write_file(plugin / "CHANGELOG.md", testsupport::kSixEntryChangelog);
  expect_quiet_success(hook_idle(home.path()).run());
  ASSERT_EQ(spool_rows(home.spool()).size(), 1u);

  const auto at_terminal = [&](std::vector<std::string> args) {
    Command cmd((plugin / "bin" / "kivo").string());
    for (auto& a : args) cmd.arg(std::move(a));
    return cmd.env("ZOR_HOME", home.path().string())
        .env("HOME", home.path().string())
        .env("ZOR_OVERRIDE_PKG_VERSION", "1.10.10")
        .env_remove("CLAUDE_PLUGIN_ROOT")
        .run();
  };
  const RunResult told = at_terminal({"changelog"});
  EXPECT_EQ(told.status.code_or(-1), 0) << told.err;
  EXPECT_EQ(told.out, "## [1.10.10] - 2026-05-16\n\n- Multi-step test entry for 1.10.10.\n");
  const RunResult status = at_terminal({"status", "--json"});
  const auto j = nlohmann::json::parse(status.out, nullptr, false);
  EXPECT_EQ(j.value("plugin_root", ""), plugin.string()) << status.out;
  EXPECT_EQ(j.value("changelog_found", false), true);
  EXPECT_EQ(j["last_announcement"], nlohmann::json({{"from", "1.10.9"}, {"to", "1.10.10"}}));

  // A build tree's binary lies in no plugin, and says so (an archive's binary under test does).
  if (kivo_under_test().parent_path().filename() == "bin") return;
  const RunResult bare = Command(kivo_under_test())
                             .arg("changelog")
                             .env("ZOR_HOME", home.path().string())
                             .env_remove("CLAUDE_PLUGIN_ROOT")
                             .run();
  EXPECT_EQ(bare.status.code_or(-1), 1);
  EXPECT_THAT(bare.err, HasSubstr("does not lie in a plugin's bin/; no changelog to show"));
}

}  // namespace
}  // namespace kivo
