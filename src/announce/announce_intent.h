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

// Writes the record to `home`, durably, so that it is on disk before the commit it announces. It
// is overwritten in place once it exists, kept from one announcement to the next and padded to
// the length of the one before: a sync of its data is then all it takes. The record opens with a
// check of its fields, so a crash in the middle of the write, which can only tear a record whose
// commit never happened, leaves one that reads as none (or the one before, whole). Throws
// std::system_error.
void write_announce_intent(const std::filesystem::path& home, const AnnounceIntent& intent);

// The record in `home`; nullopt when there is none. One that is not such a record (torn by a
// crash before its commit, or made by another hand) is reported on `err` and counts as none: the
// next announcement replaces it. Throws std::system_error when the file cannot be read.
std::optional<AnnounceIntent> read_announce_intent(const std::filesystem::path& home,
                                                   Diagnostics& err);

inline constexpr const char* kAnnounceIntentFile = ".announce-intent.json";

}  // namespace kivo
