#include "announcement.h"

namespace kivo {

Announcement decide_announcement(const SentinelState& state, const SemVer& own) {
  if (state.kind != SentinelState::Kind::version) return Announcement::first_record;
  return *state.version < own ? Announcement::announce : Announcement::quiet;
}

}  // namespace kivo
