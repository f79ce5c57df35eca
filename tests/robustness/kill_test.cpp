// A kill at any point of a run: SIGKILL after a random short delay, many times over. Whatever the
// moment, the sentinel still parses, the spool still opens, the sentinel never runs ahead of the
// announcement, and the next stop completes what the killed one left undone without repeating it.
// A session start has no spool to remember what it printed, so there the promise is weaker by
// design: the notice is repeated by the next session start rather than lost.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "sandbox.h"

namespace robustness {
namespace {

using Clock = std::chrono::steady_clock;

// stdin comes from a file rather than the runner's pipe, so the hook runs from the moment it is
// started and the kill can land anywhere in it, before or after its payload read.
testsupport::Command killable_hook(const Sandbox& box) {
  write_file(box.home() / "payload.json", session_payload(kSession));
  return hook_idle_in_shell(box.home(), R"(exec "$0" hook-idle < payload.json)");
}

testsupport::Command killable_session_start(const Sandbox& box) {
  write_file(box.home() / "payload.json", session_start_payload(kSession));
  return hook_idle_in_shell(box.home(), R"(exec "$0" hook-session-start < payload.json)");
}

// An upgrade on a machine with just the plugin: no perch system, so the session start announces.
void lay_out_upgrade_without_perches(const Sandbox& box) {
  lay_out_upgrade(box);
  fs::remove_all(box.home() / "kivohold");
}

// Wall time of one whole run, to spread the kills over a run's whole span on this machine and
// build, sanitizers included.
Clock::duration one_run() {
  Sandbox box;
  lay_out_upgrade(box);
  const auto start = Clock::now();
  const auto result = killable_hook(box).run();
  const auto took = Clock::now() - start;
  EXPECT_EQ(result.status.code, 0) << result.status.describe() << "\n" << result.err;
  EXPECT_EQ(count_version_change_rows(box.spool(kPerchId)), 1) << result.err;
  return took;
}

// Whether `out` is the whole SessionStart output: one JSON object carrying the version block.
bool printed_the_notice(const std::string& out) {
  const auto json = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  return json.is_object() && json.contains("hookSpecificOutput") &&
         json["hookSpecificOutput"]
             .value("additionalContext", "")
             .starts_with("<zor-version-changelog>");
}

TEST(KillAtAnyPoint, LeavesParsableSentinelSoundSpoolAndNothingLost) {
  constexpr int kTrials = 300;
  one_run();  // warm the page cache before timing
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(one_run());
  ASSERT_FALSE(HasFailure());
  std::mt19937 gen(20260517);
  std::uniform_int_distribution<long> delay_us(0, span.count() * 3 / 2);

  int killed = 0, killed_after_announcing = 0, announced_again = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    const auto delay = std::chrono::microseconds(delay_us(gen));
    SCOPED_TRACE("trial " + std::to_string(trial) + ", kill after " +
                 std::to_string(delay.count()) + " us");
    Sandbox box;
    lay_out_upgrade(box);
    auto child = killable_hook(box).start();
    std::this_thread::sleep_for(delay);
    child.kill(SIGKILL);  // not reaped before wait(), so the pid is still this child's
    const auto ended = child.wait();
    if (ended.status.signal == SIGKILL) {
      ++killed;
    } else {
      EXPECT_EQ(ended.status.code, 0) << ended.status.describe() << "\n" << ended.err;
    }

    const auto version = sentinel_version(box.sentinel());
    ASSERT_TRUE(version == kOldVersion || version == kNewVersion)
        << "sentinel: " << read_file(box.sentinel()).value_or("<missing>");
    ASSERT_TRUE(spool_is_sound(box.spool(kPerchId)));
    const auto rows = count_version_change_rows(box.spool(kPerchId));
    // The sentinel may only advance once the announcement is committed.
    ASSERT_EQ(rows, version == kNewVersion ? 1 : rows) << "rows with a new sentinel";
    ASSERT_LE(rows, 1);
    if (ended.status.signal == SIGKILL && rows == 1) ++killed_after_announcing;

    const auto next = hook_idle(box.home(), session_payload(kSession)).run();
    EXPECT_EQ(next.status.code, 0) << next.status.describe() << "\n" << next.err;
    EXPECT_EQ(next.out, "");
    EXPECT_EQ(sentinel_version(box.sentinel()), kNewVersion) << next.err;
    // The next stop completes a run killed before announcing, and must not repeat one killed
    // after it: one announcement whatever the moment of the kill.
    const auto rows_after = count_version_change_rows(box.spool(kPerchId));
    EXPECT_GE(rows_after, 1) << next.err;
    if (rows_after > 1) ++announced_again;
    if (HasFailure()) break;
  }
  EXPECT_EQ(announced_again, 0) << "trials in which the next stop announced the update again";
  std::cout << "[ kill     ] trials " << kTrials << ", killed " << killed
            << ", killed with the row committed " << killed_after_announcing
            << ", announced again by the next stop " << announced_again << ", delays 0.."
            << span.count() * 3 / 2 << " us\n";
}

TEST(KillAtAnyPoint, SessionStartRepeatsTheNoticeRatherThanLosingIt) {
  constexpr int kTrials = 200;
  Clock::duration span{};
  for (int warm = 0; warm < 2; ++warm) {  // the first run warms the page cache
    Sandbox box;
    lay_out_upgrade_without_perches(box);
    const auto start = Clock::now();
    const auto result = killable_session_start(box).run();
    span = Clock::now() - start;
    ASSERT_TRUE(printed_the_notice(result.out)) << result.out << result.err;
  }
  const auto span_us = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
  std::mt19937 gen(20260518);
  std::uniform_int_distribution<long> delay_us(0, span_us * 3 / 2);

  int killed = 0, killed_after_printing = 0, repeated = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    const auto delay = std::chrono::microseconds(delay_us(gen));
    SCOPED_TRACE("trial " + std::to_string(trial) + ", kill after " +
                 std::to_string(delay.count()) + " us");
    Sandbox box;
    lay_out_upgrade_without_perches(box);
    auto child = killable_session_start(box).start();
    std::this_thread::sleep_for(delay);
    child.kill(SIGKILL);
    const auto ended = child.wait();
    if (ended.status.signal == SIGKILL) ++killed;
    // stdout is a channel: the whole object or nothing, even when the kill lands mid-run.
    const bool printed = printed_the_notice(ended.out);
    ASSERT_TRUE(printed || ended.out.empty()) << ended.out;
    if (ended.status.signal == SIGKILL && printed) ++killed_after_printing;

    const auto version = sentinel_version(box.sentinel());
    ASSERT_TRUE(version == kOldVersion || version == kNewVersion)
        << "sentinel: " << read_file(box.sentinel()).value_or("<missing>");
    // Print first, rewrite after: a sentinel that moved on means the notice went out.
    ASSERT_TRUE(printed || version != kNewVersion) << "sentinel advanced, nothing printed";

    const auto next = hook_session_start(box.home(), session_start_payload(kSession)).run();
    EXPECT_EQ(next.status.code, 0) << next.status.describe() << "\n" << next.err;
    EXPECT_EQ(sentinel_version(box.sentinel()), kNewVersion) << next.err;
    const bool printed_next = printed_the_notice(next.out);
    EXPECT_TRUE(printed_next || next.out.empty()) << next.out;
    EXPECT_TRUE(printed || printed_next) << "the notice was lost";
    EXPECT_FALSE(printed_next && version == kNewVersion) << "told again after the rewrite";
    if (printed && printed_next) ++repeated;
    if (HasFailure()) break;
  }
  std::cout << "[ kill     ] session start: trials " << kTrials << ", killed " << killed
            << ", killed after printing " << killed_after_printing
            << ", repeated by the next session start " << repeated << ", delays 0.."
            << span_us * 3 / 2 << " us\n";
}

}  // namespace
}  // namespace robustness
