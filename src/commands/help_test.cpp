#include "commands/help.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(help, a_misspelt_command_is_met_by_the_nearest_and_other_words_by_none) {
  const std::vector<std::string> commands = {"hook-idle", "hook-session-start", "version-remind",
                                             "announce",  "changelog",          "status"};
  const struct {
    const char* typed;
    std::optional<std::string> nearest;
  } cases[] = {
      {"stauts", "status"},         // two letters swapped
      {"statu", "status"},          // one left out
      {"changelogs", "changelog"},  // one added
      {"anounce", "announce"},
      {"hook-idel", "hook-idle"},
      {"version-remnid", "version-remind"},
      {"hook_idle", "hook-idle"},  // one changed
      {"frobnicate", std::nullopt},
      {"sta", std::nullopt},  // three slips from status: another word
      {"s", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nearest_command(c.typed, commands), c.nearest) << c.typed;
  }
  EXPECT_EQ(nearest_command("ab", {"ac"}), std::nullopt);  // half of a short word is too much
}

}  // namespace
}  // namespace kivo
