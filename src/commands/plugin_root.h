#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "announce/environment.h"

namespace kivo {

// The plugin directory a command at a terminal works with, and where it came from:
// "environment CLAUDE_PLUGIN_ROOT", or "the binary's own plugin" for <dir>/bin/kivo.
struct PluginRoot {
  std::filesystem::path dir;
  std::string source;
};

// CLAUDE_PLUGIN_ROOT, which the host sets for its hooks; at a terminal, where nobody sets it, the
// plugin directory `own_exe` lies in: the parent of its `bin/`, which holds CHANGELOG.md in every
// installed plugin and release archive. nullopt when neither applies (a build tree's binary).
std::optional<PluginRoot> plugin_root_at_terminal(
    const Environment& env, const std::optional<std::filesystem::path>& own_exe);

// What to say when there is none.
inline constexpr const char* kNoPluginRoot =
    "CLAUDE_PLUGIN_ROOT is not set and this kivo does not lie in a plugin's bin/";

}  // namespace kivo
