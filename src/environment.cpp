#include "environment.h"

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
                     get("ZOR_OVERRIDE_PKG_VERSION"), get(kEchoCommuneVariable.data())};
}

std::optional<std::filesystem::path> Environment::data_home(std::ostream& err) const {
  if (set_and_nonempty(zor_home)) return std::filesystem::path(*zor_home);
  if (set_and_nonempty(home)) return std::filesystem::path(*home) / ".zor";
  diagnose(err, "neither ZOR_HOME nor HOME is set; nothing to do");
  return std::nullopt;
}

SemVer Environment::own_version(std::ostream& err) const {
  if (set_and_nonempty(version_override)) {
    if (auto v = SemVer::parse(*version_override)) return *v;
    diagnose(err, "ignoring ZOR_OVERRIDE_PKG_VERSION " + shown(*version_override) +
                      ": not a valid semver version");
  }
  return built_in_version();
}

std::optional<std::filesystem::path> Environment::plugin_dir() const {
  if (!set_and_nonempty(plugin_root)) return std::nullopt;
  return std::filesystem::path(*plugin_root);
}

bool Environment::in_echo_commune() const { return echo_commune == "1"; }

const SemVer& built_in_version() {
  static const SemVer version = [] {
    auto v = SemVer::parse(KIVO_VERSION);
    if (!v) throw std::logic_error("the project version is not a semantic version");
    return *v;
  }();
  return version;
}

}  // namespace kivo
