#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "perch/perch.h"
#include "sys/diagnostic.h"

namespace kivo {

// The perch of `session_id` under `kivohold`, by the rule in perch.h, found through the index
// (perch_index.h) and its overlay (perch_overlay.h); the index beside kivohold is read and brought
// up to date. Writes that fail are silent: they cost a later listing. The session id is only
// compared, never used in a path.
//
// When what the index remembers may be believed: a cache never gives a wrong answer, so what it
// trusts is tied to the identity of what it saw, the way git's untracked cache trusts a directory
// whose stat data has not changed.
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
//   believed after a check of the records that could claim the session unseen. The index keeps
//   each record's stamp (inode, change time, size) and pid. Watched records, whose writer lived
//   when they were read or that name no pid, and the overlay's are looked at on every such
//   answer: one fstatat each, and whether the writer still lives. Those whose writer had ended
//   lie in slices of 16 or more (at most 1,024 slices); a check looks at the slice of this period
//   of the clock (index_clock::kSlicePeriodNs, 30 s) and of the one before. A record that differs
//   from its stamp is read again and learnt into the overlay; a check that finds nothing new
//   writes nothing. A stamp read within the file system's granularity of a change is not kept, so
//   the record stays watched until a read can be believed.
//   So a record rewritten in place to claim a session is found at the next stop when its writer
//   lived (or named none), and, when its writer had ended, within one round of the slices, their
//   count times 30 s: 31 minutes at 1,000 perches, 8 h 32 min at 16,384 perches and beyond,
//   while the home's stops come at most a minute apart (a longer pause skips the slices of its
//   periods until the next round). Such a rewrite is a perch taken over by a new process, which
//   the perch system does by making a new perch, so it waits for its slice; the news waits too
//   and is not lost.
// - Where the watched records are too many for the head of the index (256), or the unsettled ones
//   more than 64, every record's stamp is compared instead, and that check is believed for two
//   seconds after it and after kivohold last changed. A check stamped after the lookup's start
//   (the clock ran ahead during it and was set right since) counts as none.
// - Perches that were not ready, or whose record named no session, are looked at again on every
//   lookup while they are few (64); beyond that, only by the check above: a session with a live
//   perch keeps it meanwhile, one without finds a perch that became ready within the same bound.
// - A listing that added or removed one entry is learnt into the overlay; anything else rewrites
//   the index.
std::optional<Perch> find_perch(const std::filesystem::path& kivohold, std::string_view session_id,
                                Diagnostics& err);

// find_perch of the kivohold named `kivohold` as the platform's calls take a name
// (platform::utf8_name): what a stop asks, which on the way to a quiet answer parses no path.
std::optional<Perch> find_perch_named(const std::string& kivohold, std::string_view session_id,
                                      Diagnostics& err);

// find_perch with the clock that picks the slices a check looks at set to `sweep_now` (ns since
// the epoch) rather than read, so that a test can walk it through a whole round.
std::optional<Perch> find_perch_at(const std::filesystem::path& kivohold,
                                   std::string_view session_id, Diagnostics& err,
                                   std::optional<std::int64_t> sweep_now);

}  // namespace kivo
