#include "perch/sqlite_dir_vfs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include "common/sqlite_handles.h"
#include "common/unique_fd.h"
#include "perch/spool.h"
#include "support/kivo_home.h"
#include "support/known_failure.h"
#include "sys/platform.h"

namespace kivo {
namespace {

// The faults still open on Windows are marked where they show (support/known_failure.h).
constexpr bool kWindows = std::string_view(KIVO_PLATFORM_LAYER) == "win32";

using ::testing::SizeIs;

namespace fs = std::filesystem;

// A directory whose path is `length` bytes or a little more, far beyond SQLite's 512.
fs::path long_dir(const fs::path& base, std::size_t length) {
  fs::path dir = base;
  for (char c = 'a'; dir.native().size() < length; ++c) dir /= std::string(200, c);
  fs::create_directories(dir);
  return dir;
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
TEST(sqlite_dir_vfs, the_spool_opens_at_any_path_the_system_accepts) {
  testsupport::run_knowing(
      testsupport::known_failure_if(
          kWindows,
          "libstdc++ cannot make directories past MAX_PATH on Windows, nor the test its long path"),
      [&] {
        testsupport::TempDir base;
        for (const std::size_t length : {600u, 4000u}) {
          const fs::path dir = long_dir(base.path() / std::to_string(length), length);
          ASSERT_GE(dir.native().size(), length);
          if (!kivo::platform::has_descriptor_names()) {
            EXPECT_THROW(Spool::open(dir / "spool.db"), std::runtime_error);
            continue;
          }
          EXPECT_TRUE(Spool::open(dir / "spool.db").enqueue_once("k", "version-change", "body"));
          EXPECT_FALSE(Spool::open(dir / "spool.db").enqueue_once("k", "version-change", "again"));
          EXPECT_TRUE(fs::is_regular_file(dir / "spool.db"));
          // Moved to a short path, it is an ordinary database with the one row.
          const fs::path moved = base.path() / ("moved-" + std::to_string(length));
          fs::rename(dir, moved);
          EXPECT_THAT(testsupport::spool_rows(moved / "spool.db"), SizeIs(1u));
        }
      });
}

}  // namespace
}  // namespace kivo
