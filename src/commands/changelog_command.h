#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "announce/environment.h"
#include "sys/diagnostic.h"

namespace kivo {

// `kivo changelog [--since VERSION] [--json]`: the entries of the plugin's CHANGELOG.md above
// `since` (default: the sentinel's version; every entry when it records none) up to the own
// version, newest first, on `out`: each entry's heading and text as the file has them, or with
// `json` an array of {"version","date","text"} (date null when the heading has none). Reads the
// sentinel, never writes it. Returns 0, or 1 when `since` is not a semantic version or there is
// no changelog to read.
int run_changelog(const Environment& env, const std::optional<std::string>& since, bool json,
                  std::ostream& out, Diagnostics& err);

}  // namespace kivo
