#include "announcement.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kivo {
namespace {

SentinelState recorded(const std::string& version) {
  return SentinelState{SentinelState::Kind::version, SemVer::parse(version), "id"};
}

TEST(announcement, the_sentinel_and_the_own_version_decide) {
  const SemVer own = *SemVer::parse("1.10.10");
  struct Case {
    const char* name;
    SentinelState state;
    Announcement expected;
  } cases[] = {
      {"absent", SentinelState{SentinelState::Kind::absent, std::nullopt, ""},
       Announcement::first_record},
      {"malformed", SentinelState{SentinelState::Kind::malformed, std::nullopt, "id"},
       Announcement::first_record},
      {"equal", recorded("1.10.10"), Announcement::quiet},
      {"equal but for build metadata", recorded("1.10.10+build.7"), Announcement::quiet},
      {"downgrade", recorded("2.0.0"), Announcement::quiet},
      {"one step behind", recorded("1.10.9"), Announcement::announce},
      {"prerelease of the own version", recorded("1.10.10-rc.1"), Announcement::announce},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_announcement(c.state, own), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kivo
