#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "announce/environment.h"
#include "sys/diagnostic.h"

namespace kivo {

// Records `version` (1.2.3 or v1.2.3) in the sentinel (creating ZOR_HOME when missing), so that
// the next announcement tells the way from there to the own version, and says on `err` which run
// tells it (announcement_channel); a version above the own one is recorded too, with a warning
// that it mutes the news. Returns the exit code: 0 when written, 1 when `version` is not a
// semantic version (nothing is written) or the write failed.
int run_version_remind(std::string_view version, const Environment& env, Diagnostics& err);

// Which run tells an upgrade on the machine whose data home is `home`: "the next stop of a session
// with a perch" where a perch system runs, else "the next attended session start".
std::string announcement_channel(const std::filesystem::path& home);

}  // namespace kivo
