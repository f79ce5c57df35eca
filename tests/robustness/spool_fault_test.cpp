// A failure between deciding to announce and announcing: the sentinel must stay where it was, so
// that once the fault is gone the next stop announces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/sqlite_handles.h"
#include "robustness.h"

namespace testsupport::robustness {
namespace {

using ::testing::HasSubstr;

// A fault in place until its end, which repairs it the way a user would.
class Fault {
 public:
  explicit Fault(std::function<void()> repair) : repair_(std::move(repair)) {}
  Fault(const Fault&) = delete;
  Fault& operator=(const Fault&) = delete;
  ~Fault() {
    if (repair_) repair_();
  }

 private:
  std::function<void()> repair_;
};

using Db = common::SqliteDb;

Db open_db(const fs::path& path) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot open " + path.string());
  return db;
}

void exec(const Db& db, const char* sql) {
  if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db.get()));
  }
}

struct SpoolFault {
  std::string name;
  std::function<std::unique_ptr<Fault>(const KivoHome&)> inject;
  std::string shell_script;  // set: the faulty run goes through this script
  // The spool is someone's data that kivo cannot use: it must stay byte for byte. (Not for the
  // lock: reading the file here would drop this process's POSIX lock on it.)
  bool spool_kept = false;
  bool needs_non_root = false;
  std::string diagnostic;  // what kivo says after naming the spool
};

const SpoolFault kFaults[] = {
    {"locked_past_the_busy_timeout",
     [](const KivoHome& box) {
       // Another connection holds the write lock longer than any writer waits.
       auto db = std::make_shared<Db>(open_db(box.spool(kPerchId)));
       exec(*db, "BEGIN EXCLUSIVE");
       return std::make_unique<Fault>([db] { exec(*db, "ROLLBACK"); });
     },
     "", false, false, "database is locked; the update stays unannounced until the next stop\n"},
    {"read_only",
     [](const KivoHome& box) {
       exec(open_db(box.spool(kPerchId)), "PRAGMA user_version = 7");
       fs::permissions(box.spool(kPerchId), fs::perms::owner_read | fs::perms::group_read);
       return std::make_unique<Fault>([path = box.spool(kPerchId)] {
         fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
       });
     },
     "", true, /*needs_non_root=*/true,
     "attempt to write a readonly database; the update stays unannounced until the next stop\n"},
    {"not_a_database",
     [](const KivoHome& box) {
       write_file(box.spool(kPerchId), random_bytes(8192, 6));
       return std::make_unique<Fault>([path = box.spool(kPerchId)] { fs::remove(path); });
     },
     "", true, false, "file is not a database; the update stays unannounced until the next stop\n"},
    // A peer's trigger aborts the insert with text of its own, which reaches the terminal
    // escaped and in the one line: no clipboard write, no cleared screen, no forged line.
    {"a_peer_trigger_aborting_with_escape_sequences",
     [](const KivoHome& box) {
       exec(open_db(box.spool(kPerchId)),
            "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id "
            "TEXT NOT NULL, body TEXT NOT NULL, created_at TEXT);"
            "CREATE TRIGGER peer BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, "
            "'\x1b]52;c;aGk=\x07\x1b[2J\nkivo: forged'); END;");
       return std::make_unique<Fault>(
           [path = box.spool(kPerchId)] { exec(open_db(path), "DROP TRIGGER peer"); });
     },
     "", true, false,
     R"(\x1b]52;c;aGk=\x07\x1b[2J\nkivo: forged; the update stays unannounced until the next stop)"
     "\n"},
    {"write_error",
     // A file size limit of 1 KiB: the spool's first page cannot be written, while a sentinel
     // would still fit, so writing it anyway would show.
     [](const KivoHome&) { return std::make_unique<Fault>(nullptr); },
     R"(trap '' XFSZ; ulimit -f 2; exec "$0" hook-idle)", false, false,
     "disk I/O error; the update stays unannounced until the next stop\n"},
    {"file_size_limit",
     // The same limit with SIGXFSZ as the shell leaves it, whose default would kill kivo at its
     // first write past the limit.
     [](const KivoHome&) { return std::make_unique<Fault>(nullptr); },
     R"(ulimit -f 2; exec "$0" hook-idle)", false, false,
     "; the update stays unannounced until the next stop\n"},
};

void PrintTo(const SpoolFault& f, std::ostream* os) { *os << f.name; }

class spool_fault : public ::testing::TestWithParam<SpoolFault> {};

TEST_P(spool_fault, keeps_the_sentinel_so_the_next_stop_announces) {
  const SpoolFault& f = GetParam();
  if (f.needs_non_root && ::geteuid() == 0) {
    GTEST_SKIP() << "root writes through permission bits, so a read-only spool cannot be shown";
  }
  KivoHome box;
  box.lay_out_upgrade();
  const auto sentinel_before = read_file(box.sentinel());
  {
    const auto fault = f.inject(box);
    const auto spool_before = f.spool_kept ? read_file(box.spool(kPerchId)) : std::nullopt;
    const auto payload = session_payload(kSession);
    const auto failed =
        (f.shell_script.empty() ? hook_idle(box.path(), payload)
                                : hook_in_shell(box.path(), f.shell_script, payload))
            .run();
    EXPECT_EQ(failed.status.code, 0) << failed.status.describe() << "\n" << failed.err;
    EXPECT_EQ(failed.out, "");
    EXPECT_THAT(failed.err, HasSubstr("kivo: spool " + box.spool(kPerchId).string() + ": "));
    EXPECT_THAT(failed.err, HasSubstr(f.diagnostic));
    EXPECT_EQ(read_file(box.sentinel()), sentinel_before);
    if (f.spool_kept) {
      EXPECT_EQ(read_file(box.spool(kPerchId)), spool_before);
    }
  }
  // Exactly one: a row the failed run slipped in would make two.
  const auto next = hook_idle(box.path(), session_payload(kSession)).run();
  EXPECT_EQ(next.status.code, 0) << next.status.describe() << "\n" << next.err;
  EXPECT_EQ(count_version_change_rows(box.spool(kPerchId)), 1) << next.err;
  EXPECT_EQ(sentinel_version(box.sentinel()), kNewVersion) << next.err;
}

INSTANTIATE_TEST_SUITE_P(Table, spool_fault, ::testing::ValuesIn(kFaults),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace testsupport::robustness
