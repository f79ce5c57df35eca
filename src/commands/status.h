#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "announce/environment.h"
#include "commands/plugin_root.h"
#include "sys/diagnostic.h"

namespace kivo {

// `kivo status [--session ID] [--json]`: what kivo would work with, on `out`: the own version and
// its source, the data home, the sentinel's state and version, what the last announcement
// covered, the announce setting and level with their sources (the host's recorded plugin options
// included), the plugin root `plugin`, its source and whether it holds CHANGELOG.md, the last lines
// of the log, the channel an announcement takes on this machine (the Stop hook's perch spool, or
// the SessionStart hook where no perch system runs), every perch that claims a session and is
// refused (another user's) with why, and, for a session, the perch its stop would deliver to.
// Reads only. Returns 0, or 1 when there is no data home.
int run_status(const Environment& env, const std::optional<PluginRoot>& plugin,
               const std::optional<std::string>& session, bool json, std::ostream& out,
               Diagnostics& err);

}  // namespace kivo
