// A data home at any length the system accepts, far past SQLite's own 512-byte limit on a
// database path: the upgrade is announced once, silently, like anywhere else, where the system
// names files through descriptors (Linux's /proc).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "robustness.h"
#include "sys/platform.h"

namespace testsupport::robustness {
namespace {

// `box`'s home, then directories of 200 bytes until the path is at least `length` long.
fs::path long_home(const KivoHome& box, std::size_t length) {
  fs::path dir = box.path();
  for (char c = 'a'; dir.native().size() < length; ++c) dir /= std::string(200, c);
  fs::create_directories(dir);
  return dir;
}

class long_path : public ::testing::TestWithParam<std::size_t> {};

TEST_P(long_path, a_long_home_announces_once_with_the_journal_beside_the_spool) {
  KivoHome box;
  const fs::path home = long_home(box, GetParam());
  const fs::path perch = home / "kivohold" / fs::path(kPerchId);
  write_file(perch / "ready", "");
  write_file(perch / "info.json", R"({"kivo_id":"test-kivo","session_id":"test-session"})");
  write_file(home / "CHANGELOG.md", kSixEntryChangelog);
  write_file(home / "last-seen-version.json", R"({"version":"1.10.9"})");

  // Without descriptor names the spool is named by its path, past SQLite's reach: each stop says
  // so and keeps the sentinel, so that a stop where the spool opens still announces.
  if (!kivo::platform::has_descriptor_names()) {
    const auto result = hook_idle(home, session_payload(kSession)).run();
    EXPECT_EQ(result.status.code, 0) << result.status.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err,
                ::testing::EndsWith("the update stays unannounced until the next stop\n"));
    EXPECT_EQ(sentinel_version(home / "last-seen-version.json"), kOldVersion);
    return;
  }
  for (int stop = 0; stop < 2; ++stop) {  // the second stop finds nothing more to announce
    const auto result = hook_idle(home, session_payload(kSession)).run();
    EXPECT_EQ(result.status.code, 0) << result.status.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");  // no "stays unannounced until the next stop", stop after stop
  }
  EXPECT_FALSE(fs::exists(perch / "spool.db-journal"));
  EXPECT_TRUE(fs::is_regular_file(perch / "spool.db"));

  // SQLite's probes take short paths only: bring the home within their reach.
  const fs::path moved = box.path() / "moved";
  fs::rename(home, moved);
  EXPECT_EQ(count_version_change_rows(moved / "kivohold" / fs::path(kPerchId) / "spool.db"), 1);
  EXPECT_EQ(sentinel_version(moved / "last-seen-version.json"), kNewVersion);
}

// Just past SQLite's limit, and as long as a home can be with every file kivo names in it
// (the sentinel's temporary is the longest) inside PATH_MAX.
INSTANTIATE_TEST_SUITE_P(Lengths, long_path, ::testing::Values(600u, 4000u),
                         [](const auto& test) { return std::to_string(test.param) + "_bytes"; });

}  // namespace
}  // namespace testsupport::robustness
