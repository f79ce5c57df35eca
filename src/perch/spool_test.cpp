#include "perch/spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kivo
