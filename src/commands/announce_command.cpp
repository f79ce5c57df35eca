#include "commands/announce_command.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <ostream>

#include "sys/diagnostic.h"
#include "sys/file_io.h"
#include "sys/file_lock.h"
#include "sys/terminal_text.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

// Where the value just recorded is outranked, the person is told by what, and how to change that:
// the hooks go by the stronger source, whatever the file now says. `option` is the setting's key
// among the host's plugin options.
void note_if_overridden(const std::string& source, std::string_view effective,
                        std::string_view option, Diagnostics& err) {
  constexpr std::string_view kEnvironment = "environment ";
  if (source.starts_with(kEnvironment)) {
    diagnose(err, fmt::format("{} overrides the settings file: the setting stays {}",
                              source.substr(kEnvironment.size()), effective));
  } else if (source.starts_with(kHostOptionSource)) {
    const std::string file = source.substr(kHostOptionSource.size());
    diagnose(err, fmt::format("the host's plugin option {} (pluginConfigs[\"kivo@kivo\"].options "
                              "in {}) overrides the settings file: the setting stays {}; change "
                              "it in /plugin or with `claude plugin configure kivo@kivo`, or "
                              "delete \"{}\" there to let the settings file decide",
                              option, file, effective, option));
  }
}

}  // namespace

void print_announce_settings(const AnnounceSettings& s, std::ostream& out) {
  // A source names a file in the data home, whose path may hold anything.
  out << terminal_safe(fmt::format("announce  {:<6} ({})", s.announce.value ? "on" : "off",
                                   s.announce.source))
      << '\n'
      << terminal_safe(fmt::format("level     {:<6} ({})", announce_level_name(s.level.value),
                                   s.level.source))
      << '\n';
}

int run_announce(const Environment& env, const SettingsFile& changes, std::ostream& out,
                 Diagnostics& err) {
  const auto home = env.data_home(err);
  if (!changes.announce && !changes.level && !changes.unattended) {
    const auto host = read_host_plugin_options(env, err);
    const AnnounceSettings now = resolve_announce_settings(env, home, host, err);
    print_announce_settings(now, out);
    out << fmt::format("unattended {:<5} ({})\n", now.unattended.value ? "on" : "off",
                       now.unattended.source);
    return home ? 0 : 1;
  }
  if (!home) return 1;
  const fs::path path = *home / kSettingsFile;
  try {
    make_directories(*home);
    auto lock = FileLock::exclusive(*home / kSettingsLockFile);
    update_settings_file(path, changes);
  } catch (const std::exception& e) {
    diagnose(err, std::string("announce: ") + e.what());
    return 1;
  }
  std::vector<std::string> recorded;
  if (changes.announce) recorded.push_back(*changes.announce ? "announce on" : "announce off");
  if (changes.level)
    recorded.push_back(std::string("level ") + announce_level_name(*changes.level));
  if (changes.unattended) {
    recorded.push_back(*changes.unattended ? "unattended on" : "unattended off");
  }
  diagnose(err, fmt::format("recorded {} in {}", fmt::join(recorded, " and "), path.string()));

  // Say so when the environment keeps a recorded value from taking effect.
  StringDiagnostics ignored;  // a bad variable or option is told on every other run
  const AnnounceSettings now =
      resolve_announce_settings(env, home, read_host_plugin_options(env, ignored), ignored);
  if (changes.announce) {
    note_if_overridden(now.announce.source, now.announce.value ? "on" : "off", "announce", err);
  }
  if (changes.level) {
    note_if_overridden(now.level.source, announce_level_name(now.level.value), "level", err);
  }
  if (changes.unattended) {
    note_if_overridden(now.unattended.source, now.unattended.value ? "on" : "off", "unattended",
                       err);
  }
  return 0;
}

}  // namespace kivo
