#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "announce/semver.h"
#include "sys/diagnostic.h"

namespace kivo {

// An announcement into a perch's spool, recorded in the data home before its commit, so that
// whichever session stops next can tell what became of it: committed (the sentinel is then moved
// on) or not (the record is dropped and the update announced).
struct AnnounceIntent {
  SemVer old_version;             // what the sentinel recorded
  SemVer new_version;             // what the sentinel is to record once the message is in
  std::string sentinel_identity;  // of the sentinel as read (SentinelState::identity)
  std::string spool;              // the spool's path, relative to the data home when inside it
  std::string key;                // the key the message is committed under in that spool
};

// Writes the record to `home`, durably: file and directory synced, so that it is on disk before
// the commit it announces. Throws std::system_error.
void write_announce_intent(const std::filesystem::path& home, const AnnounceIntent& intent);

// The record in `home`; nullopt when there is none. One that is not such a record (kivo writes
// it whole, so only another hand makes one) is reported on `err` and counts as none: the next
// announcement replaces it. Throws std::system_error when the file cannot be read.
std::optional<AnnounceIntent> read_announce_intent(const std::filesystem::path& home,
                                                   Diagnostics& err);

// Removes the record, unsynced: one that a crash brings back names a sentinel that has moved on,
// and is dropped by the next reader. Best effort for the same reason.
void remove_announce_intent(const std::filesystem::path& home);

inline constexpr const char* kAnnounceIntentFile = ".announce-intent.json";

}  // namespace kivo
