#include "announce/announce_level.h"

#include <gtest/gtest.h>

#include <optional>

namespace kivo {
namespace {

TEST(announce_level, levels_are_named_exactly) {
  for (AnnounceLevel level : {AnnounceLevel::patch, AnnounceLevel::minor, AnnounceLevel::major}) {
    EXPECT_EQ(parse_announce_level(announce_level_name(level)), level);
  }
  for (const char* text : {"", "Minor", "minor ", "MAJOR", "1"}) {
    EXPECT_EQ(parse_announce_level(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace kivo
