#include "perch_index/perch_lookup.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "common/unique_fd.h"
#include "perch/perch.h"
#include "perch_index/index_clock.h"
#include "perch_index/perch_index_fixture.h"
#include "perch_index/perch_overlay.h"
#include "support/kivo_cli.h"
#include "support/kivo_home.h"
#include "support/known_failure.h"
#include "sys/platform.h"

namespace kivo {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace fs = std::filesystem;
using perch_fixture::save;
using perch_fixture::stamp_of;
using testsupport::make_perch;
using testsupport::read_file;
using testsupport::write_file;

struct Home {
  testsupport::TempDir dir;
  fs::path kivohold() const { return dir.path() / kPerchDir; }
  fs::path index() const { return dir.path() / kPerchIndexFile; }
  // The found perch's id, "<none>" when there is none; diagnostics must stay empty.
  std::string find(std::string_view session) const {
    StringDiagnostics err;
    auto perch = find_perch(kivohold(), session, err);
    EXPECT_EQ(err.str(), "");
    return perch ? perch->kivo_id : "<none>";
  }
  // Waits until kivohold's last change is old enough for a listing of it to be trusted.
  void settle() const {
    const common::UniqueFd hold(platform::open_directory(kivohold()));
    const bool coarse =
        stamp_of(kivohold()).mtime_nsec == 0 || !platform::keeps_fine_times(hold.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(coarse ? 2200 : 60));
  }
  // One perch, settled and indexed, as a home is between two sessions' starts.
  void start_with(const std::string& id, const std::string& session) const {
    make_perch(dir.path(), id, session);
    settle();
    EXPECT_EQ(find(session), id);
  }
  std::optional<PerchIndexReader> reader() const { return PerchIndexReader::open(index()); }
  fs::path overlay() const { return dir.path() / kPerchOverlayFile; }

  // What the index and its overlay say together, as a stop reads them.
  struct Said {
    bool trusted = false;
    std::vector<std::string> unsettled;
    std::map<std::string, std::vector<std::string>> sessions;
  };
  Said said() const {
    Said said;
    const auto base = reader();
    EXPECT_TRUE(base);
    if (!base) return said;
    PerchIndex all;
    EXPECT_TRUE(base->load_all(all));
    const auto over = read_perch_overlay(overlay(), base->seed());
    auto removed = [&](std::string_view name, std::uint64_t inode) {
      return over && std::count(over->removed.begin(), over->removed.end(),
                                NameDigest::hash(name, inode)) > 0;
    };
    for (const auto& entry : all.perches) {
      if (!removed(entry.name, entry.inode)) {
        said.sessions[std::string(entry.session)].emplace_back(entry.name);
      }
    }
    for (std::size_t i = 0; i < all.unsettled.size(); ++i) {
      if (!removed(all.unsettled[i], all.unsettled_inodes[i])) {
        said.unsettled.emplace_back(all.unsettled[i]);
      }
    }
    said.trusted = base->trusted();
    if (over) {
      for (const auto& perch : over->perches) said.sessions[perch.session].push_back(perch.name);
      for (const auto& entry : over->unsettled) said.unsettled.push_back(entry.name);
      said.trusted = over->trusted;
    }
    for (auto& [session, names] : said.sessions) std::sort(names.begin(), names.end());
    return said;
  }
};

// The found perch's id by `find` (the lookup, or the scan it must agree with), "<none>" when
// there is none.
std::string found(const fs::path& home, std::string_view session, StringDiagnostics& err,
                  decltype(&scan_perches) find) {
  auto perch = find(home / kPerchDir, session, err);
  return perch ? perch->kivo_id : "<none>";
}

using testsupport::ended_pid;

void perch_of_process(const fs::path& home, const std::string& name, const std::string& pid) {
  write_file(home / "kivohold" / name / "ready", "");
  write_file(home / "kivohold" / name / "info.json",
             R"({"kivo_id":")" + name + R"(","pid":)" + pid + R"(,"session_id":"s1"})");
}

TEST(perch_lookup, a_perch_whose_process_lives_wins_then_the_smallest_name) {
  for (auto find : {scan_perches, find_perch}) {
    testsupport::TempDir home;
    StringDiagnostics err;
    const std::string dead = std::to_string(ended_pid());
    const std::string alive = std::to_string(::getpid());
    perch_of_process(home.path(), "a-stale", dead);
    EXPECT_EQ(found(home.path(), "s1", err, find), "a-stale");  // alone, it serves
    perch_of_process(home.path(), "c-live", alive);
    perch_of_process(home.path(), "d-live", alive);
    // Not process ids: none of them may pass for a live process (kill(-1, 0) would).
    perch_of_process(home.path(), "a-negative", "-1");
    perch_of_process(home.path(), "a-zero", "0");
    perch_of_process(home.path(), "a-text", "\"" + alive + "\"");
    perch_of_process(home.path(), "a-huge", "99999999999");
    EXPECT_EQ(found(home.path(), "s1", err, find), "c-live");
    // Rewritten in place, so the index keeps its stamp: liveness is still asked each time.
    perch_of_process(home.path(), "c-live", dead);
    EXPECT_EQ(found(home.path(), "s1", err, find), "d-live");
    perch_of_process(home.path(), "d-live", dead);
    EXPECT_EQ(found(home.path(), "s1", err, find), "a-huge");  // all equal: the smallest name
    EXPECT_EQ(err.str(), "");
  }
}

TEST(perch_lookup, the_session_id_never_becomes_a_path) {
  testsupport::TempDir home;
  // A perch named like the traversal target must not be reached through the id.
  make_perch(home.path(), "victim", "someone-else");
  StringDiagnostics err;
  for (auto find : {scan_perches, find_perch}) {
    for (std::string_view sid : {"../kivohold/victim", "victim", "", "/"}) {
      EXPECT_EQ(found(home.path(), sid, err, find), "<none>") << sid;
    }
  }
}

TEST(perch_lookup, a_trusted_index_answers_without_a_listing) {
  testsupport::run_knowing(
      testsupport::known_failure_if(
          testsupport::under_wine(),
          "wine has no rename that replaces a file another handle holds open (it refuses "
          "FileRenameInfoEx, Windows 10's POSIX rename), and this case keeps its reader open"),
      [&] {
        Home home;
        make_perch(home.dir.path(), "b-mine", "s1");
        make_perch(home.dir.path(), "a-other", "s2");
        home.settle();
        EXPECT_EQ(home.find("s1"), "b-mine");  // no index: a listing, which the index learns
        auto reader = home.reader();
        ASSERT_TRUE(reader);
        EXPECT_TRUE(reader->trusted());
        EXPECT_EQ(reader->perches_of("s2"), std::vector<std::string>{"a-other"});
        EXPECT_EQ(reader->perches_of("s3"), std::vector<std::string>{});

        // An index that leaves a-other out, with kivohold's stamp: believed, so no listing was
        // made.
        make_perch(home.dir.path(), "a-other",
                   "s1");  // rewritten in place: kivohold keeps its stamp
        save(home.index(), home.kivohold(), {{"s1", {"b-mine"}}}, {});
        EXPECT_EQ(home.find("s1"), "b-mine");
        EXPECT_EQ(home.find("s3"), "<none>");
        // The same index marked as not trusted yet: the listing finds a-other, the smaller name.
        save(home.index(), home.kivohold(), {{"s1", {"b-mine"}}}, {}, /*trusted=*/false);
        EXPECT_EQ(home.find("s1"), "a-other");
      });
}

// A clock that ran ahead during a check and was set right since leaves the check stamped after
// now: it counts as no check, or a perch that came to claim the session would stay unseen for as
// long as the clock was ahead.
TEST(perch_lookup, a_check_stamped_after_now_counts_as_none) {
  Home home;
  make_perch(home.dir.path(), "p1", "s-old");
  home.settle();
  EXPECT_EQ(home.find("s-old"), "p1");
  make_perch(home.dir.path(), "p1", "s-new");  // rewritten in place: kivohold keeps its stamp
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t an_hour_ahead = (now.tv_sec + 3600) * 1'000'000'000LL;
  save(home.index(), home.kivohold(), {{"s-old", {"p1"}}}, {}, /*trusted=*/true, an_hour_ahead);
  EXPECT_EQ(home.find("s-new"), "p1");
  EXPECT_EQ(home.find("s-old"), "<none>");
  EXPECT_EQ(home.find("s-new"), "p1");
}

TEST(perch_lookup, follows_perches_that_come_go_or_become_ready) {
  Home home;
  make_perch(home.dir.path(), "mine", "s1");
  EXPECT_EQ(home.find("s1"), "mine");
  EXPECT_EQ(home.find("s2"), "<none>");

  make_perch(home.dir.path(), "yours", "s2");  // a new perch: kivohold's stamp moves
  EXPECT_EQ(home.find("s2"), "yours");

  // A perch whose `ready` comes later: kivohold keeps its stamp, the index re-checks it.
  write_file(home.kivohold() / "late" / "info.json", R"({"session_id":"s3"})");
  home.settle();
  EXPECT_EQ(home.find("s3"), "<none>");
  EXPECT_EQ(home.said().unsettled, std::vector<std::string>{"late"});
  EXPECT_TRUE(home.said().trusted);
  write_file(home.kivohold() / "late" / "ready", "");
  EXPECT_EQ(home.find("s3"), "late");
  EXPECT_EQ(home.said().sessions["s3"], std::vector<std::string>{"late"});
  EXPECT_THAT(home.said().unsettled, IsEmpty());

  // The answer loses `ready`, then goes: none is left for the session, and the index says so.
  fs::remove(home.kivohold() / "mine" / "ready");
  EXPECT_EQ(home.find("s1"), "<none>");
  fs::remove_all(home.kivohold() / "mine");
  EXPECT_EQ(home.find("s1"), "<none>");
  EXPECT_EQ(home.said().sessions.count("s1"), 0u);
  EXPECT_EQ(home.find("s2"), "yours");
}

TEST(perch_lookup, a_perch_that_came_goes_into_the_overlay_until_it_is_full) {
  Home home;
  home.start_with("first", "s0");
  const auto index_before = read_file(home.index());
  ASSERT_TRUE(index_before);
  // One perch at a time, as sessions start: each is learnt from the listing alone, and the
  // index itself is not rewritten.
  std::size_t added = 0;
  for (; fs::exists(home.overlay()) || added == 0; ++added) {
    const std::string id = std::string("p").append(std::to_string(added));
    make_perch(home.dir.path(), id, "s-" + id);
    EXPECT_EQ(home.find("s-" + id), id);
    EXPECT_EQ(home.find("s0"), "first");
    EXPECT_EQ(home.find("nobody"), "<none>");
    if (read_file(home.index()) != index_before) break;
  }
  // Once the overlay is full, the next change folds it into a rewritten index.
  EXPECT_GT(added, 8u);
  PerchIndex rewritten;
  ASSERT_TRUE(home.reader() && home.reader()->load_all(rewritten));
  EXPECT_THAT(rewritten.perches, SizeIs(added + 2));
  EXPECT_THAT(home.said().sessions, SizeIs(added + 2));
  for (std::size_t i = 0; i <= added; ++i) {
    const std::string id = std::string("p").append(std::to_string(i));
    EXPECT_EQ(home.find("s-" + id), id);
  }

  // Two perches at once and one gone: not a single addition, so a whole refresh.
  make_perch(home.dir.path(), "q1", "s-q1");
  make_perch(home.dir.path(), "q2", "s-q2");
  fs::remove_all(home.kivohold() / "p0");
  EXPECT_EQ(home.find("s-q2"), "q2");
  EXPECT_EQ(home.find("s-p0"), "<none>");
  EXPECT_EQ(home.find("s-q1"), "q1");
}

TEST(perch_lookup, a_perch_that_went_goes_into_the_overlay_without_a_rewrite) {
  Home home;
  make_perch(home.dir.path(), "gone", "s-gone");
  make_perch(home.dir.path(), "kept", "s-kept");
  home.start_with("first", "s0");
  make_perch(home.dir.path(), "late", "s-late");
  EXPECT_EQ(home.find("s-late"), "late");  // learnt into the overlay
  const auto index_before = read_file(home.index());
  for (const char* id : {"gone", "late"}) {
    fs::remove_all(home.kivohold() / id);
    EXPECT_EQ(home.find("s-kept"), "kept") << id;
    EXPECT_EQ(home.find(std::string("s-") + id), "<none>") << id;
    EXPECT_EQ(read_file(home.index()), index_before) << id;
  }
  EXPECT_EQ(home.said().sessions.count("s-gone"), 0u);
  EXPECT_EQ(home.said().sessions.count("s-late"), 0u);
  EXPECT_EQ(home.said().sessions.size(), 2u);
  // The same name made again is another perch, for another session.
  make_perch(home.dir.path(), "gone", "s-again");
  EXPECT_EQ(home.find("s-again"), "gone");
  EXPECT_EQ(home.find("s-gone"), "<none>");
}

TEST(perch_lookup, a_damaged_or_foreign_overlay_costs_a_listing) {
  Home home;
  home.start_with("first", "s0");
  make_perch(home.dir.path(), "second", "s1");
  EXPECT_EQ(home.find("s1"), "second");
  const auto overlay = read_file(home.overlay());
  ASSERT_TRUE(overlay);
  for (std::size_t at = 0; at < overlay->size(); ++at) {
    std::string bad = *overlay;
    bad[at] = static_cast<char>(bad[at] ^ 0x20);
    write_file(home.overlay(), bad);
    EXPECT_EQ(home.find("s1"), "second") << at;
    EXPECT_EQ(home.find("s2"), "<none>") << at;
  }
}

TEST(perch_lookup, an_unusable_index_costs_a_listing_and_is_replaced) {
  Home home;
  make_perch(home.dir.path(), "mine", "s1");
  testsupport::TempDir elsewhere;
  const std::string unusable[] = {"", "{\"s1\":\"mine\"}", std::string(4096, 'x')};
  for (const auto& text : unusable) {
    write_file(home.index(), text);
    EXPECT_EQ(home.find("s1"), "mine");
    ASSERT_TRUE(home.reader());
    EXPECT_EQ(home.reader()->perches_of("s1"), std::vector<std::string>{"mine"});
  }
  // Another directory's index (a copied home): its stamp does not match, its answer is not
  // used.
  save(home.index(), elsewhere.path(), {{"s1", {"gone"}}}, {});
  EXPECT_EQ(home.find("s1"), "mine");
  EXPECT_EQ(home.reader()->stamp(), stamp_of(home.kivohold()));
}

// A damaged part that the answer for one session does not read must not make the refresh that
// another session's stale answer asks for forget the perches it cannot read.
TEST(perch_lookup, a_damaged_index_never_loses_a_perch) {
  Home home;
  make_perch(home.dir.path(), "k1", "s1");
  make_perch(home.dir.path(), "k2", "s2");
  home.settle();
  EXPECT_EQ(home.find("s1"), "k1");
  // Past the time an answer of no perch is believed, so the next one refreshes.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const std::string good = read_file(home.index()).value_or("");
  ASSERT_FALSE(good.empty());
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    write_file(home.index(), bad);
    fs::remove(home.overlay());
    EXPECT_EQ(home.find("s3"), "<none>") << "byte " << at;
    EXPECT_EQ(home.find("s1"), "k1") << "byte " << at;
    EXPECT_EQ(home.find("s2"), "k2") << "byte " << at;
  }
}

TEST(perch_lookup, a_failed_write_is_silent_and_leaves_no_temporary) {
  Home home;
  make_perch(home.dir.path(), "mine", "s1");
  // A directory in the index's place can be neither read nor renamed over, even by root.
  write_file(home.index() / "keep", "");
  EXPECT_EQ(home.find("s1"), "mine");
  EXPECT_EQ(home.find("s1"), "mine");
  for (const auto& entry : fs::directory_iterator(home.dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

// A perch's record in the perch system's format, written in place (the same inode).
void write_record(const fs::path& home, const std::string& name, const std::string& session,
                  const std::string& pid) {
  write_file(
      home / "kivohold" / name / "info.json",
      R"({"kivo_id":")" + name + R"(","pid":)" + pid + R"(,"session_id":")" + session + R"("})");
}

// Device, inode, change time and size: any write of the file, in place or by rename, moves it.
std::string identity_of(const fs::path& file) {
  platform::FileStat st{};
  if (platform::status_of(file, st) != 0) return "<none>";
  const timespec changed = platform::changed_time(st);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(changed.tv_sec) + "." + std::to_string(changed.tv_nsec) + ":" +
         std::to_string(st.st_size);
}

std::string find_at(const Home& home, std::string_view session, std::int64_t sweep_now) {
  StringDiagnostics err;
  auto perch = find_perch_at(home.kivohold(), session, err, sweep_now);
  EXPECT_EQ(err.str(), "");
  return perch ? perch->kivo_id : "<none>";
}

std::string scan(const Home& home, std::string_view session) {
  StringDiagnostics err;
  auto perch = scan_perches(home.kivohold(), session, err);
  return perch ? perch->kivo_id : "<none>";
}

// Perches left by ended sessions: their slices are looked at one period of the clock at a time.
void leave_ended_perches(const Home& home, int count, const std::string& dead) {
  for (int i = 0; i < count; ++i) {
    const std::string name = "ended-" + std::to_string(1000 + i);
    write_file(home.kivohold() / name / "ready", "");
    write_record(home.dir.path(), name, "s-ended-" + std::to_string(i), dead);
  }
}

// Entries the overlay holds beside the index it names; 0 when there is none for it.
std::size_t overlay_entries(const Home& home) {
  const auto base = home.reader();
  const auto over = base ? read_perch_overlay(home.overlay(), base->seed()) : std::nullopt;
  return over ? over->perches.size() + over->unsettled.size() + over->removed.size() : 0;
}

// Every stop reads the overlay whole: however many perches come, or go, one at a time, it is
// folded into a rewritten index before it holds more than a few entries, and nothing is lost.
// A perch of a live process is learnt from the listing alone; one that names no process makes the
// answer wait for a check, and so a refresh.
struct FoldCase {
  std::string name;
  bool live_writer;
};

void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

class perch_lookup_fold : public ::testing::TestWithParam<FoldCase> {};

TEST_P(perch_lookup_fold, the_overlay_is_folded_into_the_index_while_it_is_small) {
  constexpr std::size_t kFewEntries = 16;
  constexpr int kPerches = 40;
  Home home;
  home.start_with("first", "s0");
  auto id_of = [](int i) { return std::string("p").append(std::to_string(i)); };
  auto make = [&](const std::string& id) {
    if (!GetParam().live_writer) return make_perch(home.dir.path(), id, "s-" + id);
    write_file(home.kivohold() / id / "ready", "");
    write_record(home.dir.path(), id, "s-" + id, std::to_string(::getpid()));
  };
  int rewrites = 0;
  std::string index = identity_of(home.index());
  auto after_stop = [&](const std::string& why) {
    EXPECT_LE(overlay_entries(home), kFewEntries) << why;
    if (identity_of(home.index()) != index) ++rewrites;
    index = identity_of(home.index());
  };
  for (int i = 0; i < kPerches; ++i) {
    make(id_of(i));
    EXPECT_EQ(home.find("s-" + id_of(i)), id_of(i));
    after_stop("after " + id_of(i) + " came");
  }
  EXPECT_GE(rewrites, kPerches / static_cast<int>(kFewEntries + 1)) << "no fold";
  EXPECT_THAT(home.said().sessions, SizeIs(kPerches + 1));
  for (int i = 0; i < kPerches; ++i) EXPECT_EQ(home.find("s-" + id_of(i)), id_of(i));

  rewrites = 0;
  for (int i = 0; i < kPerches; ++i) {
    fs::remove_all(home.kivohold() / id_of(i));
    EXPECT_EQ(home.find("s-" + id_of(i)), "<none>");
    EXPECT_EQ(home.find("s0"), "first");
    after_stop("after " + id_of(i) + " went");
  }
  EXPECT_GE(rewrites, kPerches / static_cast<int>(kFewEntries + 1)) << "no fold";
  EXPECT_EQ(home.said().sessions,
            (std::map<std::string, std::vector<std::string>>{{"s0", {"first"}}}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, perch_lookup_fold,
    ::testing::Values(FoldCase{.name = "perches_that_name_no_process", .live_writer = false},
                      FoldCase{.name = "perches_of_a_live_process", .live_writer = true}),
    [](const auto& test) { return test.param.name; });

// A session without a live perch is checked on every stop, but what the check learns is only
// news when a record changed: a stop that finds nothing new writes no file.
TEST(perch_lookup, a_stop_that_learns_nothing_writes_no_file) {
  Home home;
  const std::string dead = std::to_string(ended_pid());
  leave_ended_perches(home, 100, dead);
  perch_of_process(home.dir.path(), "live", std::to_string(::getpid()));
  home.settle();
  EXPECT_EQ(home.find("s-nobody"), "<none>");  // no index yet: a listing, which is written
  const std::string index = identity_of(home.index());
  const std::string overlay = identity_of(home.overlay());
  ASSERT_NE(index, "<none>");
  for (int stop = 0; stop < 12; ++stop) {
    const std::int64_t now = stop * index_clock::kSlicePeriodNs;
    EXPECT_EQ(find_at(home, "s-nobody", now), "<none>") << stop;
    EXPECT_EQ(find_at(home, "s-ended-7", now), "ended-1007") << stop;
    EXPECT_EQ(find_at(home, "s1", now), "live") << stop;
  }
  EXPECT_EQ(identity_of(home.index()), index);
  EXPECT_EQ(identity_of(home.overlay()), overlay);
}

// The staleness bound of a record rewritten in place: at the next stop when its writer lived,
// and within one round of the slices (their count times kSlicePeriodNs, 30 s) when it had ended,
// while stops come at most two periods apart.
TEST(perch_lookup, a_record_rewritten_in_place_is_found_within_one_round_of_the_slices) {
  Home home;
  const std::string dead = std::to_string(ended_pid());
  const std::string alive = std::to_string(::getpid());
  leave_ended_perches(home, 200, dead);  // 13 slices of 16 at most
  perch_of_process(home.dir.path(), "watched", alive);
  home.settle();
  EXPECT_EQ(home.find("s-new"), "<none>");
  const auto reader = home.reader();
  ASSERT_TRUE(reader);
  const std::uint32_t slices = reader->slice_count();
  EXPECT_EQ(slices, 13u);
  EXPECT_THAT(reader->watched(), SizeIs(1));

  // Rewritten by a live writer: the next stop finds it.
  write_record(home.dir.path(), "watched", "s-new", alive);
  EXPECT_EQ(find_at(home, "s-new", 0), "watched");
  write_record(home.dir.path(), "watched", "s1", alive);
  EXPECT_EQ(find_at(home, "s-new", 0), "<none>");

  // Rewritten after its writer ended, at any point of the round: found within one round.
  for (const int which : {0, 99, 199}) {
    const std::string name = "ended-" + std::to_string(1000 + which);
    const std::string session = "s-took-" + std::to_string(which);
    write_record(home.dir.path(), name, session, dead);
    std::int64_t stops = 0;
    for (std::int64_t period = 0; stops <= slices; ++period, ++stops) {
      if (find_at(home, session, period * index_clock::kSlicePeriodNs) == name) break;
    }
    EXPECT_LE(stops, slices) << name;
    EXPECT_EQ(find_at(home, session, 0), scan(home, session)) << name;
    EXPECT_EQ(find_at(home, "s-ended-" + std::to_string(which), 0), "<none>") << name;
  }
}

// Many stops, each compared with the scan, while records are rewritten in place, perches come
// and go and their processes end: what must be seen at once is, and after one round of the
// slices everything is.
TEST(perch_lookup, many_stops_agree_with_the_scan_as_records_and_perches_change) {
#ifdef _WIN32
  GTEST_SKIP() << "its live writers are forked children, and Windows has no fork";
#else
  Home home;
  std::mt19937 random(20270103);
  const std::string dead = std::to_string(ended_pid());
  std::vector<pid_t> children;
  auto live_child = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    children.push_back(pid);
    return std::to_string(pid);
  };
  leave_ended_perches(home, 70, dead);
  const std::vector<std::string> sessions = {"s0", "s1", "s2", "s3", "s-ended-3", "s-ended-40"};
  home.settle();
  std::int64_t now = 0;
  auto all_agree = [&](const std::string& why) {
    for (const auto& session : sessions) {
      EXPECT_EQ(find_at(home, session, now), scan(home, session)) << why << " " << session;
    }
  };
  all_agree("first");
  int made = 0;
  for (int step = 0; step < 40; ++step) {
    const int kind = static_cast<int>(random() % 5);
    const std::string session = sessions[random() % sessions.size()];
    const std::string name = "ended-" + std::to_string(1000 + random() % 70);
    bool at_once = true;
    std::string why = "step " + std::to_string(step) + ": ";
    switch (kind) {
      case 0:  // a new perch with a live writer
        why += "new perch";
        write_file(home.kivohold() / ("new-" + std::to_string(made)) / "ready", "");
        write_record(home.dir.path(), "new-" + std::to_string(made++), session, live_child());
        break;
      case 1:  // a record of a live or recordless writer rewritten in place
        why += "watched rewrite";
        if (made == 0) continue;
        write_record(home.dir.path(), "new-" + std::to_string(random() % made), session,
                     children.empty() || random() % 2 ? "0" : std::to_string(children.back()));
        break;
      case 2:  // a record of an ended writer rewritten in place
        why += "ended rewrite of " + name;
        at_once = false;
        if (fs::exists(home.kivohold() / name)) write_record(home.dir.path(), name, session, dead);
        break;
      case 3:  // a perch goes
        why += "removal of " + name;
        fs::remove_all(home.kivohold() / name);
        break;
      case 4:  // a live writer ends
        why += "a writer ends";
        if (children.empty()) continue;
        ::kill(children.back(), SIGKILL);
        ::waitpid(children.back(), nullptr, 0);
        children.pop_back();
        break;
    }
    home.settle();
    now += index_clock::kSlicePeriodNs;
    if (at_once) all_agree(why);
    // One round of the slices, a stop each period.
    const std::uint32_t slices = home.reader() ? home.reader()->slice_count() : 0;
    EXPECT_GE(slices, 4u);
    for (std::uint32_t k = 0; k < slices; ++k) {
      now += index_clock::kSlicePeriodNs;
      for (const auto& each : sessions) find_at(home, each, now);
    }
    all_agree(why + ", a round later");
  }
  for (const pid_t pid : children) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
#endif
}

// A quiet stop takes its perch's record from the index while the record's stamp holds; any
// rewrite moves the stamp, so the next stop reads what it says now.
TEST(perch_lookup, the_session_perch_rewritten_in_place_is_read_again) {
  Home home;
  const std::string alive = std::to_string(::getpid());
  auto mode_of = [&] {
    StringDiagnostics err;
    const auto perch = find_perch(home.kivohold(), "s1", err);
    EXPECT_EQ(err.str(), "");
    return perch ? perch->mode : "<none>";
  };
  auto write = [&](const std::string& mode) {
    write_file(
        home.kivohold() / "mine" / "info.json",
        R"({"kivo_id":"mine","pid":)" + alive + R"(,"mode":")" + mode + R"(","session_id":"s1"})");
  };
  write_file(home.kivohold() / "mine" / "ready", "");
  write("listen");
  home.settle();
  EXPECT_EQ(mode_of(), "listen");
  EXPECT_EQ(mode_of(), "listen");
  for (const char* mode : {"spool", "listen", "other"}) {  // "spool" and "other": same size
    write(mode);
    EXPECT_EQ(mode_of(), mode);
    EXPECT_EQ(mode_of(), mode);
  }
}

// An index that keeps no stamp of the session's record (one read too soon after it was written,
// or an index written by hand) costs one stop the read and a write of the stamp; the stops after
// it take the record unread and write nothing.
TEST(perch_lookup, a_record_read_for_want_of_a_stamp_is_learnt_once) {
  Home home;
  perch_of_process(home.dir.path(), "mine", std::to_string(::getpid()));
  home.settle();
  save(home.index(), home.kivohold(), {{"s1", {"mine"}}}, {});  // no stamps
  EXPECT_EQ(home.find("s1"), "mine");
  const auto overlay = read_perch_overlay(home.overlay(), home.reader()->seed());
  ASSERT_TRUE(overlay);
  ASSERT_THAT(overlay->perches, SizeIs(1));
  EXPECT_NE(overlay->perches[0].record, RecordStamp{});
  const std::string written = identity_of(home.overlay());
  for (int stop = 0; stop < 3; ++stop) EXPECT_EQ(home.find("s1"), "mine") << stop;
  EXPECT_EQ(identity_of(home.overlay()), written);
  // Rewritten in place, for the same session: read again, and its new stamp learnt once more.
  perch_of_process(home.dir.path(), "mine", std::to_string(::getpid()) + " ");
  home.settle();
  EXPECT_EQ(home.find("s1"), "mine");
  const std::string rewritten = identity_of(home.overlay());
  EXPECT_NE(rewritten, written);
  EXPECT_EQ(home.find("s1"), "mine");
  EXPECT_EQ(identity_of(home.overlay()), rewritten);
}

TEST(perch_lookup, session_ids_are_kept_as_their_bytes) {
  Home home;
  const std::string odd = std::string("a\"b\\c/../d\n\xc3\xa9\0z", 15);
  write_file(home.kivohold() / "odd" / "ready", "");
  write_file(home.kivohold() / "odd" / "info.json",
             R"({"session_id":"a\"b\\c/../d\n\u00e9\u0000z"})");
  EXPECT_EQ(home.find(odd), "odd");
  EXPECT_EQ(home.reader()->perches_of(odd), std::vector<std::string>{"odd"});
  EXPECT_EQ(home.find(odd), "odd");
  EXPECT_EQ(home.find(odd.substr(0, 12)), "<none>");
}

}  // namespace
}  // namespace kivo
