// The perch index is a cache: whatever happened to kivohold since it was written, a stop announces
// into the perch a full look at kivohold would choose, or the index heals within seconds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "robustness.h"

namespace testsupport::robustness {
namespace {

// A perch as the perch system makes it: `ready`, and a record naming the session and a process.
void perch(const fs::path& home, const std::string& id, const std::string& session, pid_t pid) {
  write_file(home / "kivohold" / id / "ready", "");
  write_file(home / "kivohold" / id / "info.json",
             R"({"kivo_id":")" + id + R"(","pid":)" + std::to_string(pid) +
                 R"(,"mode":"listen","session_id":")" + session + R"("})");
}

// One Stop hook of `session`, which must keep the host's contract.
void stop(const fs::path& home, const std::string& session) {
  const auto run = hook_idle(home, session_payload(session)).run();
  EXPECT_EQ(run.status.code, 0) << run.status.describe();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// Lets the clock pass a change to kivohold, as a model turn does between a perch's making and
// its session's first stop.
void turn() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

struct IndexCase {
  std::string name;
  // Lays out perches and lets stops index them (the sentinel is current: the stops are quiet),
  // then changes what the index saw. Returns the home the upgrade's stop runs in.
  std::function<fs::path(const fs::path& box)> prepare;
  std::string session;  // whose stop comes with the upgrade
  std::string perch;    // the perch that must get the announcement
};

void write_sentinel(const fs::path& home, std::string_view version) {
  write_file(home / "last-seen-version.json", R"({"version":")" + std::string(version) + R"("})");
}

// A home whose index knows perch p1 of session `session`, and others.
fs::path indexed_home(const fs::path& home, pid_t pid) {
  write_file(home / "CHANGELOG.md", kSixEntryChangelog);
  write_sentinel(home, kNewVersion);
  perch(home, "p1", "old", pid);
  perch(home, "p2", "other", pid);
  turn();
  stop(home, "old");
  stop(home, "other");
  EXPECT_TRUE(fs::exists(home / ".perch-index"));
  return home;
}

const IndexCase kIndexCases[] = {
    {"a_name_reused_by_a_new_session",
     [](const fs::path& box) {
       const fs::path home = indexed_home(box, this_pid());
       fs::remove_all(home / "kivohold" / "p1");
       perch(home, "p1", "new", this_pid());
       turn();
       return home;
     },
     "new", "p1"},
    {"kivohold_made_anew_with_the_same_names",
     [](const fs::path& box) {
       const fs::path home = indexed_home(box, this_pid());
       // Kept aside, so that no inode is free to be taken again: only the directory is new.
       fs::rename(home / "kivohold", home / "kivohold.before");
       perch(home, "p1", "new", this_pid());
       perch(home, "p2", "other", this_pid());
       turn();
       return home;
     },
     "new", "p1"},
    {"kivohold_removed_and_made_again",
     [](const fs::path& box) {
       const fs::path home = indexed_home(box, this_pid());
       fs::remove_all(home / "kivohold");
       perch(home, "p1", "new", this_pid());
       perch(home, "p2", "other", this_pid());
       turn();
       return home;
     },
     "new", "p1"},
    {"a_data_home_restored_on_another_machine",
     [](const fs::path& box) {
       const fs::path home = indexed_home(box / "before", this_pid());
       // The whole home, index and all, copied; there the perch system numbers perches anew.
       const fs::path restored = box / "restored";
       fs::copy(home, restored, fs::copy_options::recursive);
       fs::remove_all(restored / "kivohold");
       perch(restored, "p1", "new", this_pid());
       perch(restored, "p2", "other", this_pid());
       turn();
       return restored;
     },
     "new", "p1"},
    {"a_reused_name_beside_the_sessions_perch_of_a_dead_process",
     [](const fs::path& box) {
       const fs::path home = indexed_home(box, this_pid());
       perch(home, "a-dead", "new", ended_pid());
       turn();
       stop(home, "new");  // the index learns a-dead as new's only perch
       fs::remove_all(home / "kivohold" / "p1");
       perch(home, "p1", "new", this_pid());
       turn();
       return home;
     },
     "new", "p1"},
};

void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

class perch_index : public ::testing::TestWithParam<IndexCase> {};

TEST_P(perch_index, the_upgrade_goes_to_the_perch_a_full_look_chooses) {
  const IndexCase& c = GetParam();
  KivoHome box;
  const fs::path home = c.prepare(box.path());
  write_sentinel(home, kOldVersion);
  stop(home, c.session);
  EXPECT_EQ(sentinel_version(home / "last-seen-version.json"), kNewVersion);
  EXPECT_EQ(count_version_change_rows(home / "kivohold" / c.perch / "spool.db"), 1);
  for (const auto& entry : fs::directory_iterator(home / "kivohold")) {
    if (entry.path().filename() == c.perch) continue;
    EXPECT_FALSE(fs::exists(entry.path() / "spool.db")) << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, perch_index, ::testing::ValuesIn(kIndexCases),
                         [](const auto& test) { return test.param.name; });

// With an upgrade pending from now, whether stops of `session` every 100 ms announce into
// `spool` within 3 seconds.
bool announced_within_3s(const fs::path& home, const std::string& session, const fs::path& spool) {
  const auto start = std::chrono::steady_clock::now();
  write_sentinel(home, kOldVersion);
  while (!fs::exists(spool) &&
         std::chrono::steady_clock::now() - start < std::chrono::milliseconds(3000)) {
    stop(home, session);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fs::exists(spool);
}

// A perch that follows its host to a new session rewrites its record in place: kivohold does not
// change, and the new session's stops must still find it within 3 seconds.
TEST(perch_index, a_record_rewritten_to_claim_a_new_session_is_found_within_three_seconds) {
  KivoHome box;
  const fs::path home = indexed_home(box.path(), this_pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop(home, "new");  // no perch: the index remembers the miss
  stop(home, "new");
  {
    std::ofstream record(home / "kivohold" / "p1" / "info.json", std::ios::trunc);
    record << R"({"kivo_id":"p1","pid":)" << this_pid()
           << R"(,"mode":"listen","session_id":"new"})";
  }
  const fs::path spool = home / "kivohold" / "p1" / "spool.db";
  ASSERT_TRUE(announced_within_3s(home, "new", spool)) << "not found within 3 s of the rewrite";
  EXPECT_EQ(count_version_change_rows(spool), 1);
  EXPECT_EQ(sentinel_version(home / "last-seen-version.json"), kNewVersion);
  stop(home, "new");
  EXPECT_EQ(count_version_change_rows(spool), 1);
}

// Two writers race on the overlay and on the rewrites that fold it into the index: first both make
// perches one at a time, each stopping in its new perch's session at once; then one does, while
// the other's stops learn the same news. Every perch must still get its session's upgrade,
// and the overlay cannot hold them all, so the index was folded.
TEST(perch_index, two_writers_racing_through_folds_lose_no_perch) {
  KivoHome box;
  const fs::path home = indexed_home(box.path(), ::getpid());
  const auto index_before = read_file(home / ".perch-index");
  constexpr int kPerWriter = 20;
  auto id = [](char writer, int i) { return std::string(1, writer).append(std::to_string(i)); };
  std::vector<std::string> made;
  std::mutex made_lock;
  auto make_and_stop = [&](char writer, int from) {
    for (int i = from; i < from + kPerWriter; ++i) {
      // Made aside and renamed in, so the other writer's stop never meets a record half written.
      const fs::path aside = box.path() / "aside" / std::string(1, writer);
      perch(aside, id(writer, i), "s-" + id(writer, i), ::getpid());
      fs::rename(aside / "kivohold" / id(writer, i), home / "kivohold" / id(writer, i));
      stop(home, "s-" + id(writer, i));
      const std::lock_guard<std::mutex> hold(made_lock);
      made.push_back(id(writer, i));
    }
  };
  {
    std::thread a(make_and_stop, 'a', 0);
    std::thread b(make_and_stop, 'b', 0);
    a.join();
    b.join();
  }
  {
    std::atomic<bool> done = false;
    std::thread a([&] {
      make_and_stop('a', kPerWriter);
      done = true;
    });
    std::thread b([&] {
      while (!done) stop(home, "s-nobody");
    });
    a.join();
    b.join();
  }
  turn();
  stop(home, "old");
  EXPECT_TRUE(read_file(home / ".perch-index") != index_before) << "the index was never rewritten";
  ASSERT_THAT(made, ::testing::SizeIs(3 * kPerWriter));
  for (const auto& each : made) {
    SCOPED_TRACE(each);
    write_sentinel(home, kOldVersion);
    stop(home, "s-" + each);
    EXPECT_EQ(count_version_change_rows(home / "kivohold" / each / "spool.db"), 1);
    EXPECT_EQ(sentinel_version(home / "last-seen-version.json"), kNewVersion);
  }
}

// Unready perches beyond a few are looked at again only every few seconds: many of them must not
// hide a perch that becomes ready for longer than that.
TEST(perch_index, a_perch_ready_among_many_unready_is_found_within_three_seconds) {
  KivoHome box;
  const fs::path home = indexed_home(box.path(), this_pid());
  for (int i = 0; i < 100; ++i) {
    write_file(home / "kivohold" / (std::string("u").append(std::to_string(i))) / "info.json",
               std::string(R"({"session_id":"u)").append(std::to_string(i)).append(R"("})"));
  }
  perch(home, "late", "new", this_pid());
  fs::remove(home / "kivohold" / "late" / "ready");
  turn();
  stop(home, "new");
  stop(home, "new");
  write_file(home / "kivohold" / "late" / "ready", "");
  const fs::path spool = home / "kivohold" / "late" / "spool.db";
  ASSERT_TRUE(announced_within_3s(home, "new", spool)) << "not found within 3 s of `ready`";
  EXPECT_EQ(count_version_change_rows(spool), 1);
}

// A passthrough file system whose timestamps move in steps of 200 ms (coarse_fuse.py), mounted
// over a directory of its own until the end of this object.
class CoarseFuse {
 public:
#ifdef _WIN32
  CoarseFuse(const fs::path&, const fs::path&) {}
  const std::string& skip_reason() const { return skip_reason_; }

 private:
  std::string skip_reason_ = "Windows has no FUSE to mount a file system with coarse timestamps";
#else
  CoarseFuse(const fs::path& backing, const fs::path& mountpoint) : mountpoint_(mountpoint) {
    if (::geteuid() != 0) {
      skip_reason_ = "mounting a FUSE file system here needs root";
      return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      skip_reason_ = "/dev/fuse is missing";
      return;
    }
    const auto probe =
        testsupport::Command("/usr/bin/python3").arg("-c").arg("import fusepy").run();
    if (!probe.status.success()) {
      skip_reason_ = "python3-fusepy is not installed";
      return;
    }
    fs::create_directories(backing);
    fs::create_directories(mountpoint);
    struct stat before {};
    ::stat(mountpoint.c_str(), &before);
    child_ = ::fork();
    if (child_ == 0) {
      const std::string script = std::string(KIVO_SOURCE_DIR) + "/tests/robustness/coarse_fuse.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), backing.c_str(), mountpoint.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      struct stat now {};
      if (::stat(mountpoint.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
        mounted_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    skip_reason_ = "the FUSE passthrough did not mount within 5 s";
  }
  CoarseFuse(const CoarseFuse&) = delete;
  CoarseFuse& operator=(const CoarseFuse&) = delete;
  ~CoarseFuse() {
    if (child_ <= 0) return;
    if (mounted_) ::umount2(mountpoint_.c_str(), MNT_DETACH);
    ::kill(child_, SIGTERM);
    ::waitpid(child_, nullptr, 0);
  }
  const std::string& skip_reason() const { return skip_reason_; }

 private:
  fs::path mountpoint_;
  pid_t child_ = -1;
  bool mounted_ = false;
  std::string skip_reason_;
#endif
};

// Timestamps coarser than the kernel's tick but finer than a second: a listing made in the same
// step as a change must not be trusted, or the perches made in that step stay unseen for good.
TEST(perch_index, every_new_perch_is_found_on_a_file_system_with_coarse_timestamps) {
  KivoHome box;
  const fs::path home = box.path() / "mnt";
  const CoarseFuse coarse(box.path() / "backing", home);
  if (!coarse.skip_reason().empty()) GTEST_SKIP() << coarse.skip_reason();

  write_file(home / "CHANGELOG.md", kSixEntryChangelog);
  perch(home, "first", "s-first", this_pid());
  write_sentinel(home, kNewVersion);
  stop(home, "s-first");
  constexpr int kPerches = 10;
  for (int i = 0; i < kPerches; ++i) {
    SCOPED_TRACE(testing::Message() << "perch " << i);
    const std::string id = std::string("p").append(std::to_string(i));
    // A new perch, its session's stop at once, then another session's: all in one 200 ms step.
    perch(home, id, "s-" + id, this_pid());
    stop(home, "s-first");
    write_sentinel(home, kOldVersion);
    stop(home, "s-" + id);
    EXPECT_EQ(count_version_change_rows(home / "kivohold" / id / "spool.db"), 1);
    EXPECT_EQ(sentinel_version(home / "last-seen-version.json"), kNewVersion);
  }
}

}  // namespace
}  // namespace testsupport::robustness
