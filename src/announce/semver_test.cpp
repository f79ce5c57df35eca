#include "announce/semver.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kivo {
namespace {

SemVer v(std::string_view text) {
  auto parsed = SemVer::parse(text);
  if (!parsed) throw std::invalid_argument(std::string(text));
  return *parsed;
}

TEST(semver, accepts_the_grammar_and_keeps_the_text) {
  for (std::string_view text :
       {"0.0.0", "1.10.10", "1.0.0-alpha", "1.0.0-0.3.7", "1.0.0-x.7.z.92", "1.0.0-x-y-z.--",
        "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+21AF26D3----117B344D",
        "1.0.0+001", "18446744073709551615.0.0", "1.0.0+b-c", "1.0.0-a+b-c",
        "0.18446744073709551615.0"}) {
    auto parsed = SemVer::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->text(), text);
  }
}

TEST(semver, rejects_what_is_not_a_semantic_version) {
  const std::vector<std::string_view> invalid = {"",
                                                 "1",
                                                 "1.2",
                                                 "1.2.3.4",
                                                 "v1.2.3",
                                                 "01.2.3",
                                                 "1.02.3",
                                                 "1.2.03",
                                                 "1.2.3-01",
                                                 "1.2.3-",
                                                 "1.2.3+",
                                                 "1.2.3-a..b",
                                                 "1.2.3+a..b",
                                                 "1.2.3-a_b",
                                                 " 1.2.3",
                                                 "1.2.3 ",
                                                 "1.2.3\n",
                                                 "-1.2.3",
                                                 "1.2.-3",
                                                 "1.2.3-$(echo)",
                                                 "not-a-version",
                                                 "$(echo pwned)",
                                                 "18446744073709551616.0.0",
                                                 "1.18446744073709551620.0",
                                                 "1.2.3x",
                                                 "1.2.3.",
                                                 "1.2+3.4",
                                                 "1.2-3.4",
                                                 "1.2.3+a+b",
                                                 "1.2.3-é",
                                                 std::string_view("1.2.3\0", 6)};
  for (std::string_view text : invalid) {
    EXPECT_FALSE(SemVer::parse(text).has_value()) << '"' << text << '"';
  }
  EXPECT_FALSE(SemVer::parse("1.0.0-" + std::string(SemVer::kMaxLength, 'a')).has_value());
}

// What a person types: one leading v or V is the tag's spelling of the version; nothing else
// that parse refuses gets in.
TEST(semver, an_argument_may_carry_one_leading_v) {
  struct Case {
    std::string_view typed;
    std::optional<std::string_view> read;
  } cases[] = {
      {"1.2.3", "1.2.3"},        {"v1.2.3", "1.2.3"},      {"V1.2.3-rc.1", "1.2.3-rc.1"},
      {"vv1.2.3", std::nullopt}, {"v", std::nullopt},      {" v1.2.3", std::nullopt},
      {"v1.2", std::nullopt},    {"x1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = SemVer::parse_argument(c.typed);
    EXPECT_EQ(parsed ? std::optional<std::string_view>(parsed->text()) : std::nullopt, c.read)
        << c.typed;
  }
}

// Each version ranks strictly above the one before it.
TEST(semver, precedence_follows_the_ordering_chain) {
  const std::vector<std::string_view> ascending = {"0.9.99",
                                                   "1.0.0-0",
                                                   "1.0.0-2",
                                                   "1.0.0-10",
                                                   "1.0.0-99999999999999999999",
                                                   "1.0.0-alpha",
                                                   "1.0.0-alpha.1",
                                                   "1.0.0-alpha.beta",
                                                   "1.0.0-beta",
                                                   "1.0.0-beta.2",
                                                   "1.0.0-beta.11",
                                                   "1.0.0-rc.1",
                                                   "1.0.0",
                                                   "1.0.1",
                                                   "1.2.0",
                                                   "1.9.0",
                                                   "1.10.0",
                                                   "1.10.9",
                                                   "1.10.10",
                                                   "2.0.0"};
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_LT(v(ascending[i - 1]), v(ascending[i])) << ascending[i - 1] << " < " << ascending[i];
    EXPECT_GT(v(ascending[i]), v(ascending[i - 1])) << ascending[i] << " > " << ascending[i - 1];
  }
}

TEST(semver, build_metadata_is_ignored_for_precedence) {
  EXPECT_EQ(v("1.0.0+a"), v("1.0.0+b"));
  EXPECT_EQ(v("1.0.0-rc.1+x"), v("1.0.0-rc.1"));
  EXPECT_LT(v("1.0.0-rc.1+zzz"), v("1.0.0+aaa"));
}

}  // namespace
}  // namespace kivo
