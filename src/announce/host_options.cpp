#include "announce/host_options.h"

#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "sys/file_io.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxHostSettingsBytes = 1024 * 1024;

// The options object of kivo's entry in pluginConfigs, or null.
const nlohmann::json* kivo_options(const nlohmann::json& settings) {
  const auto configs = settings.find("pluginConfigs");
  if (configs == settings.end() || !configs->is_object()) return nullptr;
  auto entry = configs->find("kivo@kivo");
  if (entry == configs->end()) {
    for (entry = configs->begin(); entry != configs->end(); ++entry) {
      if (entry.key().starts_with("kivo@")) break;
    }
  }
  if (entry == configs->end() || !entry->is_object()) return nullptr;
  const auto options = entry->find("options");
  return options != entry->end() && options->is_object() ? &*options : nullptr;
}

std::optional<bool> on_off(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v == "on" || v == "true") return true;
  if (v == "off" || v == "false") return false;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> host_settings_file(const Environment& env) {
  if (env.claude_config_dir && !env.claude_config_dir->empty()) {
    return native_path(*env.claude_config_dir) / "settings.json";
  }
  if (env.home && !env.home->empty()) return native_path(*env.home) / ".claude" / "settings.json";
  return std::nullopt;
}

HostPluginOptions read_host_plugin_options(const fs::path& path, Diagnostics& err) {
  HostPluginOptions host{path, std::nullopt, std::nullopt, std::nullopt};
  std::optional<BoundedRead> read;
  try {
    read = read_file_bounded(path, kMaxHostSettingsBytes);
  } catch (const std::system_error& e) {
    diagnose(err, std::string(e.what()) + "; the host's plugin options are not known here");
    return host;
  }
  if (!read) return host;
  if (read->too_large) {
    diagnose(err,
             "the host's settings " + path.string() + " are larger than 1 MiB; not reading them");
    return host;
  }
  const auto settings = nlohmann::json::parse(read->data, nullptr, /*allow_exceptions=*/false);
  if (!settings.is_object()) {
    diagnose(err, "the host's settings " + path.string() + " are not a JSON object; ignoring them");
    return host;
  }
  const nlohmann::json* options = kivo_options(settings);
  if (options == nullptr) return host;
  for (const auto& [key, value] :
       {std::pair{"announce", &host.announce}, std::pair{"unattended", &host.unattended}}) {
    const auto it = options->find(key);
    if (it == options->end()) continue;
    *value = on_off(*it);
    if (!*value) {
      diagnose(err, std::string("ignoring the plugin option ") + key + " " + it->dump() + " in " +
                        path.string() + ": not on or off");
    }
  }
  if (const auto it = options->find("level"); it != options->end()) {
    if (it->is_string()) host.level = parse_announce_level(it->get_ref<const std::string&>());
    if (!host.level) {
      diagnose(err, "ignoring the plugin option level " + it->dump() + " in " + path.string() +
                        ": not patch, minor or major");
    }
  }
  return host;
}

std::optional<HostPluginOptions> read_host_plugin_options(const Environment& env,
                                                          Diagnostics& err) {
  const auto file = host_settings_file(env);
  if (!file) return std::nullopt;
  return read_host_plugin_options(*file, err);
}

}  // namespace kivo
