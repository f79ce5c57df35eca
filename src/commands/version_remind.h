#pragma once

#include <string_view>

#include "announce/environment.h"
#include "sys/diagnostic.h"

namespace kivo {

// Records `version` in the sentinel (creating ZOR_HOME when missing), so that the next stop
// announces the way from there to the own version, and says so on `err`. Returns the exit code:
// 0 when written, 1 when `version` is not a semantic version (nothing is written) or the write
// failed.
int run_version_remind(std::string_view version, const Environment& env, Diagnostics& err);

}  // namespace kivo
