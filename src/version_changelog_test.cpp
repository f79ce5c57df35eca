#include "version_changelog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "test_home.h"

namespace kivo {
namespace {

SemVer v(std::string_view text) { return *SemVer::parse(text); }

std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return s;
}

// The reason hook-idle enqueues for 1.10.9 -> 1.10.10 with the six-entry changelog.
std::string canonical_reason() {
  testing::TestDir root;
  testing::write_file(root.path() / "CHANGELOG.md", testing::kSixEntryChangelog);
  std::ostringstream err;
  auto body = version_change_body(v("1.10.9"), v("1.10.10"), root.path(), err);
  EXPECT_EQ(err.str(), "");
  return body;
}

TEST(version_changelog, block_carries_every_required_piece_and_no_placeholder) {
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
    EXPECT_NE(reason.find(fragment), std::string::npos) << fragment << "\n" << reason;
  }
  // The template's fields all got filled, and no brace of any kind is left.
  EXPECT_EQ(reason.find_first_of("{}"), std::string::npos) << reason;
  EXPECT_EQ(lower_ascii(reason).find("<event type=\"init_signoff\""), std::string::npos);
  EXPECT_TRUE(reason.starts_with("<zor-version-changelog>"));
  EXPECT_TRUE(reason.ends_with("</zor-version-changelog>"));
}

TEST(version_changelog, values_follow_the_versions_and_the_changelog) {
  const auto six = Changelog::parse(testing::kSixEntryChangelog);
  const auto block = render_version_block(v("1.10.5"), v("1.10.10"), six);
  EXPECT_NE(block.find("<old>1.10.5</old>"), std::string::npos) << block;
  EXPECT_NE(block.find("<step_count>5</step_count>"), std::string::npos) << block;
  EXPECT_NE(block.find("<old_date>2026-05-11</old_date>"), std::string::npos) << block;

  // Versions the changelog does not know: dates unknown, one step.
  const auto unknown = render_version_block(v("3.0.0-rc.1+sha.1"), v("3.0.0"), six);
  EXPECT_NE(unknown.find("<old>3.0.0-rc.1+sha.1</old>"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("<old_date>unknown</old_date>"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("<new_date>unknown</new_date>"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("<step_count>1</step_count>"), std::string::npos) << unknown;
}

TEST(version_changelog, a_missing_changelog_still_gives_a_block) {
  testing::TestDir root;  // no CHANGELOG.md in it
  std::ostringstream err;
  const auto block = version_change_body(v("1.0.0"), v("1.1.0"), root.path(), err);
  EXPECT_NE(block.find("<step_count>1</step_count>"), std::string::npos) << block;
  EXPECT_NE(block.find("<new_date>unknown</new_date>"), std::string::npos) << block;
  EXPECT_NE(block.find("</zor-version-changelog>"), std::string::npos) << block;
  EXPECT_TRUE(err.str().starts_with("kivo: ")) << err.str();
}

// Prints the canonical reason; with KIVO_BLOCK_REFERENCE_OUT set it also writes exactly that
// text there. Run through the `version_changelog_block_reference` build target.
TEST(version_changelog, DISABLED_print_canonical_block_reason_for_reference) {
  const std::string reason = canonical_reason();
  std::cout << reason << '\n';
  if (const char* out = std::getenv("KIVO_BLOCK_REFERENCE_OUT"); out != nullptr && *out) {
    testing::write_file(out, reason);
    EXPECT_EQ(testing::read_file(out), reason);
  }
}

}  // namespace
}  // namespace kivo
