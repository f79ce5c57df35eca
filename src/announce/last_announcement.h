#pragma once

#include <filesystem>
#include <optional>

#include "announce/semver.h"

namespace kivo {

// What the last announcement covered: the releases after `from` up to `to`. A hook records it
// after telling the user, so that `kivo changelog` shows it again once the sentinel is current.
// The sentinel is not the place: its readers and the suite's own sentinels hold one version.
struct AnnouncedRange {
  SemVer from;
  SemVer to;
};

// Writes {"from":"X","to":"Y"} into `home` atomically, not synced: it is only a reminder. Throws
// std::system_error.
void record_last_announcement(const std::filesystem::path& home, const AnnouncedRange& range);

// The range recorded in `home`; nullopt when there is none, or none that can be used.
std::optional<AnnouncedRange> read_last_announcement(const std::filesystem::path& home);

inline constexpr const char* kLastAnnouncementFile = "last-announcement.json";

}  // namespace kivo
