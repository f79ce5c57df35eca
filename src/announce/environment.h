#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "announce/announce_level.h"
#include "announce/semver.h"
#include "sys/diagnostic.h"

namespace kivo {

// The environment variables kivo reads, captured once so that the commands can be run
// in-process with values of a test's choosing. What each variable means is decided here and
// nowhere else.
// A path that the environment gives, in the system's own form for kivo to show: Windows takes
// slashes beside its backslashes, and a path shown with both reads as two; elsewhere it is left
// byte for byte.
std::filesystem::path native_path(std::filesystem::path path);

struct Environment {
  std::optional<std::string> zor_home{};                 // ZOR_HOME
  std::optional<std::string> home{};                     // HOME
  std::optional<std::string> plugin_root{};              // CLAUDE_PLUGIN_ROOT
  std::optional<std::string> version_override{};         // ZOR_OVERRIDE_PKG_VERSION
  std::optional<std::string> echo_commune{};             // KIVO_ECHO_COMMUNE
  std::optional<std::string> no_version_changelog{};     // KIVO_NO_VERSION_CHANGELOG
  std::optional<std::string> version_changelog_level{};  // KIVO_VERSION_CHANGELOG_LEVEL
  // The plugin's user options, which the host passes to its hooks as CLAUDE_PLUGIN_OPTION_<KEY>.
  std::optional<std::string> plugin_option_announce{};  // CLAUDE_PLUGIN_OPTION_ANNOUNCE
  std::optional<std::string> plugin_option_level{};     // CLAUDE_PLUGIN_OPTION_LEVEL
  // Where the host keeps its settings, the plugin options among them (see host_options.h).
  std::optional<std::string> claude_config_dir{};  // CLAUDE_CONFIG_DIR
  // Whether a person attends the session, as the host tells its hooks.
  std::optional<std::string> session_attended{};  // CLAUDE_CODE_SESSION_ATTENDED
  std::optional<std::string> entrypoint{};        // CLAUDE_CODE_ENTRYPOINT
  // Announcing in sessions nobody attends: KIVO_ANNOUNCE_UNATTENDED, or the plugin option.
  std::optional<std::string> announce_unattended{};  // KIVO_ANNOUNCE_UNATTENDED
  std::optional<std::string>
      plugin_option_announce_unattended{};  // CLAUDE_PLUGIN_OPTION_UNATTENDED

  static Environment from_process();

  // ZOR_HOME, or $HOME/.zor when it is unset or empty; a ZOR_HOME of `~` or `~/...` is taken
  // from HOME, as the shell would have. nullopt (reported on `err`) when neither is usable: a
  // relative home (ZOR_HOME=.zor, or a relative HOME) is refused, never taken from the working
  // directory.
  std::optional<std::filesystem::path> data_home(Diagnostics& err) const;
  // The same as the platform's calls take a name (platform::utf8_name), with no path parsed
  // where paths are bytes: for a stop, which only opens what is in the home.
  std::optional<std::string> data_home_name(Diagnostics& err) const;
  // The same, without a word when there is none.
  std::optional<std::filesystem::path> data_home_if_known() const;

  // ZOR_OVERRIDE_PKG_VERSION when it is a semantic version, else the built-in version; an
  // invalid override is reported on `err`.
  SemVer own_version(Diagnostics& err) const;
  // Where own_version comes from: "environment ZOR_OVERRIDE_PKG_VERSION" or "built in".
  const char* own_version_source() const;

  // The plugin's directory (CLAUDE_PLUGIN_ROOT), which holds CHANGELOG.md; nullopt when unset or
  // empty.
  std::optional<std::filesystem::path> plugin_dir() const;

  // Whether this process runs inside the echo commune, whose own stops must stand down.
  bool in_echo_commune() const;

  // A setting the environment makes, and the variable that made it.
  template <typename T>
  struct Choice {
    T value;
    const char* variable;
  };
  // Whether announcements are on, when the environment says: KIVO_NO_VERSION_CHANGELOG set to
  // anything but "" or "0" turns them off; otherwise the plugin option "on" or "off" decides.
  // nullopt when neither does; an option value that means neither is reported on `err`.
  std::optional<Choice<bool>> announcements_enabled(Diagnostics& err) const;
  // Whether a person attends this session: CLAUDE_CODE_SESSION_ATTENDED "0" or "1" when the host
  // sets it; else CLAUDE_CODE_ENTRYPOINT, where "sdk-..." (print mode, the SDK) is nobody and
  // any other entry point a person; a host that says neither is taken to be attended, as before
  // the host told its hooks.
  bool session_is_attended() const;
  // Whether to announce in sessions nobody attends, when the environment says:
  // KIVO_ANNOUNCE_UNATTENDED, else the plugin option, each "on"/"true"/"1" or "off"/"false"/"0".
  // nullopt when neither does; a value that means neither is reported on `err`.
  std::optional<Choice<bool>> announce_unattended_choice(Diagnostics& err) const;
  // The announce level, when the environment says: KIVO_VERSION_CHANGELOG_LEVEL, else the
  // plugin option. A value other than patch, minor or major is reported on `err` and ignored.
  std::optional<Choice<AnnounceLevel>> announce_level(Diagnostics& err) const;
};

// The variable that marks the echo commune's process; set to "1" for the child.
inline constexpr std::string_view kEchoCommuneVariable = "KIVO_ECHO_COMMUNE";

// The version this build was made as (the CMake project version).
const SemVer& built_in_version();

}  // namespace kivo
