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

#include "sandbox.h"

namespace robustness {
namespace {

enum class Stderr { pipe_without_reader, full_device };

// Runs kivo with `args` and stdin from `stdin_file`, its stderr broken as `how`; the child's exit
// status as waitpid reports it.
int run_with_broken_stderr(const Sandbox& box, const std::vector<std::string>& args,
                           const fs::path& stdin_file, Stderr how) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  ::close(pipe_fds[0]);  // nobody will ever read
  const std::string home = box.home().string();
  std::vector<std::string> env = {"ZOR_HOME=" + home, "HOME=" + home, "CLAUDE_PLUGIN_ROOT=" + home,
                                  "ZOR_OVERRIDE_PKG_VERSION=" + std::string(kNewVersion),
                                  "PATH=/usr/bin:/bin"};
  std::vector<std::string> argv_text = {kivo().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out_file = (box.home() / "stdout").string();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    const int in = ::open(stdin_file.c_str(), O_RDONLY);
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err =
        how == Stderr::pipe_without_reader ? pipe_fds[1] : ::open("/dev/full", O_WRONLY);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0) {
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  return status;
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

class BrokenStderr : public ::testing::TestWithParam<BrokenStderrCase> {};

TEST_P(BrokenStderr, KeepsTheExitStatusAndTheOutcome) {
  const BrokenStderrCase& c = GetParam();
  Sandbox box;
  lay_out_upgrade(box);
  fs::remove(box.home() / "CHANGELOG.md");
  write_file(box.home() / "payload.json", session_payload(kSession));
  const auto before = read_file(box.sentinel());

  const int status = run_with_broken_stderr(box, c.args, box.home() / "payload.json", c.how);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
  EXPECT_EQ(read_file(box.home() / "stdout"), "");
  if (c.announces) {
    EXPECT_EQ(count_version_change_rows(box.spool(kPerchId)), 1);
    EXPECT_EQ(sentinel_version(box.sentinel()), kNewVersion);
  } else {
    EXPECT_EQ(read_file(box.sentinel()), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BrokenStderr, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace robustness
