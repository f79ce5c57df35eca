#pragma once

#include <ostream>

#include "announce/announce_settings.h"
#include "announce/environment.h"
#include "sys/diagnostic.h"

namespace kivo {

// `kivo announce [on|off]`, `kivo announce level <level>`. With no change, prints the effective
// settings and where each comes from on `out`. Otherwise records the change in the settings file
// in ZOR_HOME (created when missing), says on `err` what it recorded and whether the environment
// overrides it. Returns 0, or 1 when there is no data home or the file cannot be written.
int run_announce(const Environment& env, const SettingsFile& changes, std::ostream& out,
                 Diagnostics& err);

// The two lines "announce  on     (<source>)" and "level     patch  (<source>)".
void print_announce_settings(const AnnounceSettings& settings, std::ostream& out);

}  // namespace kivo
