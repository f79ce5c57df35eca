#include "sys/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>

#include "common/unique_fd.h"
#include "support/kivo_home.h"
#include "sys/diagnostic.h"
#include "sys/platform.h"

namespace kivo {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

namespace fs = std::filesystem;

// Sends this test's diagnostics to `home` and stops when it ends: the target is process-wide.
struct LogTo {
  explicit LogTo(const fs::path& home, std::string_view command = "test") {
    set_log_target(home, command);
  }
  ~LogTo() { set_log_target(std::nullopt, ""); }
};

std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(testsupport::read_file(file).value_or(""));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(log, a_diagnostic_becomes_one_stamped_line_and_none_means_no_file) {
  testsupport::TempDir home;
  StringDiagnostics err;
  {
    LogTo log(home.path(), "hook-idle");
    EXPECT_TRUE(fs::is_empty(home.path()));  // a target alone touches nothing
    diagnose(err, "first\nsecond\x1b[2J");   // a line end and an escape sequence stay in the line
    diagnose(err, "third");
  }
  diagnose(err, "after the target is gone");
  EXPECT_EQ(err.str(),
            "kivo: first\\nsecond\\x1b[2J\nkivo: third\nkivo: after the target is gone\n");

  const auto got = lines(home.path() / "kivo.log");
  ASSERT_THAT(got,
              ElementsAre(EndsWith(" kivo: first\\nsecond\\x1b[2J"), EndsWith(" kivo: third")));
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z hook-idle kivo: )");
  EXPECT_TRUE(std::regex_search(got[0], stamp, std::regex_constants::match_continuous)) << got[0];
  EXPECT_EQ(read_log_tail(home.path(), 1), std::vector<std::string>{got[1]});
}

// A home found at the first line is asked for once, when that line comes, and not at all by a
// run without one.
TEST(log, a_home_found_at_the_first_line_is_asked_for_once_and_only_then) {
  testsupport::TempDir home;
  StringDiagnostics err;
  int asked = 0;
  const auto find_home = [&]() -> std::optional<fs::path> {
    ++asked;
    return home.path();
  };
  set_log_target_at_first_line(find_home, "hook-idle");
  EXPECT_EQ(asked, 0);
  set_log_target_at_first_line(find_home, "hook-idle");
  diagnose(err, "first");
  diagnose(err, "second");
  set_log_target(std::nullopt, "");
  EXPECT_EQ(asked, 1);
  EXPECT_THAT(lines(home.path() / "kivo.log"),
              ElementsAre(EndsWith(" hook-idle kivo: first"), EndsWith(" hook-idle kivo: second")));

  // No home to be found: no log, and the question is not asked again.
  set_log_target_at_first_line(
      [&]() -> std::optional<fs::path> {
        ++asked;
        return std::nullopt;
      },
      "hook-idle");
  diagnose(err, "third");
  diagnose(err, "fourth");
  set_log_target(std::nullopt, "");
  EXPECT_EQ(asked, 2);
  EXPECT_THAT(lines(home.path() / "kivo.log"), SizeIs(2));
}

// "kivo: <i> xxx...": built by appends, which g++ 12's -Wrestrict does not misread.
std::string numbered(int i) {
  std::string line = "kivo: ";
  line.append(std::to_string(i)).append(" ").append(1000, 'x');
  return line;
}

TEST(log, the_log_rotates_at_its_cap_keeping_one_older_generation) {
  testsupport::TempDir home;
  LogTo log(home.path());
  StringDiagnostics err;
  constexpr int kLines = 700;  // about 2.7 times the cap
  for (int i = 0; i < kLines; ++i) diagnose(err, numbered(i).substr(6));

  const fs::path current = home.path() / "kivo.log", older = home.path() / "kivo.log.1";
  EXPECT_LE(fs::file_size(current), kLogMaxBytes);
  EXPECT_LE(fs::file_size(older), kLogMaxBytes);
  EXPECT_GT(fs::file_size(older), kLogMaxBytes - 1100);  // filled before it was rotated
  // Whole lines, in order, ending with the newest; the oldest generation is gone.
  auto all = lines(older);
  for (auto& line : lines(current)) all.push_back(line);
  ASSERT_THAT(all, Not(IsEmpty()));
  const int first = std::stoi(all.front().substr(all.front().find("kivo: ") + 6));
  EXPECT_GT(first, 0);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_TRUE(all[i].ends_with(numbered(first + static_cast<int>(i)))) << i;
  }
  EXPECT_EQ(first + static_cast<int>(all.size()), kLines);
  const auto tail = read_log_tail(home.path(), 3);
  ASSERT_THAT(tail, SizeIs(3u));
  EXPECT_EQ(tail.back(), all.back());
}

TEST(log, a_log_that_cannot_be_written_is_skipped_without_a_word) {
  testsupport::TempDir root;
  testsupport::write_file(root.path() / "file", "x");
  for (const fs::path& home : {root.path() / "missing", root.path() / "file"}) {
    LogTo log(home);
    StringDiagnostics err;
    diagnose(err, "still told");
    EXPECT_EQ(err.str(), "kivo: still told\n");
  }
  EXPECT_FALSE(fs::exists(root.path() / "missing"));
  EXPECT_EQ(testsupport::read_file(root.path() / "file"), "x");
  EXPECT_THAT(read_log_tail(root.path() / "missing", 5), IsEmpty());
}

// A stuck process holds the log's lock: the run waits for it once, and its later lines skip the
// log even once the lock is free; the next run tries again.
TEST(log, a_held_lock_is_waited_for_once_per_run) {
  testsupport::TempDir home;
  common::UniqueFd held(platform::open_file(home.path() / kLogLockFile, O_RDWR | O_CREAT, 0600));
  ASSERT_EQ(platform::try_lock_exclusive(held.get()), 0);
  StringDiagnostics err;
  {
    LogTo log(home.path());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i) diagnose(err, "waiting " + std::to_string(i));
    // One wait is half a second; six would be three.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    held.reset();
    diagnose(err, "the lock is free, the run has given up on the log");
  }
  EXPECT_FALSE(fs::exists(home.path() / kLogFile));
  LogTo next(home.path());
  diagnose(err, "the next run");
  EXPECT_EQ(lines(home.path() / kLogFile).size(), 1u);
}

// kivo.log.1 a directory: the rotation fails, and the cap holds by dropping the lines instead.
TEST(log, the_cap_holds_when_the_log_cannot_rotate) {
  testsupport::TempDir home;
  fs::create_directory(home.path() / kOlderLogFile);
  LogTo log(home.path());
  StringDiagnostics err;
  for (int i = 0; i < 400; ++i) diagnose(err, numbered(i).substr(6));
  EXPECT_LE(fs::file_size(home.path() / kLogFile), kLogMaxBytes);
  EXPECT_GT(fs::file_size(home.path() / kLogFile), kLogMaxBytes - 1100);
  EXPECT_TRUE(fs::is_directory(home.path() / kOlderLogFile));
}

}  // namespace
}  // namespace kivo
