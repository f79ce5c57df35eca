#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "announce/environment.h"
#include "announce/semver.h"
#include "perch/perch.h"
#include "sys/diagnostic.h"

namespace kivo {

// One upgrade to tell the user about, as found under the sentinel's lock.
struct VersionChange {
  SemVer old_version;             // what the sentinel recorded
  SemVer new_version;             // kivo's own version
  std::string sentinel_identity;  // of the sentinel file as read (see BoundedRead)
  std::string body;               // the version block (version_change_body)
  std::string key = {};           // names this transition from this sentinel, for a spool
};

enum class AnnounceOutcome {
  quiet,      // nothing to announce; the sentinel is (now) current
  announced,  // the change was delivered
  failed,     // an announcement was due but could not be delivered; the sentinel is unchanged
};

// Hands the change to its channel; throws (std::exception) when it cannot.
using DeliverVersionChange = std::function<void(const VersionChange&)>;

// The part every announcing hook shares, exactly once across concurrent hooks, sessions and runs
// cut short (the protocol is told in announce_once.cpp): under the sentinel's lock, finishes or
// undoes what a run that ended early left, re-reads the sentinel and decides; records a first
// install or an unusable sentinel silently; for an upgrade builds the version block, prepares
// the sentinel's replacement, delivers and only then puts the replacement in place, so a run
// ended in between repeats the news rather than losing it. `perch`, when given, is the perch
// into whose spool the change is committed under its key, in place of `deliver`: an intent
// record naming that spool then lets the next run of any session tell a committed announcement
// from one that never happened. A spool that is refused, a replacement that cannot be prepared, a
// delivery that fails, a lock that cannot be taken or that another process holds past kLockWait
// are reported on `err` as left for `next_try` ("the next stop"), with the sentinel as it was.
// `attended` false says that `deliver` would tell a session nobody attends: an upgrade then stays
// quiet, with the sentinel as it was, unless the unattended setting asks
// (AnnouncePolicy::attended). The sentinel lives in the data home named `home` as the platform's
// calls take a name (Environment::data_home_name), which must exist. Throws when the sentinel
// cannot be used.
AnnounceOutcome announce_once(const std::string& home, const Environment& env, Diagnostics& err,
                              std::string_view next_try, const DeliverVersionChange& deliver,
                              const Perch* perch = nullptr, bool attended = true);

}  // namespace kivo
