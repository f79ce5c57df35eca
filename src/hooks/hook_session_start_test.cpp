#include "hooks/hook_session_start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "hooks/hook_idle.h"
#include "support/kivo_home.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::read_file;
using testsupport::write_file;

constexpr std::string_view kStartup =
    R"({"session_id":"test-session","transcript_path":"/tmp/t.jsonl","cwd":"/tmp",)"
    R"("hook_event_name":"SessionStart","source":"startup"})";

struct Output {
  std::string out, err;
};

// Every file below `root` with its content (directories and links by kind), to show that a run
// changed nothing.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(e.path(), root).string();
    if (e.is_symlink()) {
      files[rel] = "link " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      files[rel] = "dir";
    } else {
      files[rel] = read_file(e.path()).value_or("<unreadable>");
    }
  }
  return files;
}

// A home with the six-entry changelog and no perch system: the SessionStart channel applies.
class HookSessionStart : public ::testing::Test {
 protected:
  HookSessionStart() {
    write_file(home_.path() / "CHANGELOG.md", testsupport::kSixEntryChangelog);
    const std::string h = home_.path().string();
    env_ = Environment{h, h, h, "1.10.10", std::nullopt};
  }

  Output run(std::string_view payload = kStartup) { return run_with(payload, out_); }
  Output run_with(std::string_view payload, std::ostringstream& out) {
    std::istringstream in{std::string(payload)};
    StringDiagnostics err;
    EXPECT_EQ(run_hook_session_start(env_, in, out, err), 0);
    Output r{out.str(), err.str()};
    out.str("");
    return r;
  }
  fs::path sentinel() const { return home_.path() / "last-seen-version.json"; }

  testsupport::TempDir home_;
  Environment env_;
  std::ostringstream out_;
};

// The whole of stdout as the host reads it: one line holding one JSON object.
nlohmann::json parse_output(const std::string& out) {
  EXPECT_TRUE(out.ends_with('\n')) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  return nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
}

TEST_F(HookSessionStart, an_upgrade_prints_exactly_the_hosts_output_with_the_reference_block) {
  write_file(sentinel(), R"({"version":"1.10.9"})");
  const Output r = run();
  const auto block = read_file(fs::path(KIVO_SOURCE_DIR) / "tests" / "fixtures" /
                               "version_changelog_block_reference.txt");
  ASSERT_TRUE(block);
  const nlohmann::json expected = {
      {"hookSpecificOutput", {{"hookEventName", "SessionStart"}, {"additionalContext", *block}}},
      {"systemMessage",
       "kivo was updated from 1.10.9 to 1.10.10; Claude will offer to tell you "
       "what changed."},
  };
  EXPECT_EQ(parse_output(r.out), expected) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testsupport::written_sentinel(sentinel()), "1.10.10");

  EXPECT_EQ(run().out, "");  // told once: the next session start is quiet
}

TEST_F(HookSessionStart, the_context_is_the_block_hook_idle_enqueues) {
  testsupport::TempDir stop_home;  // the same upgrade on a machine with a perch system
  testsupport::make_perch(stop_home.path(), "test-kivo", "test-session");
  write_file(stop_home.path() / "CHANGELOG.md", testsupport::kSixEntryChangelog);
  write_file(stop_home.path() / "last-seen-version.json", R"({"version":"1.10.5"})");
  const std::string h = stop_home.path().string();
  std::istringstream stop_payload{R"({"session_id":"test-session"})"};
  StringDiagnostics stop_err;
  run_hook_idle(Environment{h, h, h, "1.10.10", std::nullopt}, stop_payload, stop_err, "/none");
  const auto rows =
      testsupport::spool_rows(stop_home.path() / "kivohold" / "test-kivo" / "spool.db");
  ASSERT_EQ(rows.size(), 1u) << stop_err.str();

  write_file(sentinel(), R"({"version":"1.10.5"})");
  const auto output = parse_output(run().out);
  EXPECT_EQ(output["hookSpecificOutput"]["additionalContext"], rows[0].second);
  EXPECT_EQ(output["systemMessage"],
            "kivo was updated from 1.10.5 to 1.10.10; Claude will offer to tell you what changed.");
}

TEST_F(HookSessionStart, sentinel_states_are_handled_as_hook_idle_handles_them) {
  for (const auto& c : testsupport::kSentinelCases) {
    SCOPED_TRACE(std::string(c.before.value_or("<absent>")));
    fs::remove(sentinel());
    if (c.before) write_file(sentinel(), *c.before);

    const Output r = run();
    EXPECT_EQ(testsupport::sentinel_as_expected(sentinel(), c), c.after);
    EXPECT_EQ(r.err, "");
    if (c.announces) {
      EXPECT_EQ(parse_output(r.out)["hookSpecificOutput"]["hookEventName"], "SessionStart");
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

// The same announcement policy as the Stop hook's: off records silently, below the level waits.
TEST_F(HookSessionStart, the_announce_settings_hold_it_back_as_they_hold_back_hook_idle) {
  write_file(sentinel(), R"({"version":"1.10.9"})");
  env_.version_changelog_level = "minor";
  EXPECT_EQ(run().out, "");
  EXPECT_EQ(read_file(sentinel()), R"({"version":"1.10.9"})");

  env_.version_changelog_level.reset();
  write_file(home_.path() / "kivo-settings.json", R"({"announce":false})");
  EXPECT_EQ(run().out, "");
  EXPECT_EQ(testsupport::written_sentinel(sentinel()), "1.10.10");
}

// Nothing in the payload is needed to announce, so no source and no kind of input holds the
// news back; the malformed ones are still reported.
TEST_F(HookSessionStart, every_source_and_every_payload_announces_once) {
  struct Case {
    std::string payload;
    bool complains;
  } cases[] = {
      {std::string(kStartup), false},
      {R"({"session_id":"s","hook_event_name":"SessionStart","source":"resume"})", false},
      {R"({"session_id":"s","hook_event_name":"SessionStart","source":"clear"})", false},
      {R"({"session_id":"s","hook_event_name":"SessionStart","source":"compact"})", false},
      {R"({"source":"a-source-of-tomorrow","model":"m","agent_type":"x"})", false},
      {"", false},
      {"\xff{{not json", true},
      {R"(["startup"])", true},
      {R"({"source":"startup","pad":")" + std::string(4 << 20, 'x') + "\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 60));
    write_file(sentinel(), R"({"version":"1.10.9"})");
    const Output r = run(c.payload);
    EXPECT_TRUE(parse_output(r.out).is_object()) << r.out;
    EXPECT_EQ(r.err.starts_with("kivo: "), c.complains) << r.err;
    EXPECT_EQ(run(c.payload).out, "");
  }
}

// Where a perch system runs, the Stop hook and the spool own the announcement: the session start
// must not even take the lock.
TEST_F(HookSessionStart, a_perch_system_leaves_it_silent_and_every_file_as_it_was) {
  const std::pair<const char*, std::function<void(const fs::path&)>> perch_systems[] = {
      {"empty kivohold", [](const fs::path& kivohold) { fs::create_directories(kivohold); }},
      {"a perch",
       [](const fs::path& kivohold) {
         testsupport::make_perch(kivohold.parent_path(), "test-kivo", "test-session");
       }},
      {"kivohold a file", [](const fs::path& kivohold) { write_file(kivohold, "not a dir"); }},
      {"kivohold a dangling link",
       [](const fs::path& kivohold) { fs::create_symlink("gone", kivohold); }},
  };
  const std::optional<std::string> sentinels[] = {std::nullopt, "garbage",
                                                  R"({"version":"1.10.9"})"};
  for (const auto& [name, make_perch_system] : perch_systems) {
    for (const auto& before : sentinels) {
      SCOPED_TRACE(std::string(name) + ", sentinel " + before.value_or("<absent>"));
      fs::remove_all(home_.path() / "kivohold");
      fs::remove(sentinel());
      if (before) write_file(sentinel(), *before);
      make_perch_system(home_.path() / "kivohold");
      const auto files = tree(home_.path());

      const Output r = run();
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(tree(home_.path()), files);
    }
  }
}

TEST_F(HookSessionStart, a_missing_home_is_created_and_the_first_install_recorded) {
  const fs::path home = home_.path() / "not" / "yet";
  env_.zor_home = home.string();
  const Output r = run();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testsupport::written_sentinel(home / "last-seen-version.json"), "1.10.10");

  env_.zor_home.reset();  // and the default, $HOME/.zor
  EXPECT_EQ(run().out, "");
  EXPECT_EQ(testsupport::written_sentinel(home_.path() / ".zor" / "last-seen-version.json"),
            "1.10.10");
}

TEST_F(HookSessionStart, an_output_that_cannot_be_written_leaves_the_upgrade_for_the_next_start) {
  write_file(sentinel(), R"({"version":"1.10.9"})");
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);  // as a closed or full stdout leaves it
  const Output failed = run_with(kStartup, broken);
  EXPECT_THAT(failed.err, HasSubstr("kivo: cannot write the announcement"));
  EXPECT_EQ(read_file(sentinel()), R"({"version":"1.10.9"})");

  EXPECT_TRUE(parse_output(run().out).is_object());
  EXPECT_EQ(testsupport::written_sentinel(sentinel()), "1.10.10");
}

TEST_F(HookSessionStart, homes_and_sentinels_it_cannot_use_are_reported_and_left_alone) {
  fs::create_directories(sentinel() / "inside");
  Output r = run();
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::StartsWith("kivo: hook-session-start: "));
  EXPECT_TRUE(fs::is_directory(sentinel() / "inside"));

  const fs::path file_home = home_.path() / "zor-file";
  write_file(file_home, "a file");
  env_.zor_home = file_home.string();
  r = run();
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("kivo: ZOR_HOME " + file_home.string() + " is not a directory"));
  EXPECT_EQ(read_file(file_home), "a file");

  env_.zor_home.reset();
  env_.home.reset();
  r = run();
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("kivo: ")) << r.err;
}

}  // namespace
}  // namespace kivo
