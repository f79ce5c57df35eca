#include "commands/changelog_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/kivo_home.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testsupport::write_file;

// A changelog with a preamble, an unreleased section, CR LF lines, an undated entry, a
// pre-release, a duplicate and an entry newer than the own version 1.10.10.
constexpr std::string_view kChangelog =
    "# Changelog\n\nAll notable changes.\n\n"
    "## [1.11.0] - 2026-06-01\n\n- Not out yet.\n\n"
    "## [1.10.10] - 2026-05-16\r\n\r\n- Ten.\r\n\r\n### Fixed\r\n- Also ten.\r\n\r\n"
    "## [1.10.10-rc.1]\n\n- Candidate.\n\n"
    "## [1.10.9] - 2026-05-15\n\n- Nine.\n\n"
    "## [1.10.9] - 2020-01-01\n\n- Nine again.\n\n"
    "## [1.10.8] - 2026-05-14\n- Eight.\n";

class changelog_command : public ::testing::Test {
 protected:
  changelog_command() {
    write_file(home_.path() / "CHANGELOG.md", kChangelog);
    const std::string h = home_.path().string();
    env_ = Environment{.zor_home = h, .home = h, .plugin_root = h, .version_override = "1.10.10"};
  }
  int run(const std::optional<std::string>& since, bool json = false) {
    out_.str("");
    err_ = StringDiagnostics{};
    return run_changelog(env_, root_, since, json, out_, err_);
  }
  fs::path sentinel() const { return home_.path() / "last-seen-version.json"; }

  testsupport::TempDir home_;
  Environment env_;
  std::optional<PluginRoot> root_ = PluginRoot{home_.path(), "environment CLAUDE_PLUGIN_ROOT"};
  std::ostringstream out_;
  StringDiagnostics err_;
};

TEST_F(changelog_command, shows_the_entries_after_a_version_up_to_the_own_one_newest_first) {
  const std::string ten = "## [1.10.10] - 2026-05-16\r\n\r\n- Ten.\r\n\r\n### Fixed\r\n- Also ten.";
  const std::string rc = "## [1.10.10-rc.1]\n\n- Candidate.";
  const std::string nine = "## [1.10.9] - 2026-05-15\n\n- Nine.";
  const std::string eight = "## [1.10.8] - 2026-05-14\n- Eight.";
  const std::string told_8_to_10 = R"({"from":"1.10.8","to":"1.10.10"})";
  struct Case {
    std::optional<std::string> since;
    std::optional<std::string> sentinel;
    std::string out;
    std::optional<std::string> last_announcement = {};
    std::string err = {};  // after "kivo: "
  } cases[] = {
      {"1.10.9", {}, ten + "\n\n" + rc + "\n"},
      {"v1.10.9", {}, ten + "\n\n" + rc + "\n"},  // as the headings may be written
      {"V1.10.10-rc.1", {}, ten + "\n"},
      {"1.10.10-rc.1", R"({"version":"1.0.0"})", ten + "\n"},  // --since beats the sentinel
      // Past every entry: said, rather than an empty answer.
      {"1.10.10", {}, "", {}, "nothing is newer than 1.10.10: this is kivo 1.10.10"},
      {"2.0.0", {}, "", {}, "nothing is newer than 2.0.0: this is kivo 1.10.10"},
      // Without --since: what is new while an announcement is due, even past the last one told,
      {{}, R"({"version":"1.10.9"})", ten + "\n\n" + rc + "\n"},
      {{}, R"({"version":"1.10.9"})", ten + "\n\n" + rc + "\n", told_8_to_10},
      // what the last announcement covered once the sentinel is current,
      {{}, R"({"version":"1.10.10"})", ten + "\n\n" + rc + "\n\n" + nine + "\n", told_8_to_10},
      {{}, R"({"version":"1.10.10"})", nine + "\n", R"({"from":"1.10.8","to":"1.10.9"})"},
      {"1.10.9", R"({"version":"1.10.10"})", ten + "\n\n" + rc + "\n", told_8_to_10},
      // and the newest release when none was told or the record is of no use.
      {{}, R"({"version":"1.10.10"})", ten + "\n"},
      {{}, R"({"version":"1.10.10"})", ten + "\n", R"({"from":"1.10.9","to":"1.10.8"})"},
      {{}, R"({"version":"1.10.10"})", ten + "\n", "torn"},
      {{}, {}, ten + "\n"},
      {{}, "not json", ten + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since.value_or("<sentinel>") + " / " + c.sentinel.value_or("<absent>"));
    fs::remove(sentinel());
    fs::remove(home_.path() / "last-announcement.json");
    if (c.sentinel) write_file(sentinel(), *c.sentinel);
    if (c.last_announcement)
      write_file(home_.path() / "last-announcement.json", *c.last_announcement);
    EXPECT_EQ(run(c.since), 0) << err_.str();
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_EQ(err_.str(), c.err.empty() ? "" : "kivo: " + c.err + "\n");
    EXPECT_EQ(testsupport::read_file(sentinel()), c.sentinel);  // never written
  }
}

// Saved by an editor that ends lines with CR alone: the same entries, with LF line ends.
TEST_F(changelog_command, a_changelog_with_cr_line_ends_is_shown_too) {
  std::string cr(kChangelog);
  for (std::size_t at = 0; (at = cr.find("\r\n", at)) != std::string::npos;) cr.erase(at + 1, 1);
  std::replace(cr.begin(), cr.end(), '\n', '\r');
  write_file(home_.path() / "CHANGELOG.md", cr);
  EXPECT_EQ(run("1.10.8"), 0);
  EXPECT_EQ(out_.str(),
            "## [1.10.10] - 2026-05-16\n\n- Ten.\n\n### Fixed\n- Also ten.\n\n"
            "## [1.10.10-rc.1]\n\n- Candidate.\n\n## [1.10.9] - 2026-05-15\n\n- Nine.\n");
  EXPECT_EQ(err_.str(), "");
}

// A changelog may hold escape sequences: a terminal gets them escaped, line ends kept, and JSON
// in ASCII; a pipe or a file gets the bytes as the file has them.
TEST_F(changelog_command, escape_sequences_reach_a_terminal_escaped_and_a_file_as_they_are) {
  const std::string entry = "## [1.10.10] - 2026-05-16\n\n- \x1b]52;c;aGk=\x07\x1b[2J\xc2\x9b\x7f.";
  write_file(home_.path() / "CHANGELOG.md", entry + "\n");
  const auto shown_to = [&](bool terminal, bool json) {
    out_.str("");
    err_ = StringDiagnostics{};
    EXPECT_EQ(run_changelog(env_, root_, "1.10.9", json, out_, err_, terminal), 0) << err_.str();
    return out_.str();
  };
  EXPECT_EQ(shown_to(true, false),
            "## [1.10.10] - 2026-05-16\n\n- \\x1b]52;c;aGk=\\x07\\x1b[2J\\u009b\\x7f.\n");
  EXPECT_EQ(shown_to(false, false), entry + "\n");
  const std::string json = shown_to(true, true);
  EXPECT_EQ(json.find_first_of("\x1b\x07\x7f\xc2"), std::string::npos) << json;
  EXPECT_EQ(nlohmann::json::parse(json)[0]["text"], entry);
}

TEST_F(changelog_command, json_gives_version_date_and_text) {
  ASSERT_EQ(run("1.10.8", /*json=*/true), 0) << err_.str();
  const auto got = nlohmann::json::parse(out_.str());
  const auto want = nlohmann::json::parse(R"([
    {"version":"1.10.10","date":"2026-05-16",
     "text":"## [1.10.10] - 2026-05-16\r\n\r\n- Ten.\r\n\r\n### Fixed\r\n- Also ten."},
    {"version":"1.10.10-rc.1","date":null,"text":"## [1.10.10-rc.1]\n\n- Candidate."},
    {"version":"1.10.9","date":"2026-05-15","text":"## [1.10.9] - 2026-05-15\n\n- Nine."}])");
  EXPECT_EQ(got, want);

  write_file(home_.path() / "CHANGELOG.md", "## [1.0.0]\n\n- \xff bytes\n");
  ASSERT_EQ(run("0.1.0", true), 0);
  EXPECT_EQ(nlohmann::json::parse(out_.str())[0]["text"], "## [1.0.0]\n\n- \xef\xbf\xbd bytes");
}

TEST_F(changelog_command, a_range_without_entries_is_said_so) {
  write_file(home_.path() / "CHANGELOG.md", "## [1.0.0]\n- One.\n");  // 1.10.10 has none
  EXPECT_EQ(run("1.1.0", /*json=*/true), 0);
  EXPECT_EQ(out_.str(), "[]\n");
  EXPECT_EQ(err_.str(), "kivo: " + (home_.path() / "CHANGELOG.md").string() +
                            " has no entry above 1.1.0 up to 1.10.10\n");
}

TEST_F(changelog_command, refuses_what_it_cannot_show) {
  EXPECT_EQ(run("v1.2"), 2);
  EXPECT_EQ(err_.str(), "kivo: \"v1.2\" is not a valid semver version\n");
  EXPECT_EQ(out_.str(), "");

  fs::remove(home_.path() / "CHANGELOG.md");
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(err_.str(), "kivo: no changelog at " + (home_.path() / "CHANGELOG.md").string() + "\n");

  root_.reset();
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(err_.str(), "kivo: " + std::string(kNoPluginRoot) + "; no changelog to show\n");
}

}  // namespace
}  // namespace kivo
