// A process that holds the sentinel's lock, or a perch's spool, and never lets go: every kivo
// command waits a bounded time, says so, and leaves the sentinel as it was, so that the next stop
// announces once the lock is free; a stuck spool delays no other session's stop.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/sqlite_handles.h"
#include "common/unique_fd.h"
#include "robustness.h"

namespace testsupport::robustness {
namespace {

using ::testing::HasSubstr;

constexpr const char* kLockFile = ".last-seen-version.lock";

// An exclusive flock on `path`, as a stuck process would hold it, until the descriptor closes.
common::UniqueFd hold_lock(const fs::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot lock " + path.string());
  }
  return fd;
}

TEST(stuck_lock, the_stop_gives_up_says_so_and_the_next_one_announces) {
  KivoHome box;
  box.lay_out_upgrade();
  const auto before = read_file(box.sentinel());
  std::optional<common::UniqueFd> lock = hold_lock(box.path() / kLockFile);
  const auto stuck = hook_idle(box.path(), session_payload(kSession)).run();
  EXPECT_EQ(stuck.status.code, 0) << stuck.status.describe();
  EXPECT_EQ(stuck.out, "");
  EXPECT_THAT(stuck.err, HasSubstr("kivo: lock " + (box.path() / kLockFile).string() +
                                   " is held by another process"));
  EXPECT_THAT(stuck.err, HasSubstr("the update stays unannounced until the next stop"));
  EXPECT_EQ(read_file(box.sentinel()), before);
  EXPECT_EQ(count_version_change_rows(box.spool(kPerchId)), 0);

  lock.reset();
  const auto next = hook_idle(box.path(), session_payload(kSession)).run();
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(count_version_change_rows(box.spool(kPerchId)), 1);
  EXPECT_EQ(sentinel_version(box.sentinel()), kNewVersion);
}

TEST(stuck_lock, version_remind_gives_up_with_exit_one) {
  KivoHome box;
  box.lay_out_upgrade();
  const auto before = read_file(box.sentinel());
  const auto lock = hold_lock(box.path() / kLockFile);
  testsupport::Command remind(kivo_under_test());
  remind.arg("version-remind")
      .arg("1.0.0")
      .env("ZOR_HOME", box.path().string())
      .env("HOME", box.path().string());
  const auto result = remind.run();
  EXPECT_EQ(result.status.code, 1) << result.status.describe() << "\n" << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, HasSubstr("kivo: version-remind: lock "));
  EXPECT_EQ(read_file(box.sentinel()), before);
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A peer process that holds `spool` in BEGIN EXCLUSIVE until it is let go (or ends with the test).
class StuckPeer {
 public:
  explicit StuckPeer(const fs::path& spool) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0)
      throw std::system_error(errno, std::generic_category());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      sqlite3* raw = nullptr;
      sqlite3_open(spool.c_str(), &raw);
      const common::SqliteDb db(raw);
      const bool held =
          sqlite3_exec(db.get(), "CREATE TABLE IF NOT EXISTS peer (id INTEGER PRIMARY KEY)",
                       nullptr, nullptr, nullptr) == SQLITE_OK &&
          sqlite3_exec(db.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
      const char said = held ? 'y' : 'n';
      if (::write(ready[1], &said, 1) != 1) ::_exit(1);
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
      sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = common::UniqueFd(hold[1]);
    char said = 'n';
    const bool answered = ::read(ready[0], &said, 1) == 1;
    ::close(ready[0]);
    if (!answered || said != 'y') throw std::runtime_error("the peer could not lock the spool");
  }
  StuckPeer(const StuckPeer&) = delete;
  StuckPeer& operator=(const StuckPeer&) = delete;
  ~StuckPeer() { let_go(); }
  void let_go() {
    if (pid_ <= 0) return;
    hold_.reset();
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  common::UniqueFd hold_;
};

struct Timed {
  RunResult result;
  std::chrono::milliseconds took;
};

Timed timed(const testsupport::Command& cmd) {
  const auto start = Clock::now();
  RunResult result = cmd.run();
  return {std::move(result),
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

constexpr std::string_view kOtherSession = "session-b";
constexpr std::string_view kOtherPerch = "perch-b";

// Stops of the stuck spool's session: each within the budget of 1.5 s, with a kivo line and the
// news still pending, however many come; once the peer lets go, the news arrives once.
TEST(stuck_lock,
     a_stuck_spool_each_stop_waits_within_one_budget_and_the_news_arrives_once_it_lets_go) {
  KivoHome box;
  box.lay_out_upgrade();
  const auto before = read_file(box.sentinel());
  StuckPeer peer(box.spool(kPerchId));
  for (int stop = 0; stop < 2; ++stop) {
    SCOPED_TRACE("stop " + std::to_string(stop));
    const Timed stuck = timed(hook_idle(box.path(), session_payload(kSession)));
    EXPECT_EQ(stuck.result.status.code, 0) << stuck.result.status.describe();
    EXPECT_EQ(stuck.result.out, "");
    EXPECT_THAT(stuck.result.err, HasSubstr("kivo: spool " + box.spool(kPerchId).string() + ": "));
    EXPECT_THAT(stuck.result.err,
                HasSubstr("database is locked; the update stays unannounced until the next stop"));
    EXPECT_LT(stuck.took, 3s);
    EXPECT_EQ(read_file(box.sentinel()), before);
  }
  peer.let_go();
  const auto next = hook_idle(box.path(), session_payload(kSession)).run();
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(count_version_change_rows(box.spool(kPerchId)), 1);
  EXPECT_EQ(sentinel_version(box.sentinel()), kNewVersion);
}

// While one session's stop waits on its stuck spool, another session's stop takes the sentinel's
// lock at once and announces in its own perch; the stuck one's later stop does not repeat it.
TEST(stuck_lock, a_stuck_spool_another_sessions_stop_meanwhile_is_not_delayed_by_it) {
  KivoHome box;
  box.lay_out_upgrade();
  box.make_perch(kOtherPerch, kOtherSession);
  StuckPeer peer(box.spool(kPerchId));
  testsupport::Child waiting = hook_idle(box.path(), session_payload(kSession)).start();
  RunResult first;
  std::thread feeder([&] { first = waiting.wait(); });  // hands it the payload
  std::this_thread::sleep_for(300ms);                   // well into its wait
  const Timed other = timed(hook_idle(box.path(), session_payload(kOtherSession)));
  EXPECT_EQ(other.result.status.code, 0) << other.result.status.describe();
  EXPECT_EQ(other.result.err, "");
  EXPECT_LT(other.took, 1s);
  EXPECT_EQ(count_version_change_rows(box.spool(kOtherPerch)), 1);
  feeder.join();
  EXPECT_EQ(first.status.code, 0) << first.status.describe();
  EXPECT_THAT(first.err, HasSubstr("database is locked"));
  peer.let_go();
  const auto later = hook_idle(box.path(), session_payload(kSession)).run();
  EXPECT_EQ(later.err, "");
  EXPECT_EQ(count_version_change_rows(box.spool(kPerchId)) +
                count_version_change_rows(box.spool(kOtherPerch)),
            1);
  EXPECT_EQ(sentinel_version(box.sentinel()), kNewVersion);
}

// The sentinel's lock and the log's lock both held for ever: the waits of one stop share its one
// budget, where each used to take its own (5 s, then 0.5 s for the log).
TEST(stuck_lock, a_stuck_spool_every_wait_of_one_stop_together_stays_within_its_budget) {
  KivoHome box;
  box.lay_out_upgrade();
  const auto sentinel_lock = hold_lock(box.path() / kLockFile);
  const auto log_lock = hold_lock(box.path() / ".kivo.log.lock");
  const Timed stuck = timed(hook_idle(box.path(), session_payload(kSession)));
  EXPECT_EQ(stuck.result.status.code, 0) << stuck.result.status.describe();
  EXPECT_THAT(stuck.result.err, HasSubstr("kivo: lock " + (box.path() / kLockFile).string() +
                                          " is held by another process"));
  EXPECT_LT(stuck.took, 3s);
  EXPECT_EQ(sentinel_version(box.sentinel()), kOldVersion);
}

}  // namespace
}  // namespace testsupport::robustness
