/*
 * Tests how the scan of a home's kivohold picks the perch of a session, which names count as plain
 * path components, and when a remembered record may stand in for reading info.json. The cases
 * build real directories in a temporary home, since readiness, links and change times come from
 * the file system. Diagnostics are collected in a string, so a case can check what was reported as
 * well as what was found.
 */
#include "perch/perch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/unique_fd.h"
#include "support/kivo_home.h"
#include "sys/platform.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testsupport::make_perch;
using testsupport::write_file;

// These cases are about the scan; perch_lookup_test has the index in front of it, and the rules
// that both must keep.
std::string found(const fs::path& home, std::string_view session, StringDiagnostics& err) {
  auto perch = scan_perches(home / "kivohold", session, err);
  return perch ? perch->kivo_id : "<none>";
}

TEST(perch, the_ready_perch_of_the_session_is_found) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test body, so the whole case is skipped here, not just its link
  // part.
  GTEST_SKIP() << "libstdc++ makes no symbolic links on Windows";
#endif
  testsupport::TempDir home;
  StringDiagnostics err;
  EXPECT_EQ(found(home.path(), "s1", err), "<none>");  // no kivohold at all

  make_perch(home.path(), "other", "s2");
  make_perch(home.path(), "not-ready", "s1");
  // The record still names s1, so only the missing ready file keeps this perch out.
  fs::remove(home.path() / "kivohold" / "not-ready" / "ready");
  make_perch(home.path(), "prefix", "s1-longer");  // contains the id's bytes, is another id
  write_file(home.path() / "kivohold" / "plain-file", "s1");
  EXPECT_EQ(found(home.path(), "s1", err), "<none>");

  // A link to a perch kept elsewhere is followed like any path.
  make_perch(home.path() / "elsewhere", "linked", "s1");
  fs::create_directory_symlink(home.path() / "elsewhere" / "kivohold" / "linked",
                               home.path() / "kivohold" / "zz-link");
  // The answer carries the link's own name, not "linked", the name of its target.
  EXPECT_EQ(found(home.path(), "s1", err), "zz-link");

  make_perch(home.path(), "zeta", "s1", "live");
  // Made after zeta and with zz-link still matching s1, so beta can't win by having been made
  // first.
  make_perch(home.path(), "beta", "s1", "live");
  auto perch = scan_perches(home.path() / "kivohold", "s1", err);
  ASSERT_TRUE(perch);
  EXPECT_EQ(perch->kivo_id, "beta");  // several matches: the smallest name, every time
  EXPECT_EQ(perch->dir(), home.path() / "kivohold" / "beta");
  EXPECT_EQ(perch->mode, "live");
  // One collector spans every lookup above, so the missing kivohold, the unready perch and the
  // plain file must all have passed without a report.
  EXPECT_EQ(err.str(), "");
}

TEST(perch, a_session_id_written_with_escapes_still_matches) {
  testsupport::TempDir home;
  write_file(home.path() / "kivohold" / "k" / "ready", "");
  write_file(home.path() / "kivohold" / "k" / "info.json", R"({"session_id":"a\/b\u0063"})");
  StringDiagnostics err;
  EXPECT_EQ(found(home.path(), "a/bc", err), "k");
}

TEST(perch, malformed_records_are_reported_and_skipped) {
  testsupport::TempDir home;
  const auto kivohold = home.path() / "kivohold";
  // In order: an object that is never closed, an array, and a bare string. Each contains the id's
  // letters, so finding them in the text must not be enough for a match.
  const std::string_view bad[] = {"{\"session_id\":\"s1\"", "[\"s1\"]", "\"s1\\u0000\""};
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    const auto dir = kivohold / ("bad" + std::to_string(i));
    write_file(dir / "ready", "");
    write_file(dir / "info.json", bad[i]);
  }
  write_file(kivohold / "bad-dir" / "ready", "");
  // A directory in the record's place makes reading it fail with EISDIR, whose text is expected
  // below.
  fs::create_directories(kivohold / "bad-dir" / "info.json");
  write_file(kivohold / "bad-big" / "ready", "");
  // 71680 spaces plus the four bytes of the quoted id make 71684, over the limit of 65536.
  write_file(kivohold / "bad-big" / "info.json", std::string(70 * 1024, ' ') + "\"s1\"");
  // A perch that is not ready yet may be half written: its record is no problem to report.
  write_file(kivohold / "unready" / "info.json", "{\"session_id\":");
  make_perch(home.path(), "good", "s1");

  StringDiagnostics err;
  EXPECT_EQ(found(home.path(), "s1", err), "good");
  const auto record = [&](std::string_view name) {
    return (kivohold / name / "info.json").string();
  };
  for (const std::string& line : {
           record("bad0") + " is not a JSON object",
           record("bad1") + " is not a JSON object",
           record("bad2") + " is not a JSON object",
           "cannot read " + record("bad-dir") + ": Is a directory",
           record("bad-big") + " is larger than 64 KiB",
       }) {
    // Looking for substrings leaves the order of the reports open, as a directory lists its
    // entries in no fixed order.
    EXPECT_THAT(err.str(), ::testing::HasSubstr("kivo: skipping perch: " + line + "\n"));
  }
  EXPECT_THAT(err.str(), ::testing::Not(::testing::HasSubstr("unready")));
}

TEST(perch, plain_components) {
  for (std::string_view ok : {"test-live", "a.b", "..."}) EXPECT_TRUE(is_plain_component(ok));
  // The explicit length keeps the NUL inside the name; built from the literal alone, the view
  // would end at "a", which is a plain component.
  const std::string_view bad[] = {"", ".", "..", "a/b", "/", std::string_view("a\0b", 3)};
  for (std::string_view name : bad) {
    EXPECT_FALSE(is_plain_component(name)) << name;
  }
}

// A record is read again whenever it may differ from what its stamp said: rewritten in place
// (another size, or the same size at a later change time), replaced by a rename, removed, or its
// perch no longer ready. Only an untouched record is taken as it was.
TEST(perch, a_record_is_taken_unread_only_while_its_stamp_holds) {
  // `unread` is whether the remembered record should still be accepted after `change` has run.
  struct Case {
    const char* what;
    void (*change)(const fs::path& perch);
    bool unread;
  };
  const Case cases[] = {
      {.what = "untouched", .change = [](const fs::path&) {}, .unread = true},
      {.what = "rewritten in place, same size",
       .change =
           [](const fs::path& perch) {
             std::string text = testsupport::read_file(perch / "info.json").value_or("");
             // Both quoted ids are four bytes, so the size stays the same and only the times can
             // tell.
             text.replace(text.find("\"s1\""), 4, "\"s9\"");
             // Outlasts the kernel's clock tick; a rewrite within the same tick could keep the old
             // change time and go unnoticed.
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             write_file(perch / "info.json", text);
           },
       .unread = false},
      {.what = "rewritten in place, longer",
       .change =
           [](const fs::path& perch) {
             // Needs no sleep, since the size differs even within one tick.
             write_file(perch / "info.json", R"({"session_id":"s1","mode":"listen","pid":7})");
           },
       .unread = false},
      {.what = "replaced by a rename",
       .change =
           [](const fs::path& perch) {
             // Both files exist until the rename, so they can't share an inode.
             write_file(perch / "next.json", R"({"session_id":"s1","mode":"listen"})");
             fs::rename(perch / "next.json", perch / "info.json");
           },
       .unread = false},
      {.what = "removed",
       .change = [](const fs::path& perch) { fs::remove(perch / "info.json"); },
       .unread = false},
      {.what = "no longer ready",
       .change = [](const fs::path& perch) { fs::remove(perch / "ready"); },
       .unread = false},
  };
  // Removing the ready file leaves the metadata of info.json as it was, so the last case passes
  // only if readiness is looked at separately.
  for (const auto& c : cases) {
    testsupport::TempDir home;
    make_perch(home.path(), "p", "s1");
    const fs::path kivohold = home.path() / "kivohold";
    const common::UniqueFd hold(platform::open_directory(kivohold));
    const PerchState before = perch_state(hold.get(), kivohold, "p", nullptr);
    ASSERT_EQ(before.kind, PerchState::Kind::ready) << c.what;
    // An empty stamp is always refused, so with one the changed cases would pass without testing
    // anything.
    EXPECT_NE(before.stamp, RecordStamp{}) << c.what;
    c.change(kivohold / "p");
    const auto unread = perch_state_unchanged(hold.get(), platform::utf8_name(kivohold), "p",
                                              before.stamp, PerchRecord{"s1", "listen", 0});
    EXPECT_EQ(unread.has_value(), c.unread) << c.what;
    if (unread) {
      EXPECT_EQ(unread->kind, PerchState::Kind::ready) << c.what;
      EXPECT_EQ(unread->record.session, "s1") << c.what;
      EXPECT_EQ(unread->record.mode, "listen") << c.what;
    }
  }
  // A stamp of nothing known is never taken.
  testsupport::TempDir home;
  make_perch(home.path(), "p", "s1");
  const fs::path kivohold = home.path() / "kivohold";
  const common::UniqueFd hold(platform::open_directory(kivohold));
  // The perch is ready and untouched, so the empty stamp is the only ground for refusal.
  EXPECT_FALSE(perch_state_unchanged(hold.get(), platform::utf8_name(kivohold), "p", RecordStamp{},
                                     PerchRecord{"s1", "listen", 0}));
}

}  // namespace
}  // namespace kivo
