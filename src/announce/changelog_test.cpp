#include "announce/changelog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "announce/environment.h"
#include "support/kivo_home.h"

namespace kivo {
namespace {

using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

SemVer v(std::string_view text) { return *SemVer::parse(text); }

static_assert(testsupport::kSixEntryChangelog.size() == 312);

TEST(changelog, takes_release_headings_and_validated_dates_only) {
  const std::string text =
      "## [3.0.0] - 2026-03-01 # first line, no title\n"
      "# Changelog\r\n\r\n"
      "## [Unreleased]\r\n"
      "## [2.0.0] - 2026-02-29\r\n"         // no such day: the entry stays, undated
      "## [1.9.0]\r\n"                      // no date at all
      "##\t[1.8.0]   -   2024-02-29  \r\n"  // leap day, loose blanks
      "## [1.7.0] - 2024-02-29 (yanked)\n"
      "## [1.6.0] - 2024-13-01\n"
      "## [1.5.0] - 24-01-01\n"
      "## [01.4.0] - 2024-01-01\n"  // not a semantic version: no entry
      "## [1.4.0.1] - 2024-01-01\n"
      "### [1.3.0] - 2024-01-01\n"  // not a release heading
      "- ## [1.2.0] - 2024-01-01\n"
      "\xff\xfe garbage \xc3\x28\n"
      "## [1.1.0] - 2024-01-0\xff\n"
      "## [1.0.0] - 2023-12-31";  // last line without a line end
  const auto log = Changelog::parse(text);

  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : log.entries()) got.emplace_back(e.version.text(), e.date.value_or("-"));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"3.0.0", "2026-03-01"}, {"2.0.0", "-"},          {"1.9.0", "-"},
      {"1.8.0", "2024-02-29"}, {"1.7.0", "2024-02-29"}, {"1.6.0", "-"},
      {"1.5.0", "-"},          {"1.1.0", "-"},          {"1.0.0", "2023-12-31"}};
  EXPECT_EQ(got, want);
}

// Changelogs as people and release tools write them, each beside the canonical form.
TEST(changelog, reads_the_heading_forms_people_write_and_skips_code_samples) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string text;
    Entries want;
  } cases[] = {
      {"byte-order mark before the first heading",
       "\xEF\xBB\xBF## [1.2.3] - 2026-05-16\n## [1.2.2] - 2026-05-15\n",
       {{"1.2.3", "2026-05-16"}, {"1.2.2", "2026-05-15"}}},
      {"byte-order mark before a title",
       "\xEF\xBB\xBF# Changelog\n\n## [1.2.3]\n",
       {{"1.2.3", "-"}}},
      {"bare version",
       "## 1.2.3\n## 1.2.2 - 2026-05-15\n## 1.2.1 (2026-05-14)\n",
       {{"1.2.3", "-"}, {"1.2.2", "2026-05-15"}, {"1.2.1", "2026-05-14"}}},
      {"v in brackets",
       "## [v1.2.3] - 2026-05-16\n## [V1.2.2]\n",
       {{"1.2.3", "2026-05-16"}, {"1.2.2", "-"}}},
      {"bare v",
       "## v1.2.3\n## v1.2.2 - 2026-05-15\n## v1.2.1-rc.1 (2026-05-14)\n",
       {{"1.2.3", "-"}, {"1.2.2", "2026-05-15"}, {"1.2.1-rc.1", "2026-05-14"}}},
      {"linked version with a date in parentheses",
       "## [1.2.3](https://example.invalid/compare/v1.2.2...v1.2.3) (2026-05-16)\r\n"
       "## [v1.2.2](https://example.invalid/compare/v1.2.1...v1.2.2) (2026-05-15)\n"
       "## [1.2.1](https://example.invalid/releases/1.2.1)\n"
       "## [1.2.0](https://example.invalid/broken (2026-05-13)\n",  // unclosed link: no date
       {{"1.2.3", "2026-05-16"}, {"1.2.2", "2026-05-15"}, {"1.2.1", "-"}, {"1.2.0", "-"}}},
      {"dates that are no dates",
       "## 1.2.3 (2026-02-30)\n## 1.2.2 (2026-05-15\n## 1.2.1 2026-05-14\n",
       {{"1.2.3", "-"}, {"1.2.2", "-"}, {"1.2.1", "-"}}},
      {"unreleased and words",
       "## [Unreleased]\n## Unreleased\n## [unreleased](https://example.invalid)\n"
       "## Release notes\n## v\n## [v]\n## 1.2\n## [1.0.0]\n",
       {{"1.0.0", "-"}}},
      {"headings in fenced code blocks",
       "## [2.0.0]\n"
       "```markdown\n## [1.9.0] - 2026-01-01\n```\n"
       "## [1.8.0]\n"
       "   ~~~~\n## [1.7.0]\n~~~\n## [1.6.0]\n  ~~~~~ \r\n"  // closed by a run as long or longer
       "## [1.5.0]\n"
       "````\n```\n## [1.4.0]\n````\n"  // a shorter run does not close
       "```x```\n## [1.3.0]\n"          // inline code, no fence
       "    ```\n## [1.2.0]\n"          // indented four: a code block, not a fence
       "## [1.1.0]\n",
       {{"2.0.0", "-"},
        {"1.8.0", "-"},
        {"1.5.0", "-"},
        {"1.3.0", "-"},
        {"1.2.0", "-"},
        {"1.1.0", "-"}}},
      {"a fence never closed hides the rest", "## [2.0.0]\n~~~\n## [1.0.0]\n", {{"2.0.0", "-"}}},
      {"fence marks inside a line",
       "## [2.0.0] ``` \ntext ~~~\n## [1.0.0]\n",
       {{"2.0.0", "-"}, {"1.0.0", "-"}}},
  };
  for (const auto& c : cases) {
    Entries got;
    for (const auto& e : Changelog::parse(c.text).entries()) {
      got.emplace_back(e.version.text(), e.date.value_or("-"));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The scan reads the text in blocks: a heading or fence mark found at any offset in a block, and
// in its last bytes, counts the same.
TEST(changelog, marks_count_wherever_they_fall_in_the_scan) {
  const std::string body =
      "## [3.0.0]\n```\n## [2.9.0]\n```\n~~~\n## [2.8.0]\n~~~\n`a` ~b~ #c\n## [2.0.0]\n## [1.0.0]";
  for (std::size_t pad = 0; pad < 40; ++pad) {
    std::vector<std::string> got;
    for (const auto& e : Changelog::parse(std::string(pad, 'x') + "\n" + body).entries()) {
      got.push_back(e.version.text());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"3.0.0", "2.0.0", "1.0.0"})) << "offset " << pad;
  }
}

TEST(changelog, step_count_is_the_releases_passed_and_at_least_one) {
  const auto six = Changelog::parse(testsupport::kSixEntryChangelog);
  const auto old_only = Changelog::parse("# Changelog\n\n## [1.10.9] - 2026-05-15\n\n- Entry.\n");
  const auto with_duplicates_and_pre_releases = Changelog::parse(
      "## [2.0.0]\n## [2.0.0-rc.1]\n## [1.1.0] - 2026-01-02\n## [1.1.0] - 2026-01-01\n"
      "## [1.0.0]\n");
  const auto near_bounds = Changelog::parse(
      "## [01.2.0]\n## [1.2.0]\n## [1.2.0-rc.1]\n## [1.1.1-rc.1]\n## [1.1.0]\n"
      "## [1.1.0-rc.1]\n");
  struct Case {
    const Changelog& log;
    const char* from;
    const char* to;
    int steps;
  } cases[] = {
      {six, "1.10.9", "1.10.10", 1},
      {six, "1.10.5", "1.10.10", 5},
      {six, "1.10.4", "1.10.10", 6},
      {six, "1.10.5", "1.10.7", 2},
      {six, "1.10.5", "1.10.7-rc.1", 1},  // 1.10.6 only: the pre-release is below 1.10.7
      {six, "1.10.10", "2.0.0", 1},       // nothing newer is listed: still one step
      {old_only, "1.10.9", "1.10.10", 1},
      {Changelog(), "1.0.0", "1.0.1", 1},
      {with_duplicates_and_pre_releases, "1.0.0", "2.0.0", 3},
      {with_duplicates_and_pre_releases, "1.0.0", "2.0.0+build", 3},
      // Versions that share MAJOR.MINOR.PATCH with a bound, or only look like versions.
      {near_bounds, "1.1.0", "1.2.0", 3},       // 1.1.1-rc.1, 1.2.0-rc.1, 1.2.0
      {near_bounds, "1.1.0-rc.1", "1.1.0", 1},  // 1.1.0
      {near_bounds, "1.2.0-rc.1", "1.2.0", 1},  // 1.2.0; 01.2.0 is no version
      {near_bounds, "1.0.0", "1.1.1", 3},       // 1.1.0-rc.1, 1.1.0, 1.1.1-rc.1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.log.step_count(v(c.from), v(c.to)), c.steps) << c.from << " -> " << c.to;
  }
}

TEST(changelog, dates_come_from_the_matching_dated_entry) {
  const auto six = Changelog::parse(testsupport::kSixEntryChangelog);
  EXPECT_EQ(six.date_of(v("1.10.10")), "2026-05-16");
  EXPECT_EQ(six.date_of(v("1.10.5+meta")), "2026-05-11");
  EXPECT_EQ(six.date_of(v("1.10.11")), std::nullopt);

  const auto pre = Changelog::parse("## [2.0.0-rc.1] - 2026-01-01\n## [02.0.0] - 2026-01-02\n");
  EXPECT_EQ(pre.date_of(v("2.0.0")), std::nullopt);
  EXPECT_EQ(pre.date_of(v("2.0.0-rc.1")), "2026-01-01");

  // The headings point into the parsed text, which must travel with a copy or a move, also when
  // it is short enough to live inside the string object.
  auto copy = Changelog::parse("## [1.0.0] - 2026-01-01");
  const Changelog moved = std::move(copy);
  const Changelog copied = moved;
  for (const Changelog* log : {&moved, &copied}) {
    EXPECT_EQ(log->date_of(v("1.0.0")), "2026-01-01");
    ASSERT_THAT(log->entries(), SizeIs(1u));
    EXPECT_EQ(log->entries()[0].version.text(), "1.0.0");
  }
}

// What an announcement covers, in the order it is told, whatever order the file has.
// A changelog saved with CR, LF or CR LF line ends has the same entries; only CR LF stays in
// their text, as the file has it.
TEST(changelog, reads_cr_lf_and_crlf_line_ends_alike) {
  const std::string lf =
      "# Changelog\n\n## [1.2.0] - 2026-03-02\n\n- Two.\n\n## [1.1.0] - 2026-03-01\n- One.\n";
  const auto with_line_end = [&](std::string_view eol) {
    std::string text;
    for (char c : lf) c == '\n' ? text.append(eol) : text.append(1, c);
    return text;
  };
  for (const std::string_view eol : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(eol)));
    const auto log = Changelog::parse(with_line_end(eol));
    const auto entries = log.entries_between(v("1.0.0"), v("1.2.0"));
    ASSERT_EQ(entries.size(), 2u);
    const std::string_view kept = eol == "\r\n" ? eol : "\n";
    EXPECT_EQ(entries[0].text,
              "## [1.2.0] - 2026-03-02" + std::string(kept) + std::string(kept) + "- Two.");
    EXPECT_EQ(entries[1].text, "## [1.1.0] - 2026-03-01" + std::string(kept) + "- One.");
    EXPECT_EQ(log.date_of(v("1.2.0")), "2026-03-02");
    EXPECT_EQ(log.step_count(v("1.0.0"), v("1.2.0")), 2);
  }
}

TEST(changelog, entries_between_are_the_range_newest_first_each_version_once) {
  const auto log = Changelog::parse(
      "## [1.2.0] - 2026-03-01\n- first 1.2.0\n"
      "## [1.3.0]\n- out of order\n"
      "## [1.2.0] - 2026-03-02\n- second 1.2.0\n"
      "## [1.3.0-rc.1]\n"
      "## [1.1.0]\n"
      "## [1.0.0]\n");
  const auto texts = [&](std::optional<SemVer> after, std::string_view upto) {
    std::vector<std::string> got;
    for (const auto& e : log.entries_between(after, v(upto))) got.push_back(e.text);
    return got;
  };
  EXPECT_EQ(texts(v("1.1.0"), "1.3.0"),
            (std::vector<std::string>{"## [1.3.0]\n- out of order", "## [1.3.0-rc.1]",
                                      "## [1.2.0] - 2026-03-01\n- first 1.2.0"}));
  EXPECT_EQ(texts(std::nullopt, "1.1.0"), (std::vector<std::string>{"## [1.1.0]", "## [1.0.0]"}));
  EXPECT_TRUE(texts(v("1.3.0"), "1.3.0").empty());
}

TEST(changelog, missing_or_unreadable_file_loads_empty_with_a_diagnostic) {
  testsupport::TempDir root;
  std::filesystem::create_directory(root.path() / "CHANGELOG.md");  // a directory: unreadable
  const std::string nowhere = (root.path() / "nowhere" / "CHANGELOG.md").string();
  const std::string directory = (root.path() / "CHANGELOG.md").string();
  const struct {
    std::optional<std::filesystem::path> plugin_root;
    std::string diagnostic;
  } cases[] = {
      {std::nullopt,
       "kivo: CLAUDE_PLUGIN_ROOT is not set; announcing the update without its changelog\n"},
      {root.path() / "nowhere",
       "kivo: no changelog at " + nowhere + "; announcing the update without it\n"},
      {root.path(), "kivo: cannot read " + directory +
                        ": Is a directory; announcing the update without the changelog\n"},
  };
  for (const auto& c : cases) {
    StringDiagnostics err;
    EXPECT_THAT(Changelog::load(c.plugin_root, err).entries(), IsEmpty());
    EXPECT_EQ(err.str(), c.diagnostic);
  }
}

TEST(changelog, loads_the_plugin_roots_file_to_its_end) {
  testsupport::TempDir root;
  testsupport::write_file(root.path() / "CHANGELOG.md", testsupport::kSixEntryChangelog);
  StringDiagnostics err;
  EXPECT_THAT(Changelog::load(root.path(), err).entries(), SizeIs(6u));

  // Far beyond any single read: the oldest entry is the last thing in the file.
  std::string text = "# Changelog\n";
  for (int minor = 999; minor >= 0; --minor) {
    text += "\n## [1." + std::to_string(minor) + ".0] - 2026-01-01\n\n" + std::string(200, '-');
  }
  text += "\n## [0.1.0] - 2020-02-02";
  testsupport::write_file(root.path() / "CHANGELOG.md", text);
  const auto big = Changelog::load(root.path(), err);
  EXPECT_EQ(big.date_of(v("0.1.0")), "2020-02-02");
  EXPECT_EQ(big.step_count(v("0.1.0"), v("1.999.0")), 1000);
  EXPECT_EQ(err.str(), "");
}

// The plugin ships this repository's CHANGELOG.md: a release whose own version has no dated entry
// there would announce itself with unknown dates, and one whose newest entry is another version
// disagrees with its manifest (tests/package checks the shipped copy against plugin.json).
TEST(changelog, the_shipped_changelog_opens_with_a_dated_entry_for_the_built_version) {
  StringDiagnostics err;
  const Changelog shipped = Changelog::load(std::filesystem::path(KIVO_SOURCE_DIR), err);
  EXPECT_TRUE(shipped.date_of(built_in_version()).has_value())
      << "CHANGELOG.md has no dated heading for " << built_in_version().text() << err.str();
  const auto entries = shipped.entries();
  ASSERT_THAT(entries, Not(IsEmpty())) << err.str();
  EXPECT_EQ(entries.front().version, built_in_version())
      << "the newest CHANGELOG.md heading is " << entries.front().version.text()
      << ", not the built " << built_in_version().text();
}

}  // namespace
}  // namespace kivo
