#include "sys/file_lock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "support/kivo_home.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;

// flock belongs to an open file description, so a second exclusive() in this very process
// contends with the first exactly as another process would.
TEST(file_lock, a_lock_held_past_the_wait_times_out_and_a_released_one_is_taken) {
  testsupport::TempDir dir;
  const auto path = dir.path() / ".lock";
  std::optional<FileLock> holder = FileLock::exclusive(path);
  try {
    FileLock::exclusive(path, 30ms);
    ADD_FAILURE() << "took a lock that another holder has";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ETIMEDOUT) << e.what();
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
  }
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
  try {
    FileLock::exclusive(dir.path() / "absent" / ".lock", 60s);
    ADD_FAILURE() << "locked a file in a missing directory";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT) << e.what();
  }
}

}  // namespace
}  // namespace kivo
