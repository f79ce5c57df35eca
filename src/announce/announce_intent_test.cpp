#include "announce/announce_intent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/kivo_home.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

AnnounceIntent intent(const char* old_version, const char* new_version, const char* key) {
  return {*SemVer::parse(old_version), *SemVer::parse(new_version), "2049:1311:1767400000.5:22",
          "kivohold/test-kivo", key};
}

std::string said(const std::optional<AnnounceIntent>& read) {
  if (!read) return "<none>";
  return read->old_version.text() + ">" + read->new_version.text() + " " + read->sentinel_identity +
         " " + read->spool + " " + read->key;
}

// The record a crash leaves when it tears the write of `next` over `before` after `at` bytes:
// the new bytes up to there, the old ones after.
std::string torn(const std::string& before, const std::string& next, std::size_t at) {
  std::string out = next.substr(0, at);
  if (before.size() > at) out += before.substr(at);
  return out;
}

// A record overwritten in place and torn anywhere reads as the one it overwrote, as none, or (torn
// only in what follows it) as the new one whole: never as a mix of the two, which could name the
// new transition with the old key, already committed, and so take an announcement that never
// happened for done.
TEST(announce_intent, a_torn_overwrite_reads_as_the_record_before_or_as_none) {
  struct Case {
    const char* what;
    bool before_checked;  // the record before has a check (this writer's) or not (the last one's)
    AnnounceIntent before;
    AnnounceIntent next;
  };
  const Case cases[] = {
      {.what = "after a record without a check",
       .before_checked = false,
       .before = intent("1.10.8", "1.10.9", "1.10.9#a"),
       .next = intent("1.10.9", "1.10.10", "1.10.10#b")},
      {.what = "after a longer record",
       .before_checked = true,
       .before = intent("1.10.8", "1.10.9-rc.1234567", "1.10.9-rc.1234567#a"),
       .next = intent("1.10.9", "1.10.10", "1.10.10#b")},
      {.what = "after a shorter record",
       .before_checked = true,
       .before = intent("1.1.8", "1.1.9", "1.1.9#a"),
       .next = intent("1.10.9", "1.10.10", "1.10.10#bcd")},
  };
  for (const auto& c : cases) {
    testsupport::TempDir home;
    const fs::path file = home.path() / kAnnounceIntentFile;
    if (c.before_checked) {
      write_announce_intent(home.path(), c.before);
    } else {
      write_file(file, R"({"old":"1.10.8","new":"1.10.9","sentinel":")" +
                           c.before.sentinel_identity + R"(","spool":")" + c.before.spool +
                           R"(","key":")" + c.before.key + "\"}\n");
    }
    StringDiagnostics err;
    ASSERT_EQ(said(read_announce_intent(home.path(), err)), said(c.before)) << c.what;
    const std::string before = read_file(file).value_or("");
    write_announce_intent(home.path(), c.next);
    const std::string next = read_file(file).value_or("");
    EXPECT_EQ(said(read_announce_intent(home.path(), err)), said(c.next)) << c.what;
    EXPECT_GE(next.size(), std::min<std::size_t>(before.size(), 4096)) << c.what;
    for (std::size_t at = 0; at < next.size(); ++at) {
      write_file(file, torn(before, next, at));
      const std::string read = said(read_announce_intent(home.path(), err));
      EXPECT_THAT(read, ::testing::AnyOf(said(c.before), "<none>", said(c.next)))
          << c.what << ", torn at " << at;
      if (read == said(c.next)) {
        EXPECT_GE(at, next.find_last_of('}')) << c.what << ", torn at " << at;
      }
    }
  }
}

// Overwritten, not truncated: a shorter record keeps the file's length, padded, and reads as
// itself; a record with a check that does not match its fields reads as none.
TEST(announce_intent, an_overwrite_keeps_the_length_and_a_wrong_check_reads_as_none) {
  testsupport::TempDir home;
  const fs::path file = home.path() / kAnnounceIntentFile;
  write_announce_intent(home.path(), intent("1.10.8", "1.10.9-rc.1234567", "a-long-key-0123456"));
  const auto length = fs::file_size(file);
  write_announce_intent(home.path(), intent("1.1.8", "1.1.9", "k"));
  EXPECT_EQ(fs::file_size(file), length);
  StringDiagnostics err;
  EXPECT_EQ(said(read_announce_intent(home.path(), err)), said(intent("1.1.8", "1.1.9", "k")));
  EXPECT_EQ(err.str(), "");
  std::string text = read_file(file).value_or("");
  text.replace(text.find("\"k\""), 3, "\"j\"");
  write_file(file, text);
  EXPECT_EQ(said(read_announce_intent(home.path(), err)), "<none>");
  EXPECT_THAT(err.str(), ::testing::HasSubstr("not a record of an announcement"));
  // A file far longer than any record (not this writer's) is not padded to: it is cut.
  write_file(file, std::string(5000, 'x'));
  write_announce_intent(home.path(), intent("1.1.8", "1.1.9", "k"));
  EXPECT_LT(fs::file_size(file), 4096u);
  EXPECT_EQ(said(read_announce_intent(home.path(), err)), said(intent("1.1.8", "1.1.9", "k")));
}

}  // namespace
}  // namespace kivo
