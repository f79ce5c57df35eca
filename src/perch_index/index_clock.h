#pragma once

// The clocks that say when what an index remembers may be believed: kivohold's stamp against the
// time a change made now could get, and a file system's timestamp granularity.

#include <time.h>

#include <cstdint>

#include "perch_index/perch_index.h"

namespace kivo::index_clock {

// How long an answer of no perch, or of a perch whose process ended, is believed after the records
// were all checked; with a stop's own time it keeps a perch that came unseen within 3 seconds.
inline constexpr std::int64_t kStaleAfterNs = 2'000'000'000;

// The records whose writers had ended are looked at a slice at a time (PerchIndexReader::
// read_slice): a check looks at the slice of this period of the clock and of the one before, so
// while a home's stops come at most two periods apart every slice is looked at once per period
// times the number of slices (perch_lookup.h).
inline constexpr std::int64_t kSlicePeriodNs = 30'000'000'000;

inline std::int64_t ns_of(std::int64_t sec, std::int64_t nsec) {
  return sec * 1'000'000'000 + nsec;
}
inline std::int64_t ns_of(const struct timespec& t) { return ns_of(t.tv_sec, t.tv_nsec); }

// The time of the last check of every record that a lookup starting at `now` may go by: 0 (none)
// when `checked_at` lies after `now`, as it does once a clock that ran ahead during a check has
// been set right. Believing it would hide a perch for as long as the clock was ahead.
inline std::int64_t usable_check(std::int64_t checked_at, std::int64_t now) {
  return checked_at > now ? 0 : checked_at;
}

// Whether a check at `checked_at` is recent enough, at `now`, for an answer of no live perch.
inline bool checked_recently(std::int64_t checked_at, std::int64_t now) {
  const std::int64_t usable = usable_check(checked_at, now);
  return usable != 0 && now - usable <= kStaleAfterNs;
}

// The later of kivohold's modification and change times.
std::int64_t last_change_ns(const KivoholdStamp& stamp);

// The earliest time a change made from now on can be stamped with (the coarse clock on Linux).
std::int64_t floor_ns();

// The granularity, in ns, of the timestamps of the file system that holds `hold` (kivohold, whose
// stamp is `stamp`): 0 for the kernel's tick, two seconds where times are whole seconds or the
// file system is not known to keep fine ones (FUSE, exFAT, network file systems).
std::int64_t granularity_ns(int hold, const KivoholdStamp& stamp);

// Whether a listing that starts now may be trusted while kivohold keeps `stamp`: a change after
// it must move the stamp, so the stamp has to be older than any time a later change can get.
// Read before the listing.
bool trusted_now(const KivoholdStamp& stamp, std::int64_t granularity);

}  // namespace kivo::index_clock
