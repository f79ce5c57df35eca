// Exactly once under concurrency: every session stops at the same moment on one upgrade, and
// still exactly one announcement is made and the sentinel ends at the new version.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "robustness.h"

namespace testsupport::robustness {
namespace {

constexpr int kTrials = 20;

// Starts every command first; each child then waits on its stdin, and the threads hand all of
// them their payload at once, so the hooks race for real.
std::vector<testsupport::RunResult> run_together(const std::vector<testsupport::Command>& cmds) {
  std::vector<testsupport::Child> children;
  children.reserve(cmds.size());
  for (const auto& cmd : cmds) children.push_back(cmd.start());
  std::vector<testsupport::RunResult> results(children.size());
  std::vector<std::thread> feeders;
  feeders.reserve(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    feeders.emplace_back([&, i] { results[i] = children[i].wait(); });
  }
  for (auto& t : feeders) t.join();
  return results;
}

void expect_clean_exits(const std::vector<testsupport::RunResult>& results) {
  for (const auto& r : results) {
    EXPECT_EQ(r.status.code, 0) << r.status.describe() << "\n" << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(exactly_once, sixty_four_hooks_on_one_upgrade_announce_once) {
  constexpr int kProcesses = 64;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    KivoHome box;
    box.lay_out_upgrade();
    const std::vector<testsupport::Command> cmds(kProcesses,
                                                 hook_idle(box.path(), session_payload(kSession)));
    expect_clean_exits(run_together(cmds));
    EXPECT_EQ(count_version_change_rows(box.spool(kPerchId)), 1);
    EXPECT_EQ(sentinel_version(box.sentinel()), kNewVersion);
    if (HasFailure()) return;
  }
}

// Where no perch system runs, each session start prints the host's output itself, so the count of
// printed notices is the count of announcements.
TEST(exactly_once, sixty_four_session_starts_on_one_upgrade_print_once) {
  constexpr int kProcesses = 64;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    KivoHome box;
    box.lay_out_upgrade();
    fs::remove_all(box.kivohold());
    const std::vector<testsupport::Command> cmds(
        kProcesses, hook_session_start(box.path(), session_start_payload(kSession)));
    int printed = 0;
    for (const auto& r : run_together(cmds)) {
      EXPECT_EQ(r.status.code, 0) << r.status.describe() << "\n" << r.err;
      if (!r.out.empty()) ++printed;
    }
    EXPECT_EQ(printed, 1);
    EXPECT_EQ(sentinel_version(box.sentinel()), kNewVersion);
    if (HasFailure()) return;
  }
}

TEST(exactly_once, two_sessions_with_their_own_perches_announce_once_in_all) {
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    KivoHome box;
    box.lay_out_upgrade();
    box.make_perch("perch-b", "session-b");
    const std::vector<testsupport::Command> cmds = {
        hook_idle(box.path(), session_payload(kSession)),
        hook_idle(box.path(), session_payload("session-b"))};
    expect_clean_exits(run_together(cmds));
    EXPECT_EQ(count_version_change_rows(box.spool(kPerchId)) +
                  count_version_change_rows(box.spool("perch-b")),
              1);
    EXPECT_EQ(sentinel_version(box.sentinel()), kNewVersion);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace testsupport::robustness
