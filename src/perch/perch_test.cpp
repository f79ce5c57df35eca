#include "perch/perch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/kivo_home.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testsupport::make_perch;
using testsupport::write_file;

// These cases are about the scan; perch_index_test has the index in front of it.
std::string found(const fs::path& home, std::string_view session, StringDiagnostics& err,
                  decltype(&scan_perches) find = scan_perches) {
  auto perch = find(home / "kivohold", session, err);
  return perch ? perch->kivo_id : "<none>";
}

TEST(perch, the_ready_perch_of_the_session_is_found) {
  testsupport::TempDir home;
  StringDiagnostics err;
  EXPECT_EQ(found(home.path(), "s1", err), "<none>");  // no kivohold at all

  make_perch(home.path(), "other", "s2");
  make_perch(home.path(), "not-ready", "s1");
  fs::remove(home.path() / "kivohold" / "not-ready" / "ready");
  make_perch(home.path(), "prefix", "s1-longer");  // contains the id's bytes, is another id
  write_file(home.path() / "kivohold" / "plain-file", "s1");
  EXPECT_EQ(found(home.path(), "s1", err), "<none>");

  // A link to a perch kept elsewhere is followed like any path.
  make_perch(home.path() / "elsewhere", "linked", "s1");
  fs::create_directory_symlink(home.path() / "elsewhere" / "kivohold" / "linked",
                               home.path() / "kivohold" / "zz-link");
  EXPECT_EQ(found(home.path(), "s1", err), "zz-link");

  make_perch(home.path(), "zeta", "s1", "live");
  make_perch(home.path(), "beta", "s1", "live");
  auto perch = scan_perches(home.path() / "kivohold", "s1", err);
  ASSERT_TRUE(perch);
  EXPECT_EQ(perch->kivo_id, "beta");  // several matches: the smallest name, every time
  EXPECT_EQ(perch->dir, home.path() / "kivohold" / "beta");
  EXPECT_EQ(perch->mode, "live");
  EXPECT_EQ(err.str(), "");
}

// A process id that no process has any more: a child that has been reaped.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

void perch_of_process(const fs::path& home, const std::string& name, const std::string& pid) {
  write_file(home / "kivohold" / name / "ready", "");
  write_file(home / "kivohold" / name / "info.json",
             R"({"kivo_id":")" + name + R"(","pid":)" + pid + R"(,"session_id":"s1"})");
}

TEST(perch, a_perch_whose_process_lives_wins_then_the_smallest_name) {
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
  const std::string_view bad[] = {"{\"session_id\":\"s1\"", "[\"s1\"]", "\"s1\\u0000\""};
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    const auto dir = kivohold / ("bad" + std::to_string(i));
    write_file(dir / "ready", "");
    write_file(dir / "info.json", bad[i]);
  }
  write_file(kivohold / "bad-dir" / "ready", "");
  fs::create_directories(kivohold / "bad-dir" / "info.json");
  write_file(kivohold / "bad-big" / "ready", "");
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
    EXPECT_THAT(err.str(), ::testing::HasSubstr("kivo: skipping perch: " + line + "\n"));
  }
  EXPECT_THAT(err.str(), ::testing::Not(::testing::HasSubstr("unready")));
}

TEST(perch, the_session_id_never_becomes_a_path) {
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

TEST(perch, plain_components) {
  for (std::string_view ok : {"test-live", "a.b", "..."}) EXPECT_TRUE(is_plain_component(ok));
  const std::string_view bad[] = {"", ".", "..", "a/b", "/", std::string_view("a\0b", 3)};
  for (std::string_view name : bad) {
    EXPECT_FALSE(is_plain_component(name)) << name;
  }
}

}  // namespace
}  // namespace kivo
