#include "sys/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "support/kivo_home.h"
#ifndef _WIN32
#include "sys/platform_common.h"

extern char** environ;
#endif

// The interface as both layers must keep it; each build runs these against the layer it has
// (KIVO_PLATFORM), so the POSIX layer that macOS takes is held to them on Linux too.
namespace kivo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::int64_t ns(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// A read of a pipe nobody writes blocks until a signal interrupts it: after about `first`, and
// again after `then`, also while another thread that does not block SIGALRM is running (the
// POSIX layer's timer belongs to the process, which may hand its signal to that thread).
TEST(platform, an_alarm_interrupts_a_blocking_call_of_its_thread_and_repeats) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no signals: its layer has no Alarm, and its locks wait by polling";
#else
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const common::UniqueFd in(fds[0]), out(fds[1]);
  std::atomic<bool> done{false};
  std::thread bystander([&] {
    while (!done) std::this_thread::sleep_for(1ms);
  });
  {
    const auto start = Clock::now();
    const Alarm alarm(50ms, 20ms);
    char byte;
    for (int round = 0; round < 3; ++round) {
      errno = 0;
      EXPECT_EQ(::read(in.get(), &byte, 1), -1) << "round " << round;
      EXPECT_EQ(errno, EINTR) << "round " << round;
    }
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 50ms + 2 * 20ms - 5ms);
    EXPECT_LT(took, 2s) << "the alarm did not reach the blocked thread in time";
  }
  done = true;
  bystander.join();
  // Ended, it leaves nothing armed: a short wait passes undisturbed.
  EXPECT_EQ(::usleep(100'000), 0) << "a signal after the alarm ended";
#endif
}

// A second alarm of another thread waits for the first rather than disarming it.
TEST(platform, alarms_of_two_threads_each_interrupt_their_own_call) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no signals: its layer has no Alarm, and its locks wait by polling";
#else
  auto blocked_read = [] {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const common::UniqueFd in(fds[0]), out(fds[1]);
    const Alarm alarm(30ms, 10ms);
    char byte;
    errno = 0;
    return ::read(in.get(), &byte, 1) == -1 ? errno : 0;
  };
  int other = 0;
  std::thread second([&] { other = blocked_read(); });
  EXPECT_EQ(blocked_read(), EINTR);
  second.join();
  EXPECT_EQ(other, EINTR);
#endif
}

TEST(platform, file_times_read_to_the_nanosecond) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "f";
  testsupport::write_file(file, "x");
  const timespec when{1'700'000'001, 987'654'321};
  testsupport::set_mtime(file, when);
  FileStat st{};
  ASSERT_EQ(status_of(file, st), 0);
#ifdef _WIN32
  // NTFS keeps ticks of 100 ns.
  EXPECT_EQ(ns(modified_time(st)), ns(when) / 100 * 100);
#else
  EXPECT_EQ(ns(modified_time(st)), ns(when));
#endif
  // The change time is the system's own: the time set just now, not what it set.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  EXPECT_LE(ns(changed_time(st)), ns(now));
  EXPECT_GT(ns(changed_time(st)), ns(now) - 60'000'000'000);
}

// What the perch index's freshness rests on: a change made after reading the floor is never
// stamped before it, however soon it follows.
TEST(platform, no_change_made_after_the_floor_is_stamped_before_it) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "f";
  for (int i = 0; i < 200; ++i) {
    const timespec floor = timestamp_floor();
    testsupport::write_file(file, std::to_string(i));
    FileStat st{};
    ASSERT_EQ(status_of(file, st), 0);
    ASSERT_GE(ns(modified_time(st)), ns(floor)) << "write " << i;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  EXPECT_LE(ns(timestamp_floor()), ns(now));
}

TEST(platform, a_lookup_descriptor_finds_names_in_its_directory_and_only_opens_directories) {
  testsupport::TempDir dir;
  testsupport::write_file(dir.path() / "f", "bytes");
  const common::UniqueFd dir_fd(open_directory_for_lookup(dir.path()));
  ASSERT_TRUE(dir_fd.valid()) << std::strerror(errno);
  const common::UniqueFd file(open_file(dir_fd.get(), "f", O_RDONLY));
  EXPECT_TRUE(file.valid()) << std::strerror(errno);

  errno = 0;
  EXPECT_EQ(open_directory_for_lookup(dir.path() / "f"), -1);
  EXPECT_EQ(errno, ENOTDIR);

  // A descriptor name, where the layer has them, reaches the very file.
  const auto name = name_through_descriptor(dir_fd.get(), "f");
  if (std::string(kName) == "linux") {
    ASSERT_TRUE(name) << "Linux with /proc has descriptor names";
  }
  if (name) {
    EXPECT_LT(name->size(), 64u);
    FileStat by_name{}, by_path{};
    ASSERT_EQ(status_of(fs::path(*name), by_name), 0) << *name;
    ASSERT_EQ(status_of(dir.path() / "f", by_path), 0);
    EXPECT_EQ(by_name.st_ino, by_path.st_ino);
  }
}

TEST(platform, the_executable_path_names_the_running_binary) {
#ifdef _WIN32
  // The system names the running module: argv[0] plays no part.
  const fs::path self = executable_path("");
  EXPECT_EQ(self.filename(), "kivo_tests.exe");
  EXPECT_TRUE(self.is_absolute()) << self;
  EXPECT_TRUE(fs::is_regular_file(self)) << self;
#else
  // /proc/self/exe only as the reference: the tests run on Linux.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_TRUE(fs::equivalent(executable_path(self.c_str()), self));

  // Without a usable path to start from, argv[0] is made absolute or found on PATH.
  testsupport::TempDir dir;
  const fs::path tool = dir.path() / "bin" / "kivo-probe";
  testsupport::write_file(tool, "#!/bin/sh\n");
  fs::permissions(tool, fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::string saved = path != nullptr ? path : "";
  ::setenv("PATH", ("/nonexistent:" + (dir.path() / "bin").string()).c_str(), 1);
  EXPECT_EQ(executable_from_argv0("kivo-probe"), tool);
  EXPECT_EQ(executable_from_argv0("kivo-missing"), fs::path());
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(executable_from_argv0("bin/kivo-probe"), fs::current_path() / "bin/kivo-probe");
  EXPECT_EQ(executable_from_argv0(tool.c_str()), tool);
  EXPECT_EQ(executable_from_argv0(""), fs::path());
#endif
}

// Many names in one pass give what a lookup of each gives: unset, empty and set alike, a name
// that another one begins with or that begins another one, an entry without `=`, and of a name
// that the environment holds twice the first entry, as getenv takes it.
TEST(platform, variables_looked_up_together_are_what_each_lookup_gives) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows' layer looks each name up in turn, with environment_variable";
#else
  std::string entries[] = {"PATH=/bin",        "KIVO_TEST_A=a",    "KIVO_TEST_AB=a=b",
                           "KIVO_TEST_EMPTY=", "KIVO_TEST_BARE",   "KIVO_TEST_A=second",
                           "KIVO_TEST_B=b",    "KIVO_TEST_ABC=abc"};
  std::vector<char*> fake;
  for (std::string& entry : entries) fake.push_back(entry.data());
  fake.push_back(nullptr);
  const char* const names[] = {
      "KIVO_TEST_AB",   "KIVO_TEST_A",     "KIVO_TEST",   "KIVO_TEST_EMPTY",
      "KIVO_TEST_BARE", "KIVO_TEST_UNSET", "KIVO_TEST_B", "PATH"};
  std::optional<std::string> together[std::size(names)];
  std::optional<std::string> each[std::size(names)];
  char** const saved = environ;
  environ = fake.data();
  environment_variables(names, together);
  for (std::size_t i = 0; i < std::size(names); ++i) each[i] = environment_variable(names[i]);
  environ = saved;
  const std::optional<std::string> expected[] = {"a=b",        "a",          std::nullopt, "",
                                                 std::nullopt, std::nullopt, "b",          "/bin"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(together[i], expected[i]) << names[i];
    EXPECT_EQ(together[i], each[i]) << names[i];
  }
#endif
}

TEST(platform, a_durable_sync_reports_what_the_system_refuses) {
  testsupport::TempDir dir;
  const common::UniqueFd file(open_file(dir.path() / "f", O_WRONLY | O_CREAT, 0600));
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(::write(file.get(), "x", 1), 1);
  EXPECT_EQ(sync_durably(file.get()), 0) << std::strerror(errno);
  const common::UniqueFd dir_fd(open_directory(dir.path()));
  EXPECT_EQ(sync_durably(dir_fd.get()), 0) << std::strerror(errno);
  errno = 0;
  EXPECT_EQ(sync_durably(-1), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace kivo::platform

namespace kivo::platform {
namespace {

// Two draws of 128 bits never agree, and a draw longer than getentropy's 256 bytes is filled.
TEST(platform, random_bytes_fill_the_whole_buffer_with_fresh_bytes_each_time) {
  unsigned char a[16] = {}, b[16] = {};
  random_bytes(a, sizeof a);
  random_bytes(b, sizeof b);
  EXPECT_NE(std::string(a, a + 16), std::string(b, b + 16));
  std::string big(1000, '\0');
  random_bytes(big.data(), big.size());
  EXPECT_NE(big.substr(900), std::string(100, '\0'));
}

}  // namespace
}  // namespace kivo::platform
