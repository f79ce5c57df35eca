#include "announce/version_block.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "support/kivo_home.h"

namespace kivo {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

SemVer v(std::string_view text) { return *SemVer::parse(text); }

std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return s;
}

// The reason hook-idle enqueues for 1.10.9 -> 1.10.10 with the six-entry changelog.
std::string canonical_reason() {
  testsupport::TempDir root;
  testsupport::write_file(root.path() / "CHANGELOG.md", testsupport::kSixEntryChangelog);
  StringDiagnostics err;
  auto body = version_change_body(v("1.10.9"), v("1.10.10"), root.path(), err);
  EXPECT_EQ(err.str(), "");
  return body;
}

TEST(version_block, block_carries_every_required_piece_and_no_placeholder) {
  const std::string reason = canonical_reason();
  for (std::string_view fragment : {
           "<zor-version-changelog>",
           "</zor-version-changelog>",
           "<old>1.10.9</old>",
           "<new>1.10.10</new>",
           "<step_count>1</step_count>",
           "<changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>",
           "\"Yes, full changelog\"",
           "\"Yes, highlights only\"",
           "\"Skip\"",
           "read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md",
           "<old_date>2026-05-15</old_date>",
           "<new_date>2026-05-16</new_date>",
       }) {
    EXPECT_THAT(reason, HasSubstr(std::string(fragment)));
  }
  // The template's fields all got filled, and no brace of any kind is left.
  EXPECT_THAT(reason, Not(HasSubstr("{")));
  EXPECT_THAT(reason, Not(HasSubstr("}")));
  EXPECT_THAT(lower_ascii(reason), Not(HasSubstr("<event type=\"init_signoff\"")));
  EXPECT_THAT(reason, StartsWith("<zor-version-changelog>"));
  EXPECT_THAT(reason, EndsWith("</zor-version-changelog>"));
}

TEST(version_block, values_follow_the_versions_and_the_changelog) {
  const auto six = Changelog::parse(testsupport::kSixEntryChangelog);
  const auto block = render_version_block(v("1.10.5"), v("1.10.10"), six);
  EXPECT_THAT(block, HasSubstr("<old>1.10.5</old>"));
  EXPECT_THAT(block, HasSubstr("<step_count>5</step_count>"));
  EXPECT_THAT(block, HasSubstr("<old_date>2026-05-11</old_date>"));

  // Versions the changelog does not know: dates unknown, one step.
  const auto unknown = render_version_block(v("3.0.0-rc.1+sha.1"), v("3.0.0"), six);
  EXPECT_THAT(unknown, HasSubstr("<old>3.0.0-rc.1+sha.1</old>"));
  EXPECT_THAT(unknown, HasSubstr("<old_date>unknown</old_date>"));
  EXPECT_THAT(unknown, HasSubstr("<new_date>unknown</new_date>"));
  EXPECT_THAT(unknown, HasSubstr("<step_count>1</step_count>"));
}

TEST(version_block, a_missing_changelog_still_gives_a_block) {
  testsupport::TempDir root;  // no CHANGELOG.md in it
  StringDiagnostics err;
  const auto block = version_change_body(v("1.0.0"), v("1.1.0"), root.path(), err);
  EXPECT_THAT(block, HasSubstr("<step_count>1</step_count>"));
  EXPECT_THAT(block, HasSubstr("<new_date>unknown</new_date>"));
  EXPECT_THAT(block, HasSubstr("</zor-version-changelog>"));
  EXPECT_EQ(err.str(), "kivo: no changelog at " + (root.path() / "CHANGELOG.md").string() +
                           "; announcing the update without it\n");
}

// Prints the canonical reason; with KIVO_BLOCK_REFERENCE_OUT set it also writes exactly that
// text there. Run through the `version_changelog_block_reference` build target.
TEST(version_block, DISABLED_print_canonical_block_reason_for_reference) {
  const std::string reason = canonical_reason();
  std::cout << reason << '\n';
  if (const char* out = std::getenv("KIVO_BLOCK_REFERENCE_OUT"); out != nullptr && *out) {
    testsupport::write_file(out, reason);
    EXPECT_EQ(testsupport::read_file(out), reason);
  }
}

}  // namespace
}  // namespace kivo
