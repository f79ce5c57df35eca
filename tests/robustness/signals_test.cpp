// What is around kivo never kills it: a stderr pipe that nobody reads, a stderr on a full device,
// a file-size limit. Each is at most a failed write; the exit status and the outcome stay as
// they would be with a stderr that works.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/unique_fd.h"
#include "raw_child.h"
#include "robustness.h"

namespace testsupport::robustness {
namespace {

enum class Stderr { pipe_without_reader, full_device };

// Runs kivo with `args` and stdin from `stdin_file`, its stderr broken as `how`; the child's exit
// status as waitpid reports it.
int run_with_broken_stderr(const KivoHome& box, const std::vector<std::string>& args,
                           const fs::path& stdin_file, Stderr how) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  ::close(pipe_fds[0]);  // nobody will ever read
  const common::UniqueFd err(
      how == Stderr::pipe_without_reader ? pipe_fds[1] : ::open("/dev/full", O_WRONLY | O_CLOEXEC));
  if (how != Stderr::pipe_without_reader) ::close(pipe_fds[1]);
  const common::UniqueFd in(::open(stdin_file.c_str(), O_RDONLY | O_CLOEXEC));
  const common::UniqueFd out(
      ::open((box.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!in.valid() || !out.valid() || !err.valid()) {
    throw std::system_error(errno, std::generic_category(), "cannot open the child's streams");
  }
  return wait_for(start_kivo(box, args, in.get(), out.get(), err.get()));
}

struct BrokenStderrCase {
  std::string name;
  Stderr how;
  std::vector<std::string> args;
  int exit_code;
  bool announces;  // hook-idle: the upgrade lands despite the failed diagnostic
};

void PrintTo(const BrokenStderrCase& c, std::ostream* os) { *os << c.name; }

const BrokenStderrCase kCases[] = {
    // No changelog: the hook says so on stderr before it announces.
    {"hook_stderr_pipe_without_reader", Stderr::pipe_without_reader, {"hook-idle"}, 0, true},
    {"hook_stderr_full", Stderr::full_device, {"hook-idle"}, 0, true},
    {"remind_refusal_stderr_pipe_without_reader",
     Stderr::pipe_without_reader,
     {"version-remind", "not-a-version"},
     1,
     false},
    {"remind_usage_stderr_pipe_without_reader",
     Stderr::pipe_without_reader,
     {"version-remind"},
     2,
     false},
    {"remind_refusal_stderr_full", Stderr::full_device, {"version-remind", "x.y"}, 1, false},
};

class signals : public ::testing::TestWithParam<BrokenStderrCase> {};

TEST_P(signals, a_broken_stderr_keeps_the_exit_status_and_the_outcome) {
  const BrokenStderrCase& c = GetParam();
  KivoHome box;
  box.lay_out_upgrade();
  fs::remove(box.path() / "CHANGELOG.md");
  write_file(box.path() / "payload.json", session_payload(kSession));
  const auto before = read_file(box.sentinel());

  const int status = run_with_broken_stderr(box, c.args, box.path() / "payload.json", c.how);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
  EXPECT_EQ(read_file(box.path() / "stdout"), "");
  if (c.announces) {
    EXPECT_EQ(count_version_change_rows(box.spool(kPerchId)), 1);
    EXPECT_EQ(sentinel_version(box.sentinel()), kNewVersion);
  } else {
    EXPECT_EQ(read_file(box.sentinel()), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, signals, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace testsupport::robustness
