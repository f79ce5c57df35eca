// A data home at any length the system accepts, far past SQLite's own 512-byte limit on a
// database path: the upgrade is announced once, silently, like anywhere else, where the system
// names files through descriptors (Linux's /proc).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "robustness.h"
#include "support/known_failure.h"
#include "sys/platform.h"

namespace testsupport::robustness {
namespace {

// `box`'s home, then directories of 200 bytes until the path is at least `length` long. Made
// through the platform layer: libstdc++ makes none past MAX_PATH on Windows.
fs::path long_home(const KivoHome& box, std::size_t length) {
  fs::path dir = box.path();
  for (char c = 'a'; dir.native().size() < length; ++c) {
    dir /= std::string(200, c);
    if (kivo::platform::make_directory(dir, 0755) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot make " + dir.string());
    }
  }
  return dir;
}

// `path` as libstdc++ must be given it to reach past MAX_PATH on Windows.
fs::path reachable(const fs::path& path) {
  return kivo::platform::extended_path(path).value_or(path);
}

// A file at a long path, its directory already made.
void put_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(reachable(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// The Stop hook for `home`, run inside it as usual; on Windows beside it, since a process's
// working directory holds at most MAX_PATH there.
Command long_hook_idle(const KivoHome& box, const fs::path& home) {
  Command cmd = hook_idle(home, session_payload(kSession));
  if (kWindows) cmd.cwd(box.path());
  return cmd;
}

class long_path : public ::testing::TestWithParam<std::size_t> {};

TEST_P(long_path, a_long_home_announces_once_with_the_journal_beside_the_spool) {
  testsupport::run_knowing(
      testsupport::known_failure_if(
          testsupport::under_wine(),
          "wine's GetFinalPathNameByHandleW names no open directory past MAX_PATH (it fails with "
          "ERROR_MORE_DATA), and wine names a file by its Linux path, past 4096 bytes here"),
      [&] {
        KivoHome box;
        const fs::path home = long_home(box, GetParam());
        const fs::path perch = home / "kivohold" / fs::path(kPerchId);
        for (const fs::path& dir : {perch.parent_path(), perch}) {
          ASSERT_EQ(kivo::platform::make_directory(dir, 0755), 0) << dir.string();
        }
        put_file(perch / "ready", "");
        put_file(perch / "info.json", R"({"kivo_id":"test-kivo","session_id":"test-session"})");
        put_file(home / "CHANGELOG.md", kSixEntryChangelog);
        put_file(home / "last-seen-version.json", R"({"version":"1.10.9"})");

        // Without descriptor names (macOS, a Linux without /proc) the spool is named by its path,
        // past SQLite's reach: each stop says so and keeps the sentinel, so that a stop where the
        // spool opens still announces. Windows names a long one in its \\?\ form, which SQLite
        // takes up to the system's limit.
        if (!kivo::platform::has_descriptor_names() && !kivo::platform::extended_path(home)) {
          const auto result = long_hook_idle(box, home).run();
          EXPECT_EQ(result.status.code, 0) << result.status.describe();
          EXPECT_EQ(result.out, "");
          EXPECT_THAT(result.err,
                      ::testing::EndsWith("the update stays unannounced until the next stop\n"));
          EXPECT_EQ(sentinel_version(home / "last-seen-version.json"), kOldVersion);
          return;
        }
        for (int stop = 0; stop < 2; ++stop) {  // the second stop finds nothing more to announce
          const auto result = long_hook_idle(box, home).run();
          EXPECT_EQ(result.status.code, 0) << result.status.describe();
          EXPECT_EQ(result.out, "");
          EXPECT_EQ(result.err, "");  // no "stays unannounced until the next stop", stop after stop
        }
        EXPECT_FALSE(fs::exists(reachable(perch / "spool.db-journal")));
        EXPECT_TRUE(fs::is_regular_file(reachable(perch / "spool.db")));

        // SQLite's probes take short paths only: bring the home within their reach.
        const fs::path moved = box.path() / "moved";
        fs::rename(reachable(home), moved);
        EXPECT_EQ(count_version_change_rows(moved / "kivohold" / fs::path(kPerchId) / "spool.db"),
                  1);
        EXPECT_EQ(sentinel_version(moved / "last-seen-version.json"), kNewVersion);
      });
}

// Just past SQLite's limit, and as long as a home can be with every file kivo names in it
// (the sentinel's temporary is the longest) inside PATH_MAX.
INSTANTIATE_TEST_SUITE_P(Lengths, long_path, ::testing::Values(600u, 4000u),
                         [](const auto& test) { return std::to_string(test.param) + "_bytes"; });

}  // namespace
}  // namespace testsupport::robustness
