#include "perch_index/index_clock.h"

#include <algorithm>

#include "sys/platform.h"

namespace kivo::index_clock {

namespace {

// Whole-second timestamps (FAT keeps two) do not move for a change within the same two seconds.
constexpr std::int64_t kWholeSecondsNs = 2'100'000'000;
// Where the file system does not say how fine its times are (FUSE, exFAT's 10 ms, network file
// systems), they are taken to be that coarse.
constexpr std::int64_t kUnknownGranularityNs = 2'000'000'000;

std::int64_t wall_now_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

}  // namespace

std::int64_t last_change_ns(const KivoholdStamp& stamp) {
  return std::max(ns_of(stamp.mtime_sec, stamp.mtime_nsec),
                  ns_of(stamp.ctime_sec, stamp.ctime_nsec));
}

std::int64_t floor_ns() { return ns_of(platform::timestamp_floor()); }

std::int64_t granularity_ns(int hold, const KivoholdStamp& stamp) {
  if (stamp.mtime_nsec == 0 && stamp.ctime_nsec == 0) return kWholeSecondsNs;
  return platform::keeps_fine_times(hold) ? 0 : kUnknownGranularityNs;
}

bool trusted_now(const KivoholdStamp& stamp, std::int64_t granularity) {
  // Fine times come from the kernel's coarse clock, so it is enough for that clock to have moved
  // on past the stamp; coarser ones need their granularity as a margin.
  if (granularity == 0) return floor_ns() > last_change_ns(stamp);
  return wall_now_ns() - last_change_ns(stamp) > granularity;
}

}  // namespace kivo::index_clock
