// A process that holds the sentinel's lock and never lets go: every kivo command waits a bounded
// time, says so, and leaves the sentinel as it was, so that the next stop announces once the
// lock is free.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "common/unique_fd.h"
#include "robustness.h"

namespace testsupport::robustness {
namespace {

using ::testing::HasSubstr;

constexpr const char* kLockFile = ".last-seen-version.lock";

// An exclusive flock on `path`, as a stuck process would hold it, until the descriptor closes.
common::UniqueFd hold_lock(const fs::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot lock " + path.string());
  }
  return fd;
}

TEST(stuck_lock, the_stop_gives_up_says_so_and_the_next_one_announces) {
  KivoHome box;
  box.lay_out_upgrade();
  const auto before = read_file(box.sentinel());
  std::optional<common::UniqueFd> lock = hold_lock(box.path() / kLockFile);
  const auto stuck = hook_idle(box.path(), session_payload(kSession)).run();
  EXPECT_EQ(stuck.status.code, 0) << stuck.status.describe();
  EXPECT_EQ(stuck.out, "");
  EXPECT_THAT(stuck.err, HasSubstr("kivo: lock " + (box.path() / kLockFile).string() +
                                   " is held by another process"));
  EXPECT_THAT(stuck.err, HasSubstr("the update stays unannounced until the next stop"));
  EXPECT_EQ(read_file(box.sentinel()), before);
  EXPECT_EQ(count_version_change_rows(box.spool(kPerchId)), 0);

  lock.reset();
  const auto next = hook_idle(box.path(), session_payload(kSession)).run();
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(count_version_change_rows(box.spool(kPerchId)), 1);
  EXPECT_EQ(sentinel_version(box.sentinel()), kNewVersion);
}

TEST(stuck_lock, version_remind_gives_up_with_exit_one) {
  KivoHome box;
  box.lay_out_upgrade();
  const auto before = read_file(box.sentinel());
  const auto lock = hold_lock(box.path() / kLockFile);
  testsupport::Command remind(kivo_under_test());
  remind.arg("version-remind")
      .arg("1.0.0")
      .env("ZOR_HOME", box.path().string())
      .env("HOME", box.path().string());
  const auto result = remind.run();
  EXPECT_EQ(result.status.code, 1) << result.status.describe() << "\n" << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, HasSubstr("kivo: version-remind: lock "));
  EXPECT_EQ(read_file(box.sentinel()), before);
}

}  // namespace
}  // namespace testsupport::robustness
