#include "spool.h"

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace kivo {
namespace {

constexpr int kBusyTimeoutMs = 5000;

struct Finalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

std::runtime_error spool_error(sqlite3* db, const std::filesystem::path& path,
                               const std::string& what) {
  return std::runtime_error("spool " + path.string() + ": " + what + ": " +
                            (db ? sqlite3_errmsg(db) : "out of memory"));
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

}  // namespace

void Spool::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Spool Spool::open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, Close> db(raw);
  if (rc != SQLITE_OK) throw spool_error(db.get(), path, "cannot open");
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);

  Spool spool(std::move(db), path);
  spool.exec("PRAGMA synchronous=FULL");
  // Reads the header: a file that is not a database fails here, before anything is written.
  spool.exec("PRAGMA schema_version");
  return spool;
}

void Spool::exec(const char* sql) {
  if (run_statement(db_.get(), sql) != SQLITE_DONE) {
    throw spool_error(db_.get(), path_, std::string("cannot run ") + sql);
  }
}

void Spool::enqueue(std::string_view from_id, std::string_view body) {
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

    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), "INSERT INTO messages (from_id, body) VALUES (?1, ?2)", -1,
                           &raw, nullptr) != SQLITE_OK) {
      throw spool_error(db_.get(), path_, "cannot prepare insert");
    }
    Statement insert(raw);
    sqlite3_bind_text(insert.get(), 1, from_id.data(), static_cast<int>(from_id.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.get(), 2, body.data(), static_cast<int>(body.size()),
                      SQLITE_TRANSIENT);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) {
      throw spool_error(db_.get(), path_, "cannot insert message");
    }
    exec("COMMIT");
  } catch (...) {
    // Undo whatever the failed transaction began; a failure here changes nothing more.
    run_statement(db_.get(), "ROLLBACK");
    throw;
  }
}

}  // namespace kivo
