#include "sys/file_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "support/expect_error.h"
#include "support/kivo_home.h"
#include "sys/platform.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// flock belongs to an open file description, so a second exclusive() in this very process
// contends with the first exactly as another process would.
TEST(file_lock, a_lock_held_past_the_wait_times_out_and_a_released_one_is_taken) {
  // The C library's words; on Windows, whose C runtime has none for ETIMEDOUT, kivo's own.
  const std::string timed_out =
      std::string(platform::kName) == "win32" ? "Connection timed out" : std::strerror(ETIMEDOUT);
  testsupport::TempDir dir;
  const auto path = dir.path() / ".lock";
  std::optional<FileLock> holder = FileLock::exclusive(path);
  // Refused: another holder has it, and said in the system's words.
  EXPECT_SYSTEM_ERROR(FileLock::exclusive(path, 30ms), ETIMEDOUT,
                      AllOf(HasSubstr(path.string()), EndsWith("ms: " + timed_out)));
  holder.reset();
  EXPECT_NO_THROW(FileLock::exclusive(path, 0ms));
}

TEST(file_lock, a_holder_that_lets_go_within_the_wait_hands_the_lock_over) {
  testsupport::TempDir dir;
  const auto path = dir.path() / ".lock";
  std::optional<FileLock> holder = FileLock::exclusive(path);
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    holder.reset();
  });
  EXPECT_NO_THROW(FileLock::exclusive(path, 60s));
  release.join();
}

TEST(file_lock, a_lock_that_cannot_be_created_is_an_error_not_a_wait) {
  testsupport::TempDir dir;
  EXPECT_SYSTEM_ERROR(FileLock::exclusive(dir.path() / "absent" / ".lock", 60s), ENOENT, _);
}

// The lock file is made 0644 and opened read-only: another user (the owner of a home that a
// root run locked first) can still open it, and one made read-only still serves.
TEST(file_lock, a_lock_file_is_made_readable_and_a_read_only_one_still_locks) {
  testsupport::TempDir dir;
  const auto path = dir.path() / ".lock";
  const mode_t old_umask = ::umask(0);
  { const FileLock lock = FileLock::exclusive(path); }
  ::umask(old_umask);
  platform::FileStat st{};
  ASSERT_EQ(platform::status_of(path, st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  std::optional<FileLock> holder = FileLock::exclusive(path);
  EXPECT_THROW(FileLock::exclusive(path, 30ms), std::system_error);
}

}  // namespace
}  // namespace kivo
