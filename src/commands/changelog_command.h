#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "announce/environment.h"
#include "commands/plugin_root.h"
#include "sys/diagnostic.h"

namespace kivo {

// `kivo changelog [--since VERSION] [--json]`: the entries of CHANGELOG.md in the plugin `root`
// above `since` (1.2.3 or v1.2.3) up to the own version, newest first, on `out`: each entry's
// heading and text as the file has them, or with `json` an array of {"version","date","text"}
// (date null when the heading has none). Without `since`: the entries after the sentinel's
// version while an announcement is due; once the sentinel is current, those the last
// announcement covered (last_announcement.h); the newest entry when none was made. When there is
// no entry to show, says so on `err`. Reads the sentinel, never writes it. With `to_terminal`
// (`out` is a person's terminal) the text has its control characters escaped (terminal_safe, line
// ends kept) and JSON is ASCII only. Returns 0, 1 when there is no changelog to read, or 2 (a
// usage error) when `since` is not a semantic version.
int run_changelog(const Environment& env, const std::optional<PluginRoot>& root,
                  const std::optional<std::string>& since, bool json, std::ostream& out,
                  Diagnostics& err, bool to_terminal = false);

}  // namespace kivo
