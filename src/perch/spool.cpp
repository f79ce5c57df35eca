#include "perch/spool.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "common/throw_errno.h"
#include "perch/sqlite_dir_vfs.h"
#include "sys/file_io.h"
#include "sys/platform.h"

namespace kivo {
namespace {

using Statement = common::SqliteStatement;

void bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// SpoolBusy when another connection holds the lock that `what` needed.
[[noreturn]] void throw_spool_error(sqlite3* db, const std::filesystem::path& path,
                                    const std::string& what) {
  const std::string message =
      "spool " + path.string() + ": " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
  if (db && (sqlite3_extended_errcode(db) & 0xff) == SQLITE_BUSY) {
    throw SpoolBusy(message, path);
  }
  throw std::runtime_error(message);
}

Statement prepare(sqlite3* db, const std::filesystem::path& path, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    throw_spool_error(db, path, std::string("cannot prepare ") + sql);
  }
  return Statement(raw);
}

void step_done(sqlite3* db, const std::filesystem::path& path, sqlite3_stmt* stmt,
               const char* what) {
  if (sqlite3_step(stmt) != SQLITE_DONE) throw_spool_error(db, path, what);
}

// Prepares and runs one fixed statement to its end; SQLITE_DONE on success.
int run_statement(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr); rc != SQLITE_OK) return rc;
  Statement stmt(raw);
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
  }
  return rc;
}

// `given` with the symbolic links of its last component followed, as the sqlite3 shell follows
// them (SQLite's unix layer itself opens a database with O_NOFOLLOW), under the rule of the
// kernel's protected symlinks: each link, and the file it ends at, belongs to `user`, and a link
// to nothing is not followed, since SQLite would create a file through it (at a path of the
// link owner's choosing, with kivo's rights). The spool itself, link or not, must be `user`'s
// and a regular file; a missing one is made in the perch. Throws std::runtime_error.
std::filesystem::path checked_target(const std::filesystem::path& given, platform::UserId user) {
  std::filesystem::path path = given;
  const auto refuse = [&](const std::string& why) {
    return std::runtime_error("spool " + given.string() +
                              (path == given ? "" : " (a link to " + path.string() + ")") + " " +
                              why);
  };
  for (int hops = 0;; ++hops) {
    platform::FileStat st{};
    if (platform::status_at(platform::kCurrentDirectory, platform::utf8_name(path).c_str(), st,
                            /*follow=*/false) != 0) {
      if (errno == ENOENT && hops == 0) return path;
      if (errno == ENOENT) throw refuse("leads to no file; kivo creates none through a link");
      common::throw_errno(errno, "cannot inspect spool " + path.string());
    }
    if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) {
      throw std::runtime_error("spool " + path.string() + " is not a regular file");
    }
    if (st.st_uid != user) {
      throw refuse("belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
                   std::to_string(user) + " whom kivo runs for");
    }
    if (S_ISREG(st.st_mode)) return path;
    if (hops == 40) throw refuse("leads through more than 40 links");
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(path, ec);
    if (ec) throw refuse("cannot be read: " + ec.message());
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
}

// Run as root, the spool SQLite created for a perch that another user owns goes to that user,
// who drains it; SQLite's own journals then take the database's owner.
void give_spool_to_perch_owner(int dir_fd, const std::filesystem::path& file) {
  if (!platform::running_as_root()) return;
  const common::UniqueFd fd(
      dir_fd >= 0 ? platform::open_file(dir_fd, platform::utf8_name(file.filename()).c_str(),
                                        O_RDONLY | platform::kNoFollow)
                  : platform::open_file(file, O_RDONLY | platform::kNoFollow));
  if (!fd.valid()) return;
  if (dir_fd >= 0) {
    give_to_directory_owner(fd.get(), dir_fd);
  } else {
    give_to_directory_owner(fd.get(), file.parent_path());
  }
}

}  // namespace

Spool Spool::open(const std::filesystem::path& given, std::optional<platform::UserId> user,
                  std::chrono::milliseconds wait) {
  // SQLite would block reading a FIFO planted there.
  const std::filesystem::path path = checked_target(given, user.value_or(platform::current_user()));
  // Named through its directory's descriptor, the spool opens whatever the length of `path`
  // (sqlite_dir_vfs.h). That costs one open of the directory, a few microseconds on a path that
  // fsyncs several times, so it is the one way in. Windows, which has no such names, gives a
  // long path in the form that lifts its limit, to SQLite's VFS for it; another system without
  // them (no /proc, macOS) takes the plain path, within SQLite's own limit of 512 bytes.
  static const bool have_names = platform::has_descriptor_names();
  common::UniqueFd dir_fd;
  std::string name = path.string();
  const char* vfs = nullptr;
  if (have_names) {
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    dir_fd = common::UniqueFd(platform::open_directory_for_lookup(dir));
    if (!dir_fd.valid()) {
      common::throw_errno(errno, "spool " + path.string() + ": cannot open its directory");
    }
    name = *platform::name_through_descriptor(dir_fd.get(), path.filename().string());
    vfs = dir_vfs();
  } else if (const auto extended = platform::extended_path(path)) {
    name = platform::utf8_name(*extended);
    vfs = long_path_vfs();
  }
  ignore_write_signals();  // SQLite writes on its own, not through write_whole
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
  common::SqliteDb db(raw);
  if (rc != SQLITE_OK) throw_spool_error(db.get(), path, "cannot open");
  give_spool_to_perch_owner(dir_fd.valid() ? dir_fd.get() : -1, path);
  sqlite3_extended_result_codes(db.get(), 1);
  // No wait at all unless one is asked for: the caller may hold the sentinel's lock.
  sqlite3_busy_timeout(db.get(), static_cast<int>(wait.count()));

  Spool spool(std::move(dir_fd), std::move(db), path);
  // EXTRA also syncs the perch directory once the journal is unlinked: a commit that returned
  // stays committed through a power loss on any file system, so the sentinel, written after it
  // without a sync, can never be ahead of the message.
  spool.exec("PRAGMA synchronous=EXTRA");
#ifdef __APPLE__
  // Darwin's fsync leaves the data in the drive's cache; SQLite asks for F_FULLFSYNC only when
  // told, as kivo's own files do (platform::sync_durably), and for a WAL's checkpoints apart.
  spool.exec("PRAGMA fullfsync=ON");
  spool.exec("PRAGMA checkpoint_fullfsync=ON");
#endif
  // Reads the header: a file that is not a database fails here, before anything is written.
  spool.exec("PRAGMA schema_version");
  return spool;
}

void Spool::wait_until_free(const std::filesystem::path& given,
                            std::optional<platform::UserId> user, std::chrono::milliseconds wait) {
  // One wait in all: what opening it took (reading its header), the lock may not take again.
  const auto start = std::chrono::steady_clock::now();
  Spool spool = open(given, user, wait);
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  sqlite3_busy_timeout(
      spool.db_.get(),
      static_cast<int>(std::max(wait - spent, std::chrono::milliseconds::zero()).count()));
  spool.exec("BEGIN EXCLUSIVE");
  spool.exec("ROLLBACK");
}

void Spool::exec(const char* sql) {
  if (run_statement(db_.get(), sql) != SQLITE_DONE) {
    throw_spool_error(db_.get(), path_, std::string("cannot run ") + sql);
  }
}

bool Spool::enqueue_once(std::string_view key, std::string_view from_id, std::string_view body) {
  // IMMEDIATE takes the write lock up front, so a busy reader delays us instead of failing the
  // transaction half way.
  exec("BEGIN IMMEDIATE");
  try {
    exec(
        "CREATE TABLE IF NOT EXISTS messages ("
        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, "
        "created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')))");
    exec(
        "CREATE TABLE IF NOT EXISTS kivo_announcements ("
        "key TEXT PRIMARY KEY, "
        "message_id INTEGER NOT NULL)");

    if (recorded(key)) {
      exec("COMMIT");
      return false;
    }

    Statement insert =
        prepare(db_.get(), path_, "INSERT INTO messages (from_id, body) VALUES (?1, ?2)");
    bind_text(insert.get(), 1, from_id);
    bind_text(insert.get(), 2, body);
    step_done(db_.get(), path_, insert.get(), "cannot insert message");

    Statement record = prepare(
        db_.get(), path_,
        "INSERT INTO kivo_announcements (key, message_id) VALUES (?1, last_insert_rowid())");
    bind_text(record.get(), 1, key);
    step_done(db_.get(), path_, record.get(), "cannot record announcement");
    exec("COMMIT");
    return true;
  } catch (...) {
    // Undo whatever the failed transaction began; a failure here changes nothing more.
    run_statement(db_.get(), "ROLLBACK");
    throw;
  }
}

bool Spool::holds(std::string_view key) {
  Statement table = prepare(db_.get(), path_,
                            "SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                            "name = 'kivo_announcements'");
  const int rc = sqlite3_step(table.get());
  if (rc == SQLITE_DONE) return false;  // nothing was ever announced here
  if (rc != SQLITE_ROW) throw_spool_error(db_.get(), path_, "cannot read the schema");
  return recorded(key);
}

bool Spool::recorded(std::string_view key) {
  Statement seen = prepare(db_.get(), path_, "SELECT 1 FROM kivo_announcements WHERE key = ?1");
  bind_text(seen.get(), 1, key);
  const int rc = sqlite3_step(seen.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    throw_spool_error(db_.get(), path_, "cannot look up announcement");
  }
  return rc == SQLITE_ROW;
}

}  // namespace kivo
