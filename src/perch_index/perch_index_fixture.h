#pragma once

// What the index's tests share: an index written by hand, with the stamp of a directory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "perch_index/perch_index.h"
#include "sys/platform.h"

namespace kivo::perch_fixture {

namespace fs = std::filesystem;

using Sessions = std::map<std::string, std::vector<std::string>>;

inline KivoholdStamp stamp_of(const fs::path& dir) {
  platform::FileStat st{};
  EXPECT_EQ(platform::status_of(dir, st), 0) << dir;
  return KivoholdStamp::of(st);
}

// Saves an index of `sessions` and `unsettled` with the stamp of `dir`, its records last checked
// at `checked_at` (0: never).
inline void save(const fs::path& file, const fs::path& dir, const Sessions& sessions,
                 const std::vector<std::string>& unsettled, bool trusted = true,
                 std::int64_t checked_at = 0) {
  PerchIndex index;
  index.stamp = stamp_of(dir);
  index.trusted = trusted;
  index.checked_at = checked_at;
  for (const auto& [session, names] : sessions) {
    for (const auto& name : names) {
      PerchIndex::Entry entry;
      entry.name = index.keep(name);
      entry.session = index.keep(session);
      index.perches.push_back(entry);
    }
  }
  for (const auto& name : unsettled) index.unsettled.push_back(index.keep(name));
  ASSERT_TRUE(save_perch_index(file, index));
}

}  // namespace kivo::perch_fixture
