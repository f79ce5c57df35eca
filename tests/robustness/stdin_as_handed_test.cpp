// Standard input as hosts and users hand it over: a non-blocking pipe written a moment later, a
// pipe the host keeps open after the payload, a payload that trickles in, a terminal. The hook
// reads what it needs, never hangs, and never leaves a writer with EPIPE.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "common/unique_fd.h"
#include "raw_child.h"
#include "robustness.h"

namespace testsupport::robustness {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "writing the payload");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct StdinCase {
  std::string name;
  bool non_blocking;              // the child's end of the pipe
  std::function<void(int)> feed;  // writes into the pipe; a failed write throws
  bool close_before_exit;         // false: the pipe stays open until kivo has exited
};

void PrintTo(const StdinCase& c, std::ostream* os) { *os << c.name; }

const StdinCase kCases[] = {
    {"non_blocking_pipe_written_late", true,
     [](int fd) {
       std::this_thread::sleep_for(300ms);
       write_all(fd, session_payload(kSession));
     },
     true},
    {"pipe_left_open_after_the_payload", false,
     [](int fd) { write_all(fd, session_payload(kSession)); }, false},
    {"non_blocking_pipe_left_open", true, [](int fd) { write_all(fd, session_payload(kSession)); },
     false},
    // Each piece arrives within the grace of the one before: all of it is read, none bounces.
    {"payload_trickling_in_with_white_space_after_it", true,
     [](int fd) {
       const std::string payload = session_payload(kSession);
       for (std::size_t i = 0; i < payload.size(); i += 7) {
         write_all(fd, std::string_view(payload).substr(i, 7));
         std::this_thread::sleep_for(20ms);
       }
       for (int i = 0; i < 5; ++i) {
         std::this_thread::sleep_for(50ms);
         write_all(fd, "\n");
       }
     },
     true},
};

class stdin_as_handed : public ::testing::TestWithParam<StdinCase> {};

TEST_P(stdin_as_handed, announces_once_and_ends) {
  std::signal(SIGPIPE, SIG_IGN);  // a write into a pipe kivo closed must show as EPIPE
  const StdinCase& c = GetParam();
  KivoHome box;
  box.lay_out_upgrade();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  common::UniqueFd read_end(fds[0]), write_end(fds[1]);
  if (c.non_blocking) {
    ASSERT_EQ(::fcntl(read_end.get(), F_SETFL, O_NONBLOCK), 0);
  }
  const common::UniqueFd out(
      ::open((box.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const common::UniqueFd err(
      ::open((box.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const pid_t pid = start_kivo(box, {"hook-idle"}, read_end.get(), out.get(), err.get());
  read_end.reset();

  EXPECT_NO_THROW(c.feed(write_end.get()));
  if (c.close_before_exit) write_end.reset();
  const int status = wait_for(pid);  // with the pipe still open where the case says so

  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(box.path() / "stdout"), "");
  EXPECT_EQ(read_file(box.path() / "stderr"), "");
  EXPECT_EQ(count_version_change_rows(box.spool(kPerchId)), 1);
  EXPECT_EQ(sentinel_version(box.sentinel()), kNewVersion);
}

INSTANTIATE_TEST_SUITE_P(Table, stdin_as_handed, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return test.param.name; });

// Input that never ends: kivo bounds the whole read (2 GiB, 15 s), says so in one line and goes
// on with a whole object read first, or without one. Each row runs under a watchdog, so a read
// that never stops fails the row instead of hanging the suite.
struct EndlessCase {
  std::string name;
  // The child's standard input; a writer, when set, fills the pipe until kivo has gone.
  std::string device;   // set: this file is the input
  std::string payload;  // else written once, and then `repeated` for ever
  std::string repeated;
  bool announced;  // the payload's session was used
};

void PrintTo(const EndlessCase& c, std::ostream* os) { *os << c.name; }

// `text` repeated to about 64 KiB: one write as big as `yes` makes.
std::string chunk_of(std::string_view text) {
  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += text;
  return chunk;
}

const EndlessCase kEndless[] = {
    {"dev_zero", "/dev/zero", "", "", false},
    {"yes_repeating_a_payload", "", "", chunk_of(session_payload(kSession) + "\n"), false},
    {"a_payload_and_white_space_for_ever", "", session_payload(kSession), chunk_of(" "), true},
};

class stdin_as_handed_endless : public ::testing::TestWithParam<EndlessCase> {};

TEST_P(stdin_as_handed_endless, is_read_within_its_bounds_and_the_hook_goes_on) {
  std::signal(SIGPIPE, SIG_IGN);
  const EndlessCase& c = GetParam();
  KivoHome box;
  box.lay_out_upgrade();
  common::UniqueFd read_end, write_end;
  if (!c.device.empty()) {
    read_end = common::UniqueFd(::open(c.device.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(read_end.valid()) << c.device;
  } else {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = common::UniqueFd(fds[0]);
    write_end = common::UniqueFd(fds[1]);
  }
  const common::UniqueFd out(
      ::open((box.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const common::UniqueFd err(
      ::open((box.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = start_kivo(box, {"hook-idle"}, read_end.get(), out.get(), err.get());
  read_end.reset();
  // Writes until kivo closes its end (EPIPE), as `yes` does.
  std::thread writer([&] {
    if (!write_end.valid()) return;
    try {
      write_all(write_end.get(), c.payload);
      while (true) write_all(write_end.get(), c.repeated);
    } catch (const std::system_error&) {
    }
  });
  // The watchdog: well past the bounds, the child is killed and the row fails.
  int status = 0;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() - started < 60s) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    ASSERT_GE(got, 0);
    ended = got == pid;
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  const auto took = std::chrono::steady_clock::now() - started;
  if (!ended) {
    ::kill(pid, SIGKILL);
    wait_for(pid);
  }
  writer.join();
  ASSERT_TRUE(ended) << "kivo still reading after 60 s";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(took, 30s);
  EXPECT_EQ(read_file(box.path() / "stdout"), "");
  const std::string said = read_file(box.path() / "stderr").value_or("");
  EXPECT_THAT(said, ::testing::StartsWith("kivo: hook payload still coming after "));
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_EQ(count_version_change_rows(box.spool(kPerchId)), c.announced ? 1 : 0) << said;
}

INSTANTIATE_TEST_SUITE_P(Table, stdin_as_handed_endless, ::testing::ValuesIn(kEndless),
                         [](const auto& test) { return test.param.name; });

// Run by hand at a terminal, the hook does not wait for a payload nobody will type: it says what
// it reads and goes on as with an empty payload.
TEST(stdin_as_handed, a_terminal_is_no_host) {
  KivoHome box;
  box.lay_out_upgrade();
  const auto pty = testsupport::open_pseudo_terminal();
  const common::UniqueFd out(
      ::open((box.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const common::UniqueFd err(
      ::open((box.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const auto before = read_file(box.sentinel());

  const int status =
      wait_for(start_kivo(box, {"hook-idle"}, pty.terminal.get(), out.get(), err.get()));
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(box.path() / "stdout"), "");
  EXPECT_THAT(read_file(box.path() / "stderr").value_or(""),
              HasSubstr("kivo: hook-idle reads the host's JSON payload"));
}

}  // namespace
}  // namespace testsupport::robustness
