#include "announce/announce_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kivo {
namespace {

SentinelState recorded(const std::string& version) {
  return SentinelState{SentinelState::Kind::version, SemVer::parse(version), "id"};
}

TEST(announce_policy, the_sentinel_the_own_version_and_the_policy_decide) {
  const SentinelState absent{SentinelState::Kind::absent, std::nullopt, ""};
  const SentinelState malformed{SentinelState::Kind::malformed, std::nullopt, "id"};
  const AnnouncePolicy on{}, off{false, AnnounceLevel::patch};
  const AnnouncePolicy minor{true, AnnounceLevel::minor}, major{true, AnnounceLevel::major};
  const AnnouncePolicy nobody{.attended = false}, nobody_off{.enabled = false, .attended = false};
  using A = Announcement;
  struct Case {
    const char* name;
    SentinelState state;
    const char* own;
    AnnouncePolicy policy;
    Announcement expected;
  } cases[] = {
      {"absent", absent, "1.10.10", on, A::record_silently},
      {"malformed", malformed, "1.10.10", on, A::record_silently},
      {"equal", recorded("1.10.10"), "1.10.10", on, A::quiet},
      {"equal but for build metadata", recorded("1.10.10+build.7"), "1.10.10", on, A::quiet},
      {"downgrade", recorded("2.0.0"), "1.10.10", on, A::quiet},
      {"one step behind", recorded("1.10.9"), "1.10.10", on, A::announce},
      {"prerelease of the own version", recorded("1.10.10-rc.1"), "1.10.10", on, A::announce},
      // Off: an upgrade is recorded without a word; what needs no record stays as it is.
      {"off, upgrade", recorded("1.10.9"), "1.10.10", off, A::record_silently},
      {"off, absent", absent, "1.10.10", off, A::record_silently},
      {"off, equal", recorded("1.10.10"), "1.10.10", off, A::quiet},
      {"off, downgrade", recorded("2.0.0"), "1.10.10", off, A::quiet},
      // Levels: below the level the sentinel stays where it is.
      {"minor, patch release", recorded("1.10.9"), "1.10.10", minor, A::quiet},
      {"minor, minor release", recorded("1.10.9"), "1.11.0", minor, A::announce},
      {"minor, major release", recorded("1.10.9"), "2.0.0", minor, A::announce},
      {"minor, pre-release of a minor", recorded("1.10.9"), "1.11.0-rc.1", minor, A::announce},
      {"minor, its release after it", recorded("1.11.0-rc.1"), "1.11.0", minor, A::quiet},
      {"major, minor release", recorded("1.10.9"), "1.11.0", major, A::quiet},
      {"major, major release", recorded("1.10.9"), "2.0.0", major, A::announce},
      {"major, pre-release of a major", recorded("1.10.9"), "2.0.0-alpha", major, A::announce},
      {"major, absent", absent, "2.0.0", major, A::record_silently},
      {"major, downgrade", recorded("3.0.0"), "2.0.0", major, A::quiet},
      // Nobody attends: an upgrade waits, off or on, for a session a person sees (which records
      // it silently when off); a record without news is made as anywhere.
      {"nobody attends, upgrade", recorded("1.10.9"), "1.10.10", nobody, A::quiet},
      {"nobody attends, off, upgrade", recorded("1.10.9"), "1.10.10", nobody_off, A::quiet},
      {"nobody attends, absent", absent, "1.10.10", nobody, A::record_silently},
      {"nobody attends, malformed", malformed, "1.10.10", nobody, A::record_silently},
      {"nobody attends, off, absent", absent, "1.10.10", nobody_off, A::record_silently},
      {"nobody attends, equal", recorded("1.10.10"), "1.10.10", nobody, A::quiet},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_announcement(c.state, *SemVer::parse(c.own), c.policy), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kivo
