/*
 * Turns a snapshot of environment variables into decisions: where the data home lies, which
 * version to report, and whether and at what level to announce. The snapshot is taken once, and
 * the methods that interpret it are const, so they can be called in whatever order. The home
 * lookups share one set of rules, run with either a path or a plain string as the result type, and
 * yield a directory or a sentence saying why there is none. A value that is refused is reported
 * where the caller passes a Diagnostics, and the lookup then moves to the next source or ends
 * empty.
 */
#include "announce/environment.h"

#include <array>
#include <cstdlib>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "sys/diagnostic.h"
#include "sys/platform.h"

namespace kivo {
namespace {

// Every stop asks of ZOR_HOME and HOME, so POSIX's rule (a leading slash) is read off the string
// rather than from a path parsed into its components.
bool is_absolute(std::string_view path) {
#ifdef _WIN32
  // A leading slash is not enough here: `/data` names no drive and so is relative, while `C:/data`
  // is absolute.
  return std::filesystem::path(path).is_absolute();
#else
  return !path.empty() && path.front() == '/';
#endif
}
// Where a backslash does not separate, `~\x` is not a tilde form, because the backslash is part of
// a name.
bool is_separator(char c) { return c == '/' || (platform::kBackslashSeparates && c == '\\'); }

bool set_and_nonempty(const std::optional<std::string>& v) { return v && !v->empty(); }

// The data home, or why there is none. A relative one would be taken from the working
// directory, a different home in each project and one that may be committed with it; so a
// leading `~` is expanded as the shell would have (a quoted export or a settings file leaves it
// as it is), and any other relative home is refused.
// Found as a path, or as its name (platform::utf8_name) where paths are bytes: the stop, which
// only opens what is in the home, parses no path.
template <typename Dir>
struct HomeLookup {
  std::optional<Dir> dir;
  std::string problem;  // when there is no dir
};

// The name must be relative: path's operator/ drops the left side when the right side is absolute.
template <typename Dir>
Dir joined(const Dir& dir, std::string_view name) {
  if constexpr (std::is_same_v<Dir, std::string>) {
    return platform::name_in(dir, name);
  } else {
    return dir / name;
  }
}

// Keeps separators as they were written. look_up_home puts them in the system's form, and
// data_home_name uses this result directly where that form changes nothing.
template <typename Dir>
HomeLookup<Dir> look_up_home_as_given(const Environment& env) {
  const bool home_absolute = set_and_nonempty(env.home) && is_absolute(*env.home);
  if (set_and_nonempty(env.zor_home)) {
    const std::string& value = *env.zor_home;
    if (is_absolute(value)) return {Dir(value), {}};
    if (value == "~" || (value.size() > 1 && value[0] == '~' && is_separator(value[1]))) {
      // Strips every leading separator, so `~//zor` leaves `zor`. A remaining `/zor` would be
      // absolute and would replace HOME in the join.
      std::string_view rest = std::string_view(value).substr(1);
      while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
      if (home_absolute) {
        const Dir base(*env.home);
        // `~` and `~/` give HOME itself, with no `.zor` added; `~/.zor` with HOME `/home/u` gives
        // `/home/u/.zor`.
        return {rest.empty() ? base : joined(base, rest), {}};
      }
      return {std::nullopt, "ZOR_HOME " + shown(value) +
                                " starts with ~ but HOME is not an absolute path; nothing to do"};
    }
    // Also reached by `~root/.zor`, whose second character is no separator. A ZOR_HOME that is set
    // but unusable ends the lookup here and does not fall back to HOME.
    return {std::nullopt, "ZOR_HOME " + shown(value) + " is not an absolute path; nothing to do"};
  }
  if (home_absolute) return {joined(Dir(*env.home), ".zor"), {}};
  if (set_and_nonempty(env.home)) {
    return {std::nullopt, "HOME " + shown(*env.home) +
                              " is not an absolute path and ZOR_HOME is not set; nothing to do"};
  }
  return {std::nullopt, "neither ZOR_HOME nor HOME is set; nothing to do"};
}

HomeLookup<std::filesystem::path> look_up_home(const Environment& env) {
  auto found = look_up_home_as_given<std::filesystem::path>(env);
  if (found.dir) found.dir = native_path(std::move(*found.dir));
  return found;
}

}  // namespace

std::filesystem::path native_path(std::filesystem::path path) {
  // make_preferred returns a reference to the parameter, so without the move the result would be a
  // copy.
  return std::move(path.make_preferred());
}

Environment Environment::from_process() {
  // In the order of Environment's fields.
  const std::array<const char*, 14> names = {"ZOR_HOME",
                                             platform::home_variable(),
                                             "CLAUDE_PLUGIN_ROOT",
                                             "ZOR_OVERRIDE_PKG_VERSION",
                                             kEchoCommuneVariable.data(),
                                             "KIVO_NO_VERSION_CHANGELOG",
                                             "KIVO_VERSION_CHANGELOG_LEVEL",
                                             "CLAUDE_PLUGIN_OPTION_ANNOUNCE",
                                             "CLAUDE_PLUGIN_OPTION_LEVEL",
                                             "CLAUDE_CONFIG_DIR",
                                             "CLAUDE_CODE_SESSION_ATTENDED",
                                             "CLAUDE_CODE_ENTRYPOINT",
                                             "KIVO_ANNOUNCE_UNATTENDED",
                                             "CLAUDE_PLUGIN_OPTION_UNATTENDED"};
  std::array<std::optional<std::string>, names.size()> v;
  platform::environment_variables(names, v);
  // The initialisation is by position and the elements share one type, so a variable inserted in
  // the names but not at the same place among the fields would still compile and fill the wrong
  // ones.
  return Environment{std::move(v[0]),  std::move(v[1]), std::move(v[2]),  std::move(v[3]),
                     std::move(v[4]),  std::move(v[5]), std::move(v[6]),  std::move(v[7]),
                     std::move(v[8]),  std::move(v[9]), std::move(v[10]), std::move(v[11]),
                     std::move(v[12]), std::move(v[13])};
}

std::optional<std::filesystem::path> Environment::data_home_if_known() const {
  return look_up_home(*this).dir;
}

std::optional<std::filesystem::path> Environment::data_home(Diagnostics& err) const {
  auto found = look_up_home(*this);
  if (!found.dir) diagnose(err, found.problem);
  // A member of a local is not moved implicitly on return, hence the explicit move.
  return std::move(found.dir);
}

std::optional<std::string> Environment::data_home_name(Diagnostics& err) const {
  // path::value_type is char on POSIX and wchar_t on Windows, so the choice is made at compile
  // time.
  if constexpr (std::is_same_v<std::filesystem::path::value_type, char>) {
    // native_path changes nothing where paths are bytes.
    auto found = look_up_home_as_given<std::string>(*this);
    if (!found.dir) diagnose(err, found.problem);
    return std::move(found.dir);
  } else {
    // data_home has already reported a failure, so nothing is added here.
    const auto found = data_home(err);
    return found ? std::optional<std::string>(platform::utf8_name(*found)) : std::nullopt;
  }
}

SemVer Environment::own_version(Diagnostics& err) const {
  if (set_and_nonempty(version_override)) {
    if (auto v = SemVer::parse(*version_override)) return std::move(*v);
    diagnose(err, "ignoring ZOR_OVERRIDE_PKG_VERSION " + shown(*version_override) +
                      ": not a valid semver version");
  }
  return built_in_version();
}

// Tests the same condition as own_version but reports nothing. The two must change together, or
// the source shown would not match the version used.
const char* Environment::own_version_source() const {
  return set_and_nonempty(version_override) && SemVer::parse(*version_override)
             ? "environment ZOR_OVERRIDE_PKG_VERSION"
             : "built in";
}

std::optional<std::filesystem::path> Environment::plugin_dir() const {
  if (!set_and_nonempty(plugin_root)) return std::nullopt;
  return native_path(*plugin_root);
}

// Comparing an optional with a string is false when it is unset, so only the exact value `1`
// counts.
bool Environment::in_echo_commune() const { return echo_commune == "1"; }

std::optional<Environment::Choice<bool>> Environment::announcements_enabled(
    Diagnostics& err) const {
  // This variable can turn announcements off but never on: `0` or empty leaves the decision to the
  // plugin option, while even `false` turns them off.
  if (set_and_nonempty(no_version_changelog) && *no_version_changelog != "0") {
    return Choice<bool>{false, "KIVO_NO_VERSION_CHANGELOG"};
  }
  if (!set_and_nonempty(plugin_option_announce)) return std::nullopt;
  // The host may hand a boolean option over as true/false.
  const std::string& v = *plugin_option_announce;
  if (v == "on" || v == "true") return Choice<bool>{true, "CLAUDE_PLUGIN_OPTION_ANNOUNCE"};
  if (v == "off" || v == "false") return Choice<bool>{false, "CLAUDE_PLUGIN_OPTION_ANNOUNCE"};
  diagnose(err, "ignoring CLAUDE_PLUGIN_OPTION_ANNOUNCE " + shown(v) + ": not on or off");
  return std::nullopt;
}

bool Environment::session_is_attended() const {
  // A value other than `0` or `1` is treated like an unset one and leaves the decision to the
  // entry point.
  if (session_attended == "0") return false;
  if (session_attended == "1") return true;
  return !(entrypoint && entrypoint->starts_with("sdk-"));
}

std::optional<Environment::Choice<bool>> Environment::announce_unattended_choice(
    Diagnostics& err) const {
  // The order of the list is the precedence. A value that means neither is reported and the loop
  // goes on: `maybe` in the first and `on` in the second give one report and true, credited to the
  // plugin option.
  for (const auto& [value, variable] :
       {std::pair{&announce_unattended, "KIVO_ANNOUNCE_UNATTENDED"},
        std::pair{&plugin_option_announce_unattended, "CLAUDE_PLUGIN_OPTION_UNATTENDED"}}) {
    if (!set_and_nonempty(*value)) continue;
    const std::string& v = **value;
    if (v == "on" || v == "true" || v == "1") return Choice<bool>{true, variable};
    if (v == "off" || v == "false" || v == "0") return Choice<bool>{false, variable};
    diagnose(err, std::string("ignoring ") + variable + " " + shown(v) + ": not on or off");
  }
  return std::nullopt;
}

std::optional<Environment::Choice<AnnounceLevel>> Environment::announce_level(
    Diagnostics& err) const {
  for (const auto& [value, variable] :
       {std::pair{&version_changelog_level, "KIVO_VERSION_CHANGELOG_LEVEL"},
        std::pair{&plugin_option_level, "CLAUDE_PLUGIN_OPTION_LEVEL"}}) {
    if (!set_and_nonempty(*value)) continue;
    // Returning at the first valid level means a bad plugin option goes unreported when
    // KIVO_VERSION_CHANGELOG_LEVEL already decides.
    if (auto level = parse_announce_level(**value)) return Choice<AnnounceLevel>{*level, variable};
    diagnose(err, std::string("ignoring ") + variable + " " + shown(**value) +
                      ": not patch, minor or major");
  }
  return std::nullopt;
}

const SemVer& built_in_version() {
  // Parsed on the first call and kept for the life of the process, so the returned reference stays
  // valid. If the parse throws, the static stays uninitialised and the next call tries again.
  static const SemVer version = [] {
    auto v = SemVer::parse(KIVO_VERSION);
    if (!v) throw std::logic_error("the project version is not a semantic version");
    return *v;
  }();
  return version;
}

}  // namespace kivo
