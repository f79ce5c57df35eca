#pragma once

#include <filesystem>
#include <optional>

#include "announce/announce_policy.h"
#include "announce/environment.h"
#include "sys/diagnostic.h"

namespace kivo {

// The plugin options the host keeps for kivo: set with `claude plugin configure kivo@kivo` or
// `claude plugin install kivo@kivo --config key=value`, recorded in the host's user settings
// under pluginConfigs["kivo@<marketplace>"].options, and handed to the hooks as
// CLAUDE_PLUGIN_OPTION_<KEY> only when set. A hook finds them in its environment; a command at a
// terminal reads them here, so that it tells what the hooks will do.
struct HostPluginOptions {
  std::filesystem::path file;  // where they were read
  std::optional<bool> announce;
  std::optional<AnnounceLevel> level;
  std::optional<bool> unattended{};
};

// The host's user settings: $CLAUDE_CONFIG_DIR/settings.json, else $HOME/.claude/settings.json;
// nullopt when neither variable is set.
std::optional<std::filesystem::path> host_settings_file(const Environment& env);

// kivo's options in the host's settings at `path`: those of "kivo@kivo", else of the first
// "kivo@..." entry. A missing file or entry sets none. A file that cannot be read, is larger than
// 1 MiB or is not JSON is reported on `err` and sets none, and so is a value that means nothing
// (the host checks them against the manifest, but an older manifest took any string).
HostPluginOptions read_host_plugin_options(const std::filesystem::path& path, Diagnostics& err);

// The same from the settings file `env` names; nullopt when it names none.
std::optional<HostPluginOptions> read_host_plugin_options(const Environment& env, Diagnostics& err);

}  // namespace kivo
