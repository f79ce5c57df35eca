#pragma once

#include <filesystem>
#include <optional>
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
//   believed only while the records were all checked less than two seconds ago and after
//   kivohold last changed; otherwise the records whose change time is not older than that check
//   are read again (a record rewritten in place to claim another session, a name made again on
//   the same inode). A check stamped after the lookup's start (the clock ran ahead during it and
//   was set right since) counts as none, and every record is read again. So a perch that comes
//   to claim a session is found within about two seconds.
// - Perches that were not ready, or whose record named no session, are looked at again on every
//   lookup while they are few (64); beyond that, only by the check above: a session with a live
//   perch keeps it meanwhile, one without finds a perch that became ready within the same bound.
// - A listing that added or removed one entry is learnt into the overlay; anything else rewrites
//   the index.
std::optional<Perch> find_perch(const std::filesystem::path& kivohold, std::string_view session_id,
                                Diagnostics& err);

}  // namespace kivo
