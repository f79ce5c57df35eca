/*
 * Checks that a saved index gives back what was put in, and that a damaged one yields either a
 * refusal or a right answer. Both tests save through the fixture, which takes the stamp of a real
 * directory, so that directory is created first. They then open the file with PerchIndexReader and
 * compare stamp, unsettled names, answers by session and a full load with the sessions saved. A
 * refusal may come at open or later, from a single query.
 */
#include "perch_index/perch_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>

#include "perch/perch.h"
#include "perch_index/perch_index_fixture.h"
#include "support/kivo_home.h"

namespace kivo {
namespace {

using ::testing::SizeIs;

namespace fs = std::filesystem;
using perch_fixture::save;
using perch_fixture::Sessions;
using perch_fixture::stamp_of;
using testsupport::make_perch;
using testsupport::read_file;
using testsupport::write_file;

// Gives count + 1 sessions: even at 0 there is "shared", whose three names are out of order so
// that sorting shows.
Sessions many_sessions(std::size_t count) {
  Sessions sessions;
  for (std::size_t i = 0; i < count; ++i) {
    sessions["session-" + std::to_string(i)] = {"perch-" + std::to_string(i)};
  }
  sessions["shared"] = {"zeta", "alpha", "mu"};
  return sessions;
}

TEST(perch_index, answers_every_session_by_key_and_reads_back_whole) {
  for (std::size_t count : {0, 1, 5000}) {  // 5000: slots and records far past the first read
    testsupport::TempDir home;
    const auto file = home.path() / kPerchIndexFile;
    const auto hold = home.path() / kPerchDir;  // the stamp's directory; the index lies beside it
    fs::create_directory(hold);
    const Sessions sessions = many_sessions(count);
    // The round with count 1 saves an untrusted index, so both values of the flag are read back.
    save(file, hold, sessions, {"not-ready", "half-written"}, count != 1);

    const auto reader = PerchIndexReader::open(file);
    ASSERT_TRUE(reader) << count;
    EXPECT_EQ(reader->stamp(), stamp_of(hold));
    EXPECT_EQ(reader->trusted(), count != 1);
    EXPECT_EQ(reader->unsettled(), (std::vector<std::string_view>{"not-ready", "half-written"}));
    for (const auto& [session, names] : sessions) {
      auto sorted = names;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(reader->perches_of(session), sorted) << session;
    }
    // An unknown or empty session must give an engaged, empty list; nullopt, which stands for a
    // refusal, would fail here.
    EXPECT_EQ(reader->perches_of("nobody"), std::vector<std::string>{});
    EXPECT_EQ(reader->perches_of(""), std::vector<std::string>{});

    PerchIndex all;
    ASSERT_TRUE(reader->load_all(all));
    Sessions loaded;
    for (const auto& entry : all.perches) {
      loaded[std::string(entry.session)].emplace_back(entry.name);
    }
    // Both sides are sorted, as load_all is not held to an order of names within a session.
    for (auto& [session, names] : loaded) std::sort(names.begin(), names.end());
    auto expected = sessions;
    for (auto& [session, names] : expected) std::sort(names.begin(), names.end());
    EXPECT_EQ(loaded, expected);
    EXPECT_THAT(all.unsettled, SizeIs(2u));
  }
}

// Whatever byte of an index is damaged, it is refused, or what it answers is still right.
TEST(perch_index, a_damaged_index_never_gives_a_wrong_answer) {
  testsupport::TempDir home;
  const auto file = home.path() / kPerchIndexFile;
  const auto hold = home.path() / kPerchDir;
  fs::create_directory(hold);
  const Sessions sessions = {{"s1", {"p1"}}, {"s2", {"p2", "p3"}}, {"s3", {"p4"}}};
  save(file, hold, sessions, {"u1"});
  const std::string good = *read_file(file);
  // Once open succeeds, the stamp and unsettled names must be right, while perches_of and load_all
  // may still refuse.
  auto check = [&](const std::string& bytes, const std::string& what) {
    write_file(file, bytes);
    const auto reader = PerchIndexReader::open(file);
    if (!reader) return;
    EXPECT_EQ(reader->stamp(), stamp_of(hold)) << what;
    EXPECT_EQ(reader->unsettled(), std::vector<std::string_view>{"u1"}) << what;
    for (const auto& [session, names] : sessions) {
      const auto answer = reader->perches_of(session);
      EXPECT_TRUE(!answer || *answer == names) << what << ", " << session;
    }
    const auto none = reader->perches_of("nobody");
    EXPECT_TRUE(!none || none->empty()) << what;
    PerchIndex all;
    // Four perches were saved: one for s1, two for s2, one for s3.
    EXPECT_TRUE(!reader->load_all(all) || all.perches.size() == 4) << what;
  };
  for (std::size_t at = 0; at < good.size(); ++at) {
    // Flips the lowest and then the highest bit, each in a fresh copy, so one byte differs at a
    // time.
    for (unsigned char flip : {0x01, 0x80}) {
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] ^ flip);
      check(bad, "byte " + std::to_string(at) + " ^ " + std::to_string(flip));
    }
  }
  check(good.substr(0, good.size() - 1), "truncated");
  check(good + '\0', "grown");
  check(std::string(good.size(), '\0'), "zeroed");
  check("", "empty");
  // A name that would reach outside kivohold is refused with the whole file.
  save(file, hold, {{"s1", {"../victim"}}}, {});
  // Open may accept this file, but then the query must give nullopt: even an empty list would
  // fail.
  EXPECT_FALSE(PerchIndexReader::open(file) && PerchIndexReader::open(file)->perches_of("s1"));
  save(file, hold, {}, {"../victim"});
  // As an unsettled name, it must be refused at open already.
  EXPECT_FALSE(PerchIndexReader::open(file));
}

}  // namespace
}  // namespace kivo
