#pragma once

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "perch/perch.h"
#include "perch/perch_index.h"
#include "perch/perch_overlay.h"
#include "sys/diagnostic.h"

namespace kivo {

// One stop's lookup of its session's perch through the index (perch_index.h) and its overlay
// (perch_overlay.h), and the protocol that says when what they remember may be believed. A cache
// never gives a wrong answer: what it trusts is tied to the identity of what it saw, the way git's
// untracked cache trusts a directory whose stat data has not changed.
//
// - While kivohold's stamp (its device, inode and times) is unchanged no entry came or went, so
//   the index knows every name. A kivohold of another device or inode (made anew, a restored or
//   copied data home, a retargeted link), or an index written in another data home, is not used.
// - A listing is trusted (its stamp believed later) only once the clock has passed the stamp by
//   the file system's timestamp granularity: the kernel's tick where the file system is known to
//   keep fine times, two seconds where times are whole seconds or the file system is not known
//   (FUSE, exFAT, network file systems). A change in the same tick would leave the stamp as it was.
// - Each entry is known by its name and the inode the listing gave it (d_ino, at no cost): a name
//   made again as another directory is a new perch, whose record is read.
// - The perches an answer names are checked in full (ready, record, session; the process when
//   there are several). An answer of no perch, or of one whose recorded process has ended, is
//   believed only while the records were all checked less than two seconds ago and after
//   kivohold last changed; otherwise the records whose change time is not older than that check
//   are read again (a record rewritten in place to claim another session, a name made again on
//   the same inode). So a perch that comes to claim a session is found within about two seconds.
// - Perches that were not ready, or whose record named no session, are looked at again on every
//   lookup while they are few (64); beyond that, only by the check above: a session with a live
//   perch keeps it meanwhile, one without finds a perch that became ready within the same bound.
// - A listing that added or removed one entry is learnt into the overlay; anything else rewrites
//   the index.
class IndexLookup {
 public:
  // The perch of `session_id` under `kivohold`, by the rule in perch.h; the index beside kivohold
  // is read and brought up to date. Writes that fail are silent: they cost a later listing.
  static std::optional<Perch> find_perch(const std::filesystem::path& kivohold,
                                         std::string_view session_id, Diagnostics& err);

 private:
  struct View;
  struct Listing;

  IndexLookup(int hold, const std::filesystem::path& kivohold, const KivoholdStamp& stamp,
              std::string_view session_id, Diagnostics& err);

  // What the index says for the session, and whether it may be believed.
  struct Answer {
    enum class Kind { sure, stale, disagrees };
    Kind kind = Kind::disagrees;
    std::optional<Perch> perch;
  };

  std::optional<Perch> find(std::size_t expected_entries);
  // The index's answer when kivohold has not changed since `view` was written.
  Answer answer_from_index(const View& view) const;
  // Learns a listing that differs from the index's by one added or removed entry, or none, into
  // the overlay; an answer that is not sure when it differs otherwise or cannot be believed.
  Answer learn_from_listing(const View& view, bool trusted, const Listing& listing) const;
  // Brings the whole index up to date and rewrites it when anything changed. With `recheck`,
  // the records that may have changed since the index's last check are read again.
  std::optional<Perch> refresh(const std::optional<View>& view, bool trusted,
                               const Listing* listing, bool recheck) const;
  // Whether a record's change time `ctime` may hide a change made after a check at `checked_at`.
  bool may_have_changed_since(const struct timespec& ctime, std::int64_t checked_at) const;

  int hold_;
  const std::filesystem::path& kivohold_;
  KivoholdStamp stamp_;
  std::string_view session_id_;
  Diagnostics& err_;
  std::filesystem::path index_file_;
  std::filesystem::path overlay_file_;
  // Of kivohold's file system's timestamps, in ns; 0 for the kernel's tick. Asked when needed.
  std::int64_t granularity_ns() const;
  // ZOR_HOME's identity, asked when a listing is made.
  DirIdentity home() const;
  mutable std::optional<std::int64_t> granularity_ns_;
  std::int64_t started_at_;  // this lookup's start, on the coarse clock
};

}  // namespace kivo
