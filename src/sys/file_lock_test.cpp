#include "sys/file_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "support/expect_error.h"
#include "support/kivo_home.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::HasSubstr;

// flock belongs to an open file description, so a second exclusive() in this very process
// contends with the first exactly as another process would.
TEST(file_lock, a_lock_held_past_the_wait_times_out_and_a_released_one_is_taken) {
  testsupport::TempDir dir;
  const auto path = dir.path() / ".lock";
  std::optional<FileLock> holder = FileLock::exclusive(path);
  // Refused: another holder has it.
  EXPECT_SYSTEM_ERROR(FileLock::exclusive(path, 30ms), ETIMEDOUT, HasSubstr(path.string()));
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

}  // namespace
}  // namespace kivo
