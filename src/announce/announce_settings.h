#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "announce/announce_policy.h"
#include "announce/environment.h"
#include "announce/host_options.h"
#include "sys/diagnostic.h"

namespace kivo {

// What the settings file ZOR_HOME/kivo-settings.json says:
// {"announce":true,"level":"minor","unattended":false}, each key optional. `kivo announce ...`
// writes it; nothing else does.
struct SettingsFile {
  std::optional<bool> announce;
  std::optional<AnnounceLevel> level;
  std::optional<bool> unattended{};  // announce in sessions nobody attends too
};

// Reads the settings file at `path`. A missing file says nothing. One that cannot be read, is
// larger than 64 KiB or is not a JSON object is reported on `err` and says nothing; a key whose
// value means nothing is reported and ignored.
SettingsFile read_settings_file(const std::filesystem::path& path, Diagnostics& err);

// One effective setting and where it came from: "default", "settings file <path>", "plugin option
// in <host settings path>" or "environment <VARIABLE>".
template <typename T>
struct Sourced {
  T value;
  std::string source;
};

struct AnnounceSettings {
  Sourced<bool> announce;
  Sourced<AnnounceLevel> level;
  // Whether the SessionStart hook announces in a session nobody attends (print mode, the SDK);
  // off by default, so the news waits for a person.
  Sourced<bool> unattended{false, "default"};
  // The policy for a channel whose session a person attends or not (`session_attended`).
  AnnouncePolicy policy(bool session_attended) const {
    return {announce.value, level.value, session_attended || unattended.value};
  }
};

// The environment beats the settings file in `home`, the file beats the default (on, patch, not
// unattended).
// Without a home only the environment and the defaults count.
AnnounceSettings resolve_announce_settings(const Environment& env,
                                           const std::optional<std::filesystem::path>& home,
                                           Diagnostics& err);
// At a terminal, where the host passes nothing: the same with the host's recorded plugin
// options `host` between the environment and the settings file, as a hook gets them. Their source
// is kHostOptionSource and the host's settings file.
AnnounceSettings resolve_announce_settings(const Environment& env,
                                           const std::optional<std::filesystem::path>& home,
                                           const std::optional<HostPluginOptions>& host,
                                           Diagnostics& err);
inline constexpr std::string_view kHostOptionSource = "plugin option in ";

// Sets the given keys in the settings file at `path`, keeping the others, written atomically.
// A file whose other keys cannot be kept (not JSON, not an object, larger than 64 KiB) is left as
// it is: throws std::runtime_error, with the parser's line and column for a JSON error. Throws
// std::system_error when the file cannot be read or written.
void update_settings_file(const std::filesystem::path& path, const SettingsFile& changes);

inline constexpr const char* kSettingsFile = "kivo-settings.json";
inline constexpr const char* kSettingsLockFile = ".kivo-settings.lock";

}  // namespace kivo
