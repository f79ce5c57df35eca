/*
 * Takes the plugin directory from the environment first, and otherwise from the executable's path,
 * provided that the directory holding it is named bin.
 */
#include "commands/plugin_root.h"

namespace kivo {

std::optional<PluginRoot> plugin_root_at_terminal(
    const Environment& env, const std::optional<std::filesystem::path>& own_exe) {
  if (const auto dir = env.plugin_dir()) return PluginRoot{*dir, "environment CLAUDE_PLUGIN_ROOT"};
  if (!own_exe || own_exe->parent_path().filename() != "bin") return std::nullopt;
  return PluginRoot{own_exe->parent_path().parent_path(), "the binary's own plugin"};
}

}  // namespace kivo
