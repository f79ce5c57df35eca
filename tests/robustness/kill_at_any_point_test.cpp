// A kill at any point of a run: SIGKILL (on Windows TerminateProcess) after a random short delay,
// many times over. Whatever the moment, the sentinel still parses, the spool still opens, the
// sentinel never runs ahead of the announcement, and the next stop completes what the killed one
// left undone without repeating it. A session start has no spool to remember what it printed, so
// there the promise is weaker by design: the notice is repeated by the next session start rather
// than lost.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "robustness.h"

namespace testsupport::robustness {
namespace {

using Clock = std::chrono::steady_clock;

// The kill that a run cannot catch: SIGKILL, which Windows does not name; its runner ends the
// child with TerminateProcess for it all the same.
#ifdef SIGKILL
constexpr int kKill = SIGKILL;
#else
constexpr int kKill = 9;
#endif

// stdin comes from a file rather than the runner's pipe, so the hook runs from the moment it is
// started and the kill can land anywhere in it, before or after its payload read.
testsupport::Command killable_hook(const KivoHome& box) {
  write_file(box.path() / "payload.json", session_payload(kSession));
  return hook_idle(box.path()).stdin_file(box.path() / "payload.json");
}

testsupport::Command killable_session_start(const KivoHome& box) {
  write_file(box.path() / "payload.json", session_start_payload(kSession));
  return hook_session_start(box.path()).stdin_file(box.path() / "payload.json");
}

// An upgrade on a machine with just the plugin: no perch system, so the session start announces.
void lay_out_upgrade_without_perches(const KivoHome& box) {
  box.lay_out_upgrade();
  fs::remove_all(box.path() / "kivohold");
}

// How one kind of run is laid out and started, so that a kill can land anywhere in it.
struct KillableRun {
  void (*lay_out)(const KivoHome&);
  testsupport::Command (*command)(const KivoHome&);
  // Judges a run that was not killed, which must have announced.
  std::function<void(const KivoHome&, const testsupport::RunResult&)> check_whole_run;
};

// `run` in a fresh `box`, sent SIGKILL after `delay`.
testsupport::RunResult run_killed(const KillableRun& run, const KivoHome& box,
                                  std::chrono::microseconds delay) {
  run.lay_out(box);
  auto child = run.command(box).start();
  std::this_thread::sleep_for(delay);
  child.kill(kKill);  // not reaped before wait(), so the pid is still this child's
  return child.wait();
}

// Random kill delays from 0 to 1.5 times the wall time of one whole run, timed after a run that
// warms the page cache: the kills spread over a run's whole span on this machine and build,
// sanitizers included.
class KillDelays {
 public:
  KillDelays(const KillableRun& run, unsigned seed) : gen_(seed) {
    Clock::duration span{};
    for (int i = 0; i < 2; ++i) {
      KivoHome box;
      run.lay_out(box);
      const auto start = Clock::now();
      const auto result = run.command(box).run();
      span = Clock::now() - start;
      run.check_whole_run(box, result);
    }
    max_us_ = std::chrono::duration_cast<std::chrono::microseconds>(span).count() * 3 / 2;
  }
  std::chrono::microseconds next() {
    return std::chrono::microseconds(std::uniform_int_distribution<long>(0, max_us_)(gen_));
  }
  long max_us() const { return max_us_; }

 private:
  std::mt19937 gen_;
  long max_us_ = 0;
};

// Whether `out` is the whole SessionStart output: one JSON object carrying the version block.
bool printed_the_notice(const std::string& out) {
  const auto json = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  return json.is_object() && json.contains("hookSpecificOutput") &&
         json["hookSpecificOutput"].is_object() &&
         json["hookSpecificOutput"]
             .value("additionalContext", "")
             .starts_with("<zor-version-changelog>");
}

// Who stops next after the kill: the killed session itself, whose spool holds what it committed,
// or another one with a perch of its own, which has only the data home to tell it; and whether
// an earlier announcement left the intent record that the killed run rewrites in place.
struct NextStop {
  const char* name;
  std::string_view session;
  std::string_view perch;
  bool earlier = false;
};

const NextStop kNextStops[] = {
    {"same_session", kSession, kPerchId},
    {"another_session", "session-b", "perch-b"},
    {"another_session_after_an_earlier_announcement", "session-b", "perch-b", true},
};

void PrintTo(const NextStop& n, std::ostream* os) { *os << n.name; }

class kill_at_any_point : public ::testing::TestWithParam<NextStop> {};

// Both sessions' perches, so that either may stop next.
void lay_out_upgrade_with_two_sessions(const KivoHome& box) {
  box.lay_out_upgrade();
  box.make_perch("perch-b", "session-b");
}

// The same after the release before was announced, into a third session's perch.
void lay_out_upgrade_after_an_earlier_announcement(const KivoHome& box) {
  lay_out_upgrade_with_two_sessions(box);
  box.make_perch("perch-0", "session-0");
  box.write_sentinel("1.10.8");
  hook_idle(box.path(), session_payload("session-0"), kOldVersion).run();
  if (sentinel_version(box.sentinel()) != kOldVersion) {
    throw std::runtime_error("the earlier announcement was not made");
  }
  // Whether that stop's perch index is trusted depends on the clock: the killed run's span must
  // not.
  fs::remove(box.path() / ".perch-index");
  fs::remove(box.path() / ".perch-index.new");
}

std::int64_t rows_in_all(const KivoHome& box) {
  return count_version_change_rows(box.spool(kPerchId)) +
         count_version_change_rows(box.spool("perch-b"));
}

TEST_P(kill_at_any_point,
       then_a_stop_leaves_parsable_sentinel_sound_spools_and_one_announcement_in_all) {
  constexpr int kTrials = 300;
  const NextStop& next_stop = GetParam();
  const KillableRun stop{next_stop.earlier ? lay_out_upgrade_after_an_earlier_announcement
                                           : lay_out_upgrade_with_two_sessions,
                         killable_hook, [](const KivoHome& box, const auto& r) {
                           EXPECT_EQ(r.status.code, 0) << r.status.describe() << "\n" << r.err;
                           EXPECT_EQ(count_version_change_rows(box.spool(kPerchId)), 1) << r.err;
                         }};
  KillDelays delays(stop, 20260517);
  ASSERT_FALSE(HasFailure());

  int killed = 0, killed_after_announcing = 0, announced_again = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    const auto delay = delays.next();
    SCOPED_TRACE("trial " + std::to_string(trial) + ", kill after " +
                 std::to_string(delay.count()) + " us");
    KivoHome box;
    const auto ended = run_killed(stop, box, delay);
    if (ended.status.signal == kKill) {
      ++killed;
    } else {
      EXPECT_EQ(ended.status.code, 0) << ended.status.describe() << "\n" << ended.err;
    }

    const auto version = sentinel_version(box.sentinel());
    ASSERT_TRUE(version == kOldVersion || version == kNewVersion)
        << "sentinel: " << read_file(box.sentinel()).value_or("<missing>");
    ASSERT_TRUE(spool_is_sound(box.spool(kPerchId)));
    const auto rows = rows_in_all(box);
    // The sentinel may only advance once the announcement is committed.
    if (version == kNewVersion) {
      ASSERT_EQ(rows, 1) << "rows with a new sentinel";
    }
    ASSERT_LE(rows, 1);
    if (ended.status.signal == kKill && rows == 1) ++killed_after_announcing;

    const auto next = hook_idle(box.path(), session_payload(next_stop.session)).run();
    EXPECT_EQ(next.status.code, 0) << next.status.describe() << "\n" << next.err;
    EXPECT_EQ(next.out, "");
    EXPECT_EQ(sentinel_version(box.sentinel()), kNewVersion) << next.err;
    ASSERT_TRUE(spool_is_sound(box.spool(next_stop.perch)));
    // The next stop, of whichever session, completes a run killed before announcing, and must not
    // repeat one killed after it: one announcement whatever the moment of the kill.
    const auto rows_after = rows_in_all(box);
    EXPECT_GE(rows_after, 1) << next.err;
    if (rows_after > 1) ++announced_again;
    if (HasFailure()) break;
  }
  EXPECT_EQ(announced_again, 0) << "trials in which the next stop announced the update again";
  std::cout << "[ kill     ] next stop " << next_stop.name << ": trials " << kTrials << ", killed "
            << killed << ", killed with the row committed " << killed_after_announcing
            << ", announced again by the next stop " << announced_again << ", delays 0.."
            << delays.max_us() << " us\n";
}

INSTANTIATE_TEST_SUITE_P(Table, kill_at_any_point, ::testing::ValuesIn(kNextStops),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(kill_at_any_point, session_start_repeats_the_notice_rather_than_losing_it) {
  constexpr int kTrials = 200;
  const KillableRun start{lay_out_upgrade_without_perches, killable_session_start,
                          [](const KivoHome&, const auto& r) {
                            ASSERT_TRUE(printed_the_notice(r.out)) << r.out << r.err;
                          }};
  KillDelays delays(start, 20260518);
  ASSERT_FALSE(HasFailure());

  int killed = 0, killed_after_printing = 0, repeated = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    const auto delay = delays.next();
    SCOPED_TRACE("trial " + std::to_string(trial) + ", kill after " +
                 std::to_string(delay.count()) + " us");
    KivoHome box;
    const auto ended = run_killed(start, box, delay);
    if (ended.status.signal == kKill) ++killed;
    // stdout is a channel: the whole object or nothing, even when the kill lands mid-run.
    const bool printed = printed_the_notice(ended.out);
    ASSERT_TRUE(printed || ended.out.empty()) << ended.out;
    if (ended.status.signal == kKill && printed) ++killed_after_printing;

    const auto version = sentinel_version(box.sentinel());
    ASSERT_TRUE(version == kOldVersion || version == kNewVersion)
        << "sentinel: " << read_file(box.sentinel()).value_or("<missing>");
    // Print first, rewrite after: a sentinel that moved on means the notice went out.
    ASSERT_TRUE(printed || version != kNewVersion) << "sentinel advanced, nothing printed";

    const auto next = hook_session_start(box.path(), session_start_payload(kSession)).run();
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
            << delays.max_us() << " us\n";
}

}  // namespace
}  // namespace testsupport::robustness
