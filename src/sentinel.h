#pragma once

#include <filesystem>
#include <optional>

#include "semver.h"

namespace kivo {

// What the sentinel `last-seen-version.json` says about the last version the user was told of.
struct SentinelState {
  enum class Kind { absent, malformed, version };
  Kind kind = Kind::absent;
  std::optional<SemVer> version;  // set only for Kind::version
};

// Reads the sentinel at `path`. A file that is too large, not JSON, not an object, without a
// string "version" or with one that is not a semantic version is malformed. Throws
// std::system_error when the file exists but cannot be read: the caller must then leave it be.
SentinelState read_sentinel(const std::filesystem::path& path);

// Writes {"version":"X"} atomically. Throws std::system_error.
void write_sentinel(const std::filesystem::path& path, const SemVer& version);

}  // namespace kivo
