#include "perch_index.h"

#include <gtest/gtest.h>

#include <sstream>

#include "perch.h"
#include "support/kivo_home.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testsupport::make_perch;
using testsupport::read_file;
using testsupport::write_file;

struct Home {
  testsupport::TempDir dir;
  fs::path kivohold() const { return dir.path() / kPerchDir; }
  fs::path index() const { return dir.path() / kPerchIndexFile; }
  // The found perch's id, "<none>" when there is none; diagnostics must stay empty.
  std::string find(std::string_view session) const {
    std::ostringstream err;
    auto perch = find_perch(kivohold(), session, err);
    EXPECT_EQ(err.str(), "");
    return perch ? perch->kivo_id : "<none>";
  }
  void remember(std::string_view session, std::string_view perch) const {
    auto index = PerchIndex::load(this->index());
    index.remember(session, perch);
    ASSERT_TRUE(index.save(this->index()));
  }
};

TEST(perch_index, a_remembered_perch_is_returned_while_it_checks_out) {
  Home home;
  make_perch(home.dir.path(), "zeta", "s1");
  EXPECT_EQ(home.find("s1"), "zeta");  // a scan, which the index learns
  EXPECT_EQ(PerchIndex::load(home.index()).perch_of("s1"), "zeta");

  // A smaller name would win a scan: the remembered perch still answers, no scan is made.
  make_perch(home.dir.path(), "beta", "s1");
  EXPECT_EQ(home.find("s1"), "zeta");

  // Once the remembered perch no longer checks out, the scan decides and the index follows.
  fs::remove(home.kivohold() / "zeta" / "ready");
  EXPECT_EQ(home.find("s1"), "beta");
  EXPECT_EQ(PerchIndex::load(home.index()).perch_of("s1"), "beta");
}

TEST(perch_index, a_stale_or_hostile_entry_falls_back_to_the_scan) {
  Home home;
  make_perch(home.dir.path(), "mine", "s1");
  make_perch(home.dir.path(), "other", "s2");
  write_file(home.kivohold() / "plain-file", R"({"session_id":"s1"})");
  write_file(home.kivohold() / "unready" / "info.json", R"({"session_id":"s1"})");
  // Each entry names something that a path built from it would reach, or a perch that is not
  // the session's any more; none may be returned as it stands.
  for (std::string_view stale : {"other", "gone", "plain-file", "unready", "../kivohold/mine",
                                 "./mine", "mine/", "", ".", ".."}) {
    home.remember("s1", stale);
    EXPECT_EQ(home.find("s1"), "mine") << stale;
    EXPECT_EQ(PerchIndex::load(home.index()).perch_of("s1"), "mine") << stale;
  }
}

TEST(perch_index, an_unusable_index_counts_as_empty_and_is_replaced) {
  Home home;
  make_perch(home.dir.path(), "mine", "s1");
  const std::string unusable[] = {"", "{\"s1\":", "[\"mine\"]", "{\"s1\":7}",
                                  "{\"s1\":\"mine\"}" + std::string(PerchIndex::kMaxBytes, ' ')};
  for (const auto& text : unusable) {
    write_file(home.index(), text);
    EXPECT_TRUE(PerchIndex::load(home.index()).entries().empty()) << text.substr(0, 20);
    EXPECT_EQ(home.find("s1"), "mine");
    EXPECT_EQ(read_file(home.index()), R"({"s1":"mine"})");
  }
}

TEST(perch_index, no_perch_found_writes_nothing) {
  Home home;
  make_perch(home.dir.path(), "other", "s2");
  EXPECT_EQ(home.find("s1"), "<none>");
  EXPECT_FALSE(fs::exists(home.index()));
}

TEST(perch_index, a_failed_write_is_silent_and_leaves_no_temporary) {
  Home home;
  make_perch(home.dir.path(), "mine", "s1");
  // A directory in the index's place can be neither read nor renamed over, even by root.
  write_file(home.index() / "keep", "");
  EXPECT_EQ(home.find("s1"), "mine");
  EXPECT_EQ(home.find("s1"), "mine");
  for (const auto& entry : fs::directory_iterator(home.dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST(perch_index, session_ids_are_kept_as_json_strings) {
  Home home;
  const std::string odd = "a\"b\\c/../d\n\xc3\xa9";
  make_perch(home.dir.path(), "odd", "placeholder");
  write_file(home.kivohold() / "odd" / "info.json", R"({"session_id":"a\"b\\c/../d\n\u00e9"})");
  EXPECT_EQ(home.find(odd), "odd");
  EXPECT_EQ(PerchIndex::load(home.index()).perch_of(odd), "odd");
  EXPECT_EQ(home.find(odd), "odd");
}

std::string numbered(char prefix, std::size_t i) {
  std::string text(1, prefix);
  text += std::to_string(i);
  return text;
}

TEST(perch_index, keeps_the_newest_entries_and_one_per_session) {
  testsupport::TempDir dir;
  const auto file = dir.path() / kPerchIndexFile;
  PerchIndex index;
  for (std::size_t i = 0; i < PerchIndex::kMaxEntries + 2; ++i) {
    index.remember(numbered('s', i), numbered('p', i));
  }
  index.remember("s5", "moved");  // again: its old entry goes, so nothing else has to
  ASSERT_TRUE(index.save(file));

  const auto loaded = PerchIndex::load(file);
  ASSERT_EQ(loaded.entries().size(), PerchIndex::kMaxEntries);
  EXPECT_EQ(loaded.perch_of("s1"), std::nullopt);
  EXPECT_EQ(loaded.entries().front(), std::make_pair(std::string("s2"), std::string("p2")));
  EXPECT_EQ(loaded.entries().back(), std::make_pair(std::string("s5"), std::string("moved")));
}

}  // namespace
}  // namespace kivo
