#include "hooks/hook_idle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "announce/sentinel.h"
#include "commands/version_remind.h"
#include "hooks/echo_commune.h"
#include "support/kivo_home.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testsupport::kSessionPayload;
using testsupport::read_file;
using testsupport::write_file;

// A home with the perch test-kivo for test-session and the six-entry changelog.
class hook_idle : public ::testing::Test {
 protected:
  hook_idle() {
    home_.make_perch(testsupport::kPerchId, testsupport::kSession);
    home_.write_changelog();
    const std::string h = home_.path().string();
    env_ = Environment{.zor_home = h, .home = h, .plugin_root = h, .version_override = "1.10.10"};
  }

  // Runs the hook in-process; the echo commune is never started here (no live perch).
  std::string run(std::string_view payload) {
    std::istringstream in{std::string(payload)};
    StringDiagnostics err;
    EXPECT_EQ(run_hook_idle(env_, in, err, "/nonexistent/kivo"), 0);
    return err.str();
  }
  fs::path sentinel() const { return home_.sentinel(); }
  std::vector<std::pair<std::string, std::string>> rows() const {
    return testsupport::spool_rows(home_.spool());
  }

  testsupport::KivoHome home_;
  Environment env_;
};

TEST_F(hook_idle, sentinel_states_decide_between_silence_and_one_announcement) {
  for (const auto& c : testsupport::kSentinelCases) {
    SCOPED_TRACE(std::string(c.before.value_or("<absent>")));
    fs::remove(home_.spool());
    fs::remove(sentinel());
    if (c.before) write_file(sentinel(), *c.before);

    run(kSessionPayload);
    EXPECT_EQ(testsupport::sentinel_as_expected(sentinel(), c), c.after);
    if (c.announces) {
      EXPECT_THAT(rows(), ElementsAre(Pair("version-change", HasSubstr("<new>1.10.10</new>"))));
    } else {
      EXPECT_THAT(rows(), IsEmpty());
    }
  }
}

TEST_F(hook_idle, the_announcement_body_is_the_version_block) {
  write_file(sentinel(), R"({"version":"1.10.5"})");
  run(kSessionPayload);
  EXPECT_THAT(rows(),
              ElementsAre(Pair("version-change", AllOf(StartsWith("<zor-version-changelog>"),
                                                       HasSubstr("<old>1.10.5</old>"),
                                                       HasSubstr("<step_count>5</step_count>")))));
  run(kSessionPayload);  // the next stop has nothing left to announce
  EXPECT_THAT(rows(), SizeIs(1u));
}

// Announcements are kept apart by the sentinel file they started from, so rolling the sentinel
// back (as version-remind does) makes the same upgrade worth announcing again.
TEST_F(hook_idle, a_sentinel_rolled_back_after_an_announcement_is_announced_again) {
  write_file(sentinel(), R"({"version":"1.10.9"})");
  run(kSessionPayload);
  ASSERT_THAT(rows(), SizeIs(1u));
  write_sentinel(sentinel(), *SemVer::parse("1.10.9"));
  run(kSessionPayload);
  EXPECT_THAT(rows(), SizeIs(2u));
  EXPECT_EQ(testsupport::written_sentinel(sentinel()), "1.10.10");
}

// On a file system with one-second timestamps that reuses inodes, a rollback may leave a
// sentinel that looks, by its file, exactly like the one an earlier announcement started from;
// the token in it still makes the upgrade worth announcing again.
TEST_F(hook_idle, a_rollback_is_announced_again_on_coarse_timestamps_and_a_reused_inode) {
  write_sentinel(sentinel(), *SemVer::parse("1.10.9"));
  testsupport::set_mtime(sentinel(), testsupport::kCoarseTick);
  const auto first_inode = home_.path() / "first";
  fs::create_hard_link(sentinel(), first_inode);
  run(kSessionPayload);
  ASSERT_THAT(rows(), SizeIs(1u));

  StringDiagnostics err;
  ASSERT_EQ(run_version_remind("1.10.9", env_, err), 0) << err.str();
  testsupport::move_into_inode(sentinel(), first_inode, testsupport::kCoarseTick);
  run(kSessionPayload);
  EXPECT_THAT(rows(), SizeIs(2u));
  EXPECT_EQ(testsupport::written_sentinel(sentinel()), "1.10.10");
}

TEST_F(hook_idle, while_announcements_are_off_the_sentinel_is_kept_current_silently) {
  write_file(sentinel(), R"({"version":"1.10.5"})");
  env_.no_version_changelog = "1";
  EXPECT_EQ(run(kSessionPayload), "");
  EXPECT_EQ(testsupport::written_sentinel(sentinel()), "1.10.10");
  EXPECT_THAT(rows(), IsEmpty());

  env_.no_version_changelog.reset();  // back on: the news of the time off is not replayed
  run(kSessionPayload);
  EXPECT_THAT(rows(), IsEmpty());
}

// Below the level the sentinel stays, so the announcement that comes covers every release since
// the last one told: here 1.10.6 to 1.11.0, six steps.
TEST_F(hook_idle, releases_below_the_level_wait_for_the_next_announcement) {
  write_file(home_.path() / "CHANGELOG.md", "## [1.11.0] - 2026-06-01\n\n- Minor.\n\n" +
                                                std::string(testsupport::kSixEntryChangelog));
  write_file(sentinel(), R"({"version":"1.10.5"})");
  env_.version_changelog_level = "minor";
  EXPECT_EQ(run(kSessionPayload), "");
  EXPECT_EQ(read_file(sentinel()), R"({"version":"1.10.5"})");
  EXPECT_THAT(rows(), IsEmpty());
  // Decided before the lock: such a stop neither makes nor takes it.
  EXPECT_FALSE(fs::exists(home_.path() / kSentinelLockFile));

  env_.version_override = "1.11.0";
  run(kSessionPayload);
  EXPECT_THAT(rows(),
              ElementsAre(Pair("version-change", AllOf(HasSubstr("<old>1.10.5</old>"),
                                                       HasSubstr("<step_count>6</step_count>")))));
  EXPECT_EQ(testsupport::written_sentinel(sentinel()), "1.11.0");
}

TEST_F(hook_idle, the_settings_file_counts_and_a_bad_level_is_told_and_ignored) {
  write_file(sentinel(), R"({"version":"1.10.9"})");
  write_file(home_.path() / "kivo-settings.json", R"({"announce":false})");
  run(kSessionPayload);
  EXPECT_EQ(testsupport::written_sentinel(sentinel()), "1.10.10");
  EXPECT_THAT(rows(), IsEmpty());

  write_file(sentinel(), R"({"version":"1.10.9"})");
  write_file(home_.path() / "kivo-settings.json", R"({"announce":true})");
  env_.version_changelog_level = "biggest";
  const std::string err = run(kSessionPayload);
  EXPECT_NE(err.find(R"(kivo: ignoring KIVO_VERSION_CHANGELOG_LEVEL "biggest")"), std::string::npos)
      << err;
  EXPECT_THAT(rows(), SizeIs(1u));  // the default level, patch
}

TEST_F(hook_idle, guards_and_missing_perches_leave_everything_as_it_was) {
  const std::string before = R"({"version":"1.10.9"})";
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::string> echo_commune;
  } cases[] = {
      {"stop hook active", R"({"session_id":"test-session","stop_hook_active":true})", {}},
      {"echo commune guard", std::string(kSessionPayload), "1"},
      {"empty payload", "{}", {}},
      {"no input", "", {}},
      {"garbage", "\xff{{not json", {}},
      {"not an object", R"(["test-session"])", {}},
      {"session id not a string", R"({"session_id":7})", {}},
      {"unknown session", R"({"session_id":"nobody"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(sentinel(), before);
    env_.echo_commune = c.echo_commune;
    run(c.payload);
    EXPECT_EQ(read_file(sentinel()), before);
    EXPECT_THAT(rows(), IsEmpty());
  }
}

// The host's payload carries the turn's last reply: a long one must not hold the announcement back.
TEST_F(hook_idle, a_payload_of_several_mib_announces_like_any_other) {
  write_file(sentinel(), R"({"version":"1.10.9"})");
  run(R"({"session_id":"test-session","last_assistant_message":")" + std::string(4 << 20, 'x') +
      R"(","stop_hook_active":false})");
  EXPECT_THAT(rows(), SizeIs(1u));
  EXPECT_EQ(testsupport::written_sentinel(sentinel()), "1.10.10");
}

TEST_F(hook_idle, stop_hook_active_counts_only_when_it_is_true) {
  write_file(sentinel(), R"({"version":"1.10.9"})");
  run(R"({"session_id":"test-session","stop_hook_active":"true"})");
  EXPECT_THAT(rows(), SizeIs(1u));
}

TEST_F(hook_idle, an_invalid_override_is_reported_and_the_built_in_version_used) {
  env_.version_override = "banana\n";
  const std::string err = run(kSessionPayload);
  EXPECT_THAT(err, HasSubstr(R"(kivo: ignoring ZOR_OVERRIDE_PKG_VERSION "banana\x0a")"));
  EXPECT_EQ(testsupport::written_sentinel(sentinel()), built_in_version().text());
}

TEST_F(hook_idle, an_unreadable_sentinel_is_reported_and_not_replaced) {
  fs::create_directories(sentinel() / "inside");
  const std::string err = run(kSessionPayload);
  EXPECT_EQ(err, "kivo: hook-idle: cannot read " + sentinel().string() + ": Is a directory\n");
  EXPECT_TRUE(fs::is_directory(sentinel() / "inside"));
  EXPECT_THAT(rows(), IsEmpty());
}

// The binary to start is looked for only when a commune is started: not by a quiet stop at a
// live perch without a ready psyche perch, once by one with it.
TEST_F(hook_idle, the_binary_is_looked_for_only_when_a_commune_is_started) {
#ifdef _WIN32
  GTEST_SKIP() << "the stand-in commune is a #!/bin/sh script, which Windows cannot start";
#endif
  const std::string psyche = std::string(testsupport::kPerchId) + "-psyche";
  const fs::path commune = home_.path() / "commune";
  const fs::path marker = home_.perch(psyche) / kMoreDoneMarker;
  write_file(commune, "#!/bin/sh\n: > " + marker.string() + "\n");
  fs::permissions(commune, fs::perms::owner_all);
  int asked = 0;
  const auto stop = [&] {
    std::istringstream in{std::string(kSessionPayload)};
    StringDiagnostics err;
    const auto find_self = [&] {
      ++asked;
      return commune;
    };
    EXPECT_EQ(run_hook_idle(env_, in, err, find_self), 0);
    return err.str();
  };
  home_.write_sentinel("1.10.10");  // current: quiet stops
  home_.make_perch(testsupport::kPerchId, testsupport::kSession, "live");
  EXPECT_EQ(stop(), "");
  EXPECT_EQ(asked, 0);
  home_.make_perch(psyche, "test-session-psyche", "psyche");
  EXPECT_EQ(stop(), "");
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(fs::exists(marker));
}

// An echo commune that hangs (here a stand-in that sleeps while `hang` exists, and otherwise
// marks the psyche perch as the real one does) holds up the person's turn no longer than the
// stop's one wait budget of 1.5 s, where it used to take 5 s of its own; the psyche perch stays
// ready, and the next quiet stop's commune marks it.
TEST_F(hook_idle, a_hanging_echo_commune_is_stopped_within_the_stops_budget_and_runs_next_stop) {
#ifdef _WIN32
  GTEST_SKIP() << "the stuck commune is a #!/bin/sh script, which Windows cannot start";
#endif
  using namespace std::chrono_literals;
  const std::string psyche = std::string(testsupport::kPerchId) + "-psyche";
  home_.make_perch(testsupport::kPerchId, testsupport::kSession, "live");
  home_.make_perch(psyche, "test-session-psyche", "psyche");
  home_.write_sentinel("1.10.10");  // current: a quiet stop, so the commune runs
  const fs::path hang = home_.path() / "hang";
  const fs::path marker = home_.perch(psyche) / kMoreDoneMarker;
  const fs::path commune = home_.path() / "commune";
  write_file(commune, "#!/bin/sh\nif [ -e " + hang.string() + " ]; then exec sleep 30; fi\n: > " +
                          marker.string() + "\n");
  fs::permissions(commune, fs::perms::owner_all);
  write_file(hang, "");

  const auto stop = [&] {
    std::istringstream in{std::string(kSessionPayload)};
    StringDiagnostics err;
    EXPECT_EQ(run_hook_idle(env_, in, err, commune), 0);
    return err.str();
  };
  const auto start = std::chrono::steady_clock::now();
  const std::string stuck = stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_THAT(stuck,
              AllOf(StartsWith("kivo: the echo commune for " + psyche + " did not finish within "),
                    EndsWith(" ms; stopped it\n")));
  EXPECT_FALSE(fs::exists(marker));

  fs::remove(hang);
  EXPECT_EQ(stop(), "");
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_THAT(rows(), IsEmpty());
}

TEST_F(hook_idle, zor_home_defaults_to_dot_zor_under_home) {
  testsupport::TempDir user;
  testsupport::make_perch(user.path() / ".zor", "k", testsupport::kSession);
  env_.zor_home.reset();
  env_.home = user.path().string();
  run(kSessionPayload);
  EXPECT_EQ(testsupport::written_sentinel(user.path() / ".zor" / "last-seen-version.json"),
            "1.10.10");

  env_.home.reset();
  EXPECT_EQ(run(kSessionPayload), "kivo: neither ZOR_HOME nor HOME is set; nothing to do\n");
}

}  // namespace
}  // namespace kivo
