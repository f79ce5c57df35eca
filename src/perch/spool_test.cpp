#include "perch/spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/kivo_home.h"

namespace kivo {
namespace {

TEST(spool, creates_the_table_and_appends_each_key_once) {
  testsupport::TempDir perch;
  const auto path = perch.path() / "spool.db";
  EXPECT_TRUE(Spool::open(path).enqueue_once("k1'; DROP TABLE messages; --", "version-change",
                                             "first 'quoted' body; DROP TABLE messages"));
  EXPECT_TRUE(Spool::open(path).enqueue_once("k2", "other", "second"));
  // The same key again, as after a run killed between its commit and the sentinel's rewrite.
  EXPECT_FALSE(Spool::open(path).enqueue_once("k2", "other", "second again"));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"version-change", "first 'quoted' body; DROP TABLE messages"}, {"other", "second"}};
  EXPECT_EQ(testsupport::spool_rows(path), want);
}

TEST(spool, a_file_that_is_not_a_database_is_left_alone) {
  testsupport::TempDir perch;
  const auto path = perch.path() / "spool.db";
  const std::string garbage = "this is no database\n" + std::string(5000, '\x7f');
  testsupport::write_file(path, garbage);
  EXPECT_THAT([&] { Spool::open(path).enqueue_once("k", "version-change", "body"); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  ::testing::AllOf(::testing::StartsWith("spool " + path.string() + ": "),
                                   ::testing::EndsWith(": file is not a database"))));
  EXPECT_EQ(testsupport::read_file(path), garbage);
  EXPECT_FALSE(std::filesystem::exists(perch.path() / "spool.db-journal"));
}

// A file-size limit with SIGXFSZ at its default, as a shell's `ulimit -f` leaves it: the spool's
// first write past it must fail, not kill the hook. A stop whose perch index is current writes
// nothing else before it, so the spool must set that up itself. In a child, so that the limit
// and a death stay there; CTest runs each test in a process of its own, which starts with the
// default disposition.
TEST(spool, a_file_size_limit_fails_the_write_instead_of_killing_the_process) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has neither a file-size limit nor SIGXFSZ, nor fork";
#else
  testsupport::TempDir perch;
  const auto path = perch.path() / "spool.db";
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const rlimit small{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &small);
    try {
      Spool::open(path).enqueue_once("k", "version-change", std::string(8192, 'b'));
    } catch (const std::exception&) {
      ::_exit(0);
    }
    ::_exit(1);  // the write went through: the limit was not in force
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
}  // namespace kivo
