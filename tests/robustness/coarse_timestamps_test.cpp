// Rewrites of the sentinel within one second on a file system with one-second timestamps (ext4
// with 128-byte inodes), where a new file also tends to take the inode just freed: every
// version-remind rollback is still a new transition, announced once more.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <string>

#include "robustness.h"

namespace testsupport::robustness {
namespace {

// Runs kivo in a data home on a freshly made ext4 image and checks that going back to the old
// version is announced each time, even when the file's timestamps may not change. CoarseFileSystem
// does its work in the constructor and reports failure through skip_reason() instead of throwing,
// so the test must read that before it writes below the mount point. Each round then lowers the
// sentinel with version-remind, runs the stop hook and counts the rows in the spool.
constexpr const char* kMkfs = "/sbin/mkfs.ext4";
constexpr const char* kMount = "/bin/mount";

// A small ext4 image with 128-byte inodes, loop-mounted at `dir` until the end of this object.
class CoarseFileSystem {
 public:
  // Empty `skip_reason` when mounted.
  CoarseFileSystem(const fs::path& image, const fs::path& dir) : dir_(dir) {
#ifdef _WIN32
    static_cast<void>(image);
    skip_reason_ = "Windows has no loop mount of an ext4 image with one-second timestamps";
#else
    if (::geteuid() != 0) {
      skip_reason_ = "mounting a file system needs root";
      return;
    }
    for (const char* tool : {kMkfs, kMount}) {
      if (!fs::exists(tool)) {
        skip_reason_ = std::string(tool) + " is not installed";
        return;
      }
    }
    write_file(image, "");
    // mkfs.ext4 gets no size argument, so it takes the size of this file: 8 MiB.
    fs::resize_file(image, 8 * 1024 * 1024);
    fs::create_directories(dir);
    // -F lets mkfs work on a regular file instead of a block device. Inodes of 128 bytes have no
    // room for the extra nanosecond fields, hence whole-second timestamps.
    const auto mkfs = testsupport::Command(kMkfs)
                          .arg("-q")
                          .arg("-F")
                          .arg("-I")
                          .arg("128")
                          .arg(image.string())
                          .run();
    if (!mkfs.status.success()) {
      skip_reason_ = "mkfs.ext4 -I 128 failed: " + mkfs.err;
      return;
    }
    const auto mount = testsupport::Command(kMount)
                           .arg("-o")
                           .arg("loop")
                           .arg(image.string())
                           .arg(dir.string())
                           .run();
    if (!mount.status.success()) {
      skip_reason_ = "no loop mount here: " + mount.err;
      return;
    }
    // Set only once the mount has succeeded, so after an early return the destructor unmounts
    // nothing.
    mounted_ = true;
#endif
  }
  CoarseFileSystem(const CoarseFileSystem&) = delete;
  CoarseFileSystem& operator=(const CoarseFileSystem&) = delete;
  ~CoarseFileSystem() {
#ifndef _WIN32
    // MNT_DETACH takes the mount out of the tree at once, even if something still holds a file
    // open there.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
#endif
  }
  const std::string& skip_reason() const { return skip_reason_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string skip_reason_;
};

testsupport::Command version_remind(const fs::path& home, std::string version) {
  testsupport::Command cmd(kivo_under_test());
  cmd.arg("version-remind").arg(std::move(version)).env("ZOR_HOME", home.string());
  return cmd;
}

TEST(coarse_timestamps, every_rollback_within_one_second_is_announced_again) {
  KivoHome box;
  const fs::path home = box.path() / "mnt";
  // Declared after box, so it is destroyed first and the unmount comes before the cleanup of box.
  const CoarseFileSystem coarse(box.path() / "ext4.img", home);
  if (!coarse.skip_reason().empty()) GTEST_SKIP() << coarse.skip_reason();

  const fs::path perch = home / "kivohold" / fs::path(kPerchId);
  write_file(perch / "ready", "");
  write_file(perch / "info.json", R"({"kivo_id":"test-kivo","session_id":"test-session"})");
  write_file(home / "CHANGELOG.md", kSixEntryChangelog);
  constexpr int kRollbacks = 5;
  for (int round = 0; round < kRollbacks; ++round) {
    SCOPED_TRACE("rollback " + std::to_string(round));
    // No sentinel exists before round 0; later rounds find the new version left by the previous
    // stop.
    const auto remind = version_remind(home, std::string(kOldVersion)).run();
    ASSERT_EQ(remind.status.code, 0) << remind.err;
    const auto stop = hook_idle(home, session_payload(kSession)).run();
    EXPECT_EQ(stop.status.code, 0) << stop.status.describe();
    EXPECT_EQ(stop.out, "");
    EXPECT_EQ(stop.err, "");
    // Rows add up across rounds, 1 after round 0 and 5 after round 4; a rollback taken for one
    // already seen would leave the count short.
    EXPECT_EQ(count_version_change_rows(perch / "spool.db"), round + 1);
    EXPECT_EQ(sentinel_version(home / "last-seen-version.json"), kNewVersion);
  }
}

}  // namespace
}  // namespace testsupport::robustness
