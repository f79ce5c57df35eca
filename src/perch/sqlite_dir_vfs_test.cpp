#include "perch/sqlite_dir_vfs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/sqlite_handles.h"
#include "common/unique_fd.h"
#include "perch/spool.h"
#include "support/kivo_home.h"
#include "support/known_failure.h"
#include "sys/platform.h"

namespace kivo {
namespace {

using ::testing::SizeIs;

namespace fs = std::filesystem;

// A directory whose path is `length` bytes or a little more, far beyond SQLite's 512. Made
// through the platform layer: libstdc++ makes none past MAX_PATH on Windows.
fs::path long_dir(const fs::path& base, std::size_t length) {
  fs::create_directories(base);
  fs::path dir = base;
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

void exec(sqlite3* db, const char* sql) {
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(db);
}

// The journal SQLite derives from the database's name lies beside the database, in the very
// directory of the descriptor, not wherever a resolved or shortened name would point.
TEST(sqlite_dir_vfs, a_database_in_a_long_path_journals_beside_itself) {
  testsupport::TempDir base;
  const fs::path dir = long_dir(base.path(), 3000);
  common::UniqueFd dir_fd(kivo::platform::open_directory_for_lookup(dir.c_str()));
  ASSERT_TRUE(dir_fd.valid());
  const auto named = kivo::platform::name_through_descriptor(dir_fd.get(), "spool.db");
  if (!named)
    GTEST_SKIP() << "no descriptor names on this system (" << kivo::platform::kName << ")";

  sqlite3* raw = nullptr;
  const std::string name = *named;
  ASSERT_EQ(
      sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, dir_vfs()),
      SQLITE_OK);
  common::SqliteDb db(raw);
  EXPECT_STREQ(sqlite3_db_filename(db.get(), "main"), name.c_str());
  exec(db.get(), "CREATE TABLE t (x)");
  exec(db.get(), "BEGIN IMMEDIATE");
  exec(db.get(), "INSERT INTO t VALUES (1)");
  EXPECT_TRUE(fs::exists(dir / "spool.db-journal"));
  exec(db.get(), "COMMIT");
  EXPECT_FALSE(fs::exists(dir / "spool.db-journal"));
  EXPECT_TRUE(fs::is_regular_file(dir / "spool.db"));
  // Nothing strayed into the other directories of the chain.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(base.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// Without descriptor names (macOS, a Linux without /proc) a spool is named by its path, which
// SQLite takes only up to 512 bytes: opening one past that fails, and the caller reports it.
// Windows names a long one in its \\?\ form, which SQLite takes up to the system's limit.
TEST(sqlite_dir_vfs, the_spool_opens_at_any_path_the_system_accepts) {
  const bool any_length = kivo::platform::has_descriptor_names() ||
                          kivo::platform::extended_path(fs::path(std::string(600, 'a')));
  testsupport::TempDir base;
  // Past MAX_PATH, past SQLite's 1,040 bytes of Windows' default VFS, and past 4,096.
  for (const std::size_t length : {600u, 2000u, 4000u}) {
    SCOPED_TRACE(length);
    testsupport::run_knowing(
        testsupport::known_failure_if(
            testsupport::under_wine() && length > 3500,
            "wine names a file by its Linux path, which here runs past Linux's 4096 bytes"),
        [&] {
          const fs::path dir = long_dir(base.path() / std::to_string(length), length);
          ASSERT_GE(dir.native().size(), length);
          if (!any_length) {
            EXPECT_THROW(Spool::open(dir / "spool.db"), std::runtime_error);
            return;
          }
          EXPECT_TRUE(Spool::open(dir / "spool.db").enqueue_once("k", "version-change", "body"));
          EXPECT_FALSE(Spool::open(dir / "spool.db").enqueue_once("k", "version-change", "again"));
          EXPECT_TRUE(fs::is_regular_file(reachable(dir / "spool.db")));
          // Moved to a short path, it is an ordinary database with the one row.
          const fs::path moved = base.path() / ("moved-" + std::to_string(length));
          fs::rename(reachable(dir), moved);
          EXPECT_THAT(testsupport::spool_rows(moved / "spool.db"), SizeIs(1u));
        });
  }
}

}  // namespace
}  // namespace kivo
