#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "semver.h"

namespace kivo {

// The environment variables kivo reads, captured once so that the commands can be run
// in-process with values of a test's choosing.
struct Environment {
  std::optional<std::string> zor_home;          // ZOR_HOME
  std::optional<std::string> home;              // HOME
  std::optional<std::string> plugin_root;       // CLAUDE_PLUGIN_ROOT
  std::optional<std::string> version_override;  // ZOR_OVERRIDE_PKG_VERSION
  std::optional<std::string> echo_commune;      // KIVO_ECHO_COMMUNE

  static Environment from_process();
};

// The version this build was made as (the CMake project version).
const SemVer& built_in_version();

// ZOR_OVERRIDE_PKG_VERSION when it is a semantic version, else the built-in version; an invalid
// override is reported on `err`.
SemVer own_version(const Environment& env, std::ostream& err);

// ZOR_HOME, or $HOME/.zor when it is unset or empty. nullopt (reported on `err`) when neither
// is usable.
std::optional<std::filesystem::path> zor_home(const Environment& env, std::ostream& err);

// Name of the sentinel and its lock file inside ZOR_HOME.
inline constexpr const char* kSentinelFile = "last-seen-version.json";
inline constexpr const char* kSentinelLockFile = ".last-seen-version.lock";

}  // namespace kivo
