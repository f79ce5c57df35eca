#include "hooks/echo_commune.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/kivo_home.h"
#include "sys/wait_budget.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A live perch with a ready psyche perch, and in place of kivo a script that records its process
// id and then hangs, as an echo commune stuck on a file would.
struct StuckCommune {
  StuckCommune() {
    testsupport::make_perch(home.path(), "live", "s-live", "live");
    testsupport::make_perch(home.path(), "live-psyche", "s-psyche", "psyche");
    testsupport::write_file(script, "#!/bin/sh\necho $$ > " + pid_file.string() + ".tmp && mv " +
                                        pid_file.string() + ".tmp " + pid_file.string() +
                                        "\nexec sleep 30\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  // The script's process id, once it has written it.
  pid_t child() const {
    for (int i = 0; i < 500; ++i) {
      if (const auto text = testsupport::read_file(pid_file)) return std::stoi(*text);
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  Perch live() const { return {platform::utf8_name(home.path() / "kivohold"), "live", "live"}; }

  testsupport::TempDir home{"kivo-echo"};
  fs::path script = home.path() / "stuck-kivo";
  fs::path pid_file = home.path() / "child.pid";
};

// Whether `pid` has ended within a few seconds: reaped, or a zombie that nobody reaps (a
// container's first process may not).
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    const auto stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat || stat->find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A child still running when its wait ends is stopped, with a line. The wait is its cap, cut in a
// hook run to what the run's other waits left of its one budget.
TEST(echo_commune, a_child_that_runs_past_the_wait_is_stopped_with_a_line) {
#ifdef _WIN32
  GTEST_SKIP() << "the stuck commune is a #!/bin/sh script, which Windows cannot start";
#endif
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> budget;
    std::chrono::milliseconds cap;
    std::chrono::milliseconds within;
    const char* line;  // a regular expression
  } cases[] = {
      {.name = "its cap",
       .budget = std::nullopt,
       .cap = 300ms,
       .within = 5s,
       .line = "kivo: the echo commune for live-psyche did not finish within 300 ms; stopped it\n"},
      {.name = "what is left of the budget",
       .budget = 300ms,
       .cap = kEchoCommuneWait,
       .within = 2s,
       .line = "kivo: the echo commune for live-psyche did not finish within [0-9]+ ms; stopped "
               "it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StuckCommune commune;
    std::optional<WaitBudget> budget;
    if (c.budget) budget.emplace(*c.budget);
    StringDiagnostics err;
    const auto start = std::chrono::steady_clock::now();
    spawn_echo_commune_if_live(commune.script, commune.live(), err, c.cap);
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.within);
    EXPECT_THAT(err.str(), ::testing::MatchesRegex(c.line));
    const pid_t child = commune.child();
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ends_soon(child));
  }
}

// With the budget spent, a child would only be started to be killed: none is, and the psyche
// perch stays ready for the next quiet stop.
TEST(echo_commune, with_the_budget_spent_no_child_is_started) {
  const StuckCommune commune;
  const WaitBudget budget(0ms);
  StringDiagnostics err;
  spawn_echo_commune_if_live(commune.script, commune.live(), err);
  EXPECT_EQ(err.str(),
            "kivo: no time left in this stop for the echo commune for live-psyche; it runs at the "
            "next quiet stop\n");
  EXPECT_FALSE(fs::exists(commune.pid_file));
  EXPECT_TRUE(fs::exists(commune.home.path() / "kivohold" / "live-psyche" / "ready"));
}

// The host kills a hook that takes too long: the commune it started goes with it.
TEST(echo_commune, a_child_does_not_outlive_a_killed_hook) {
#ifdef _WIN32
  GTEST_SKIP() << "only Linux lets a child ask to die with its parent";
#else
  if (std::string_view(KIVO_PLATFORM_LAYER) != "linux") {
    GTEST_SKIP() << "only Linux lets a child ask to die with its parent";
  }
  const StuckCommune commune;
  const pid_t hook = ::fork();
  ASSERT_GE(hook, 0);
  if (hook == 0) {
    StringDiagnostics err;
    spawn_echo_commune_if_live(commune.script, commune.live(), err, 60s);
    ::_exit(0);
  }
  const pid_t child = commune.child();
  ::kill(hook, SIGKILL);
  ::waitpid(hook, nullptr, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ends_soon(child));
#endif
}

TEST(echo_commune, marks_a_ready_psyche_perch_and_refuses_a_fifo_in_its_place) {
  const testsupport::TempDir home("kivo-echo");
  testsupport::make_perch(home.path(), "p-psyche", "s", "psyche");
  Environment env;
  env.zor_home = home.path().string();
  const fs::path marker = home.path() / "kivohold" / "p-psyche" / kMoreDoneMarker;

  // Windows has no FIFOs: there only the marker's making is checked.
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(marker.c_str(), 0644), 0);
  StringDiagnostics fifo_err;
  EXPECT_EQ(run_echo_commune(env, "p-psyche", fifo_err), 1);
  EXPECT_EQ(fifo_err.str().rfind("kivo: echo-commune: cannot create " + marker.string(), 0), 0u)
      << fifo_err.str();
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(marker)));

  fs::remove(marker);
#endif
  StringDiagnostics err;
  EXPECT_EQ(run_echo_commune(env, "p-psyche", err), 0);
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(fs::is_regular_file(marker));
}

}  // namespace
}  // namespace kivo
