#include "settings.h"

#include <cstdlib>
#include <stdexcept>

#include "diagnostic.h"

namespace kivo {
namespace {

std::optional<std::string> get(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool set_and_nonempty(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

Environment Environment::from_process() {
  return Environment{get("ZOR_HOME"), get("HOME"), get("CLAUDE_PLUGIN_ROOT"),
                     get("ZOR_OVERRIDE_PKG_VERSION"), get("KIVO_ECHO_COMMUNE")};
}

const SemVer& built_in_version() {
  static const SemVer version = [] {
    auto v = SemVer::parse(KIVO_VERSION);
    if (!v) throw std::logic_error("the project version is not a semantic version");
    return *v;
  }();
  return version;
}

SemVer own_version(const Environment& env, std::ostream& err) {
  if (set_and_nonempty(env.version_override)) {
    if (auto v = SemVer::parse(*env.version_override)) return *v;
    diagnose(err, "ignoring ZOR_OVERRIDE_PKG_VERSION " + shown(*env.version_override) +
                      ": not a valid semver version");
  }
  return built_in_version();
}

std::optional<std::filesystem::path> zor_home(const Environment& env, std::ostream& err) {
  if (set_and_nonempty(env.zor_home)) return std::filesystem::path(*env.zor_home);
  if (set_and_nonempty(env.home)) return std::filesystem::path(*env.home) / ".zor";
  diagnose(err, "neither ZOR_HOME nor HOME is set; nothing to do");
  return std::nullopt;
}

}  // namespace kivo
