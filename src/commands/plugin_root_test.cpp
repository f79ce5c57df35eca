/*
 * Checks the order of the two sources for the plugin directory, and the cases where neither gives
 * one.
 */
#include "commands/plugin_root.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

namespace fs = std::filesystem;

TEST(plugin_root, the_variable_else_the_plugin_the_binary_lies_in) {
  Environment env;
  const fs::path installed = "/home/u/plugins/kivo-linux-x86_64/plugins/kivo/bin/kivo";
  const auto from_binary = plugin_root_at_terminal(env, installed);
  ASSERT_TRUE(from_binary);
  EXPECT_EQ(from_binary->dir, "/home/u/plugins/kivo-linux-x86_64/plugins/kivo");
  EXPECT_EQ(from_binary->source, "the binary's own plugin");
  // The parent directory is src, not bin, so the path names no plugin.
  EXPECT_FALSE(plugin_root_at_terminal(env, fs::path("/work/build/release/src/kivo")));
  EXPECT_FALSE(plugin_root_at_terminal(env, std::nullopt));

  env.plugin_root = "";  // empty is unset
  EXPECT_EQ(plugin_root_at_terminal(env, installed)->dir, from_binary->dir);
  // The binary's path is still passed, so this shows that the variable wins over it.
  env.plugin_root = "/p";
  const auto from_variable = plugin_root_at_terminal(env, installed);
  EXPECT_EQ(from_variable->dir, "/p");
  EXPECT_EQ(from_variable->source, "environment CLAUDE_PLUGIN_ROOT");
}

}  // namespace
}  // namespace kivo
