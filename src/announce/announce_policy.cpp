#include "announce/announce_policy.h"

namespace kivo {

namespace {

// Whether `own` is newer than `seen` at `level` or above. A pre-release counts at the level of its
// core: 1.9.3 -> 2.0.0-rc.1 is a major step, 2.0.0-rc.1 -> 2.0.0 only a patch-level one.
bool newer_at_level(const SemVer& seen, const SemVer& own, AnnounceLevel level) {
  const auto a = seen.core(), b = own.core();
  switch (level) {
    case AnnounceLevel::patch:
      return seen < own;
    case AnnounceLevel::minor:
      return a[0] != b[0] ? a[0] < b[0] : a[1] < b[1];
    case AnnounceLevel::major:
      return a[0] < b[0];
  }
  return seen < own;
}

}  // namespace

Announcement decide_announcement(const SentinelState& state, const SemVer& own,
                                 const AnnouncePolicy& policy) {
  if (state.kind != SentinelState::Kind::version) return Announcement::record_silently;
  if (!(*state.version < own)) return Announcement::quiet;
  if (!policy.attended) return Announcement::quiet;
  if (!policy.enabled) return Announcement::record_silently;
  return newer_at_level(*state.version, own, policy.level) ? Announcement::announce
                                                           : Announcement::quiet;
}

}  // namespace kivo
