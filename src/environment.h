#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "semver.h"

namespace kivo {

// The environment variables kivo reads, captured once so that the commands can be run
// in-process with values of a test's choosing. What each variable means is decided here and
// nowhere else.
struct Environment {
  std::optional<std::string> zor_home;          // ZOR_HOME
  std::optional<std::string> home;              // HOME
  std::optional<std::string> plugin_root;       // CLAUDE_PLUGIN_ROOT
  std::optional<std::string> version_override;  // ZOR_OVERRIDE_PKG_VERSION
  std::optional<std::string> echo_commune;      // KIVO_ECHO_COMMUNE

  static Environment from_process();

  // ZOR_HOME, or $HOME/.zor when it is unset or empty. nullopt (reported on `err`) when neither
  // is usable.
  std::optional<std::filesystem::path> data_home(std::ostream& err) const;

  // ZOR_OVERRIDE_PKG_VERSION when it is a semantic version, else the built-in version; an
  // invalid override is reported on `err`.
  SemVer own_version(std::ostream& err) const;

  // The plugin's directory (CLAUDE_PLUGIN_ROOT), which holds CHANGELOG.md; nullopt when unset or
  // empty.
  std::optional<std::filesystem::path> plugin_dir() const;

  // Whether this process runs inside the echo commune, whose own stops must stand down.
  bool in_echo_commune() const;
};

// The variable that marks the echo commune's process; set to "1" for the child.
inline constexpr std::string_view kEchoCommuneVariable = "KIVO_ECHO_COMMUNE";

// The version this build was made as (the CMake project version).
const SemVer& built_in_version();

}  // namespace kivo
