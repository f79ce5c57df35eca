#pragma once

#include "semver.h"
#include "sentinel.h"

namespace kivo {

// What a stop does about the sentinel, given what it holds and kivo's own version.
enum class Announcement {
  quiet,         // the sentinel is current, or newer (a downgrade keeps the newest news told)
  first_record,  // nothing usable is recorded: record the own version silently
  announce,      // an older version is recorded: tell the user what changed since
};

Announcement decide_announcement(const SentinelState& state, const SemVer& own);

}  // namespace kivo
