#include "support/child_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "support/expect_error.h"
#include "support/temp_dir.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

Command shell(const std::string& script) { return Command("/bin/sh").arg("-c").arg(script); }

using testsupport::TempDir;

TEST(child_process, a_command_applies_environment_changes_in_call_order) {
  ASSERT_EQ(::setenv("SUPPORT_TEST_INHERITED", "parent", 1), 0);
  ASSERT_EQ(::setenv("SUPPORT_TEST_DROPPED", "parent", 1), 0);
  const RunResult r = shell(R"(printf '%s|%s|%s|%s|%s' "${A-unset}" "${B-unset}" "${C-unset}" )"
                            R"("${SUPPORT_TEST_INHERITED-unset}" "${SUPPORT_TEST_DROPPED-unset}")")
                          .env("A", "first")
                          .env("A", "second")
                          .env("B", "set")
                          .env_remove("B")
                          .env_remove("C")
                          .env("C", "back")
                          .env_remove("SUPPORT_TEST_DROPPED")
                          .run();
  ::unsetenv("SUPPORT_TEST_INHERITED");
  ::unsetenv("SUPPORT_TEST_DROPPED");
  EXPECT_TRUE(r.status.success()) << r.status.describe() << r.err;
  EXPECT_EQ(r.out, "second|unset|back|parent|unset");
}

TEST(child_process, a_command_feeds_standard_input_or_closes_it) {
  EXPECT_EQ(shell("cat; echo end").run().out, "end\n");
  EXPECT_EQ(shell("cat; echo end").stdin_bytes("").run().out, "end\n");
  EXPECT_EQ(shell("cat").stdin_bytes("{\"a\":1}").run().out, "{\"a\":1}");
}

TEST(child_process, a_child_that_fills_standard_error_before_reading_does_not_block) {
  const std::string payload(1 << 20, 'p');
  const RunResult r = shell("head -c 1048576 /dev/zero >&2; cat").stdin_bytes(payload).run();
  EXPECT_TRUE(r.status.success()) << r.status.describe();
  EXPECT_EQ(r.err.size(), size_t{1} << 20);
  EXPECT_EQ(r.out, payload);
}

TEST(child_process, a_child_that_never_reads_its_input_is_no_error) {
  const RunResult r = shell("exit 3").stdin_bytes(std::string(1 << 20, 'p')).run();
  EXPECT_EQ(r.status.code, 3);
  EXPECT_EQ(r.status.describe(), "exit status: 3");
  EXPECT_FALSE(r.status.success());
}

TEST(child_process, a_command_reports_the_signal_that_ended_the_child) {
  const RunResult r = shell("kill -9 $$").run();
  EXPECT_EQ(r.status.code, std::nullopt);
  EXPECT_EQ(r.status.signal, SIGKILL);
  EXPECT_EQ(r.status.code_or(-1), -1);
  EXPECT_FALSE(r.status.success());
  EXPECT_EQ(r.status.describe(), "signal: 9 (SIGKILL)");

  Child child = shell("exec cat").stdin_bytes("x").start();
  child.kill(SIGTERM);
  EXPECT_EQ(child.wait().status.describe(), "signal: 15 (SIGTERM)");
}

TEST(child_process, a_command_runs_in_the_given_directory) {
  const TempDir dir;
  EXPECT_EQ(shell("pwd -P").cwd(dir.path()).run().out, fs::canonical(dir.path()).string() + "\n");
}

TEST(child_process, a_spawn_failure_throws_system_error) {
  EXPECT_SYSTEM_ERROR(Command("/nonexistent/kivo").run(), ENOENT, HasSubstr("/nonexistent/kivo"));
}

TEST(child_process, locate_executable_prefers_a_non_empty_override) {
  ::unsetenv("SUPPORT_TEST_EXECUTABLE");
  EXPECT_EQ(locate_executable("/bin/sh", "SUPPORT_TEST_EXECUTABLE"), "/bin/sh");
  ::setenv("SUPPORT_TEST_EXECUTABLE", "", 1);
  EXPECT_EQ(locate_executable("/bin/sh", "SUPPORT_TEST_EXECUTABLE"), "/bin/sh");
  ::setenv("SUPPORT_TEST_EXECUTABLE", "/bin/cat", 1);
  EXPECT_EQ(locate_executable("/bin/sh", "SUPPORT_TEST_EXECUTABLE"), "/bin/cat");
  ::unsetenv("SUPPORT_TEST_EXECUTABLE");
}

TEST(child_process, locate_executable_gives_the_reason_when_nothing_runnable_is_there) {
  const TempDir dir;
  const fs::path plain = dir.path() / "plain";
  std::ofstream(plain) << "#!/bin/sh\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  const std::pair<fs::path, std::string> cases[] = {
      {dir.path() / "missing", (dir.path() / "missing").string() + ": No such file or directory"},
      {dir.path(), dir.path().string() + " is not an executable file"},
      {plain, plain.string() + " is not an executable file"},
  };
  ::unsetenv("SUPPORT_TEST_EXECUTABLE");
  for (const auto& [path, reason] : cases) {
    const auto locate = [&at = path] { locate_executable(at, "SUPPORT_TEST_EXECUTABLE"); };
    EXPECT_THAT(locate, ThrowsMessage<std::runtime_error>(StrEq(reason))) << path;
  }
}

}  // namespace
}  // namespace testsupport
