#include "announce/announce_settings.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "sys/diagnostic.h"
#include "sys/file_io.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

using Json = nlohmann::ordered_json;

// The file as a JSON object, or nullopt when it is not one, reported on `err` with what becomes
// of it (`fate`). Missing: {}. `keep` (see nlohmann's parser callbacks) may leave parts out.
std::optional<Json> read_object(const fs::path& path, Diagnostics& err, const char* fate,
                                const Json::parser_callback_t& keep = nullptr) {
  std::optional<BoundedRead> read;
  try {
    read = read_file_bounded(path, kMaxSettingsBytes);
  } catch (const std::system_error& e) {
    diagnose(err, std::string(e.what()) + "; " + fate + " the settings file");
    return std::nullopt;
  }
  if (!read) return Json::object();
  if (read->too_large) {
    diagnose(err, "settings file " + path.string() + " is larger than 64 KiB; " + fate + " it");
    return std::nullopt;
  }
  auto json = Json::parse(read->data, keep, /*allow_exceptions=*/false);
  if (!json.is_object()) {
    diagnose(err, "settings file " + path.string() + " is not a JSON object; " + fate + " it");
    return std::nullopt;
  }
  return json;
}

}  // namespace

SettingsFile read_settings_file(const fs::path& path, Diagnostics& err) {
  SettingsFile settings;
  // Only kivo's own top-level keys are built: a stop below the user's level reads the file every
  // turn, however much else it holds. Values under other keys are skipped as they are parsed.
  const auto own_keys = [](int depth, Json::parse_event_t event, Json& parsed) {
    return event != Json::parse_event_t::key || depth != 1 || parsed == "announce" ||
           parsed == "level" || parsed == "unattended";
  };
  const auto json = read_object(path, err, "ignoring", own_keys);
  if (!json) return settings;
  for (const auto& [key, value] :
       {std::pair{"announce", &settings.announce}, std::pair{"unattended", &settings.unattended}}) {
    if (auto it = json->find(key); it != json->end()) {
      if (it->is_boolean()) {
        *value = it->get<bool>();
      } else {
        diagnose(err, std::string("ignoring \"") + key + "\" in " + path.string() +
                          ": not true or false");
      }
    }
  }
  if (auto it = json->find("level"); it != json->end()) {
    if (it->is_string()) settings.level = parse_announce_level(it->get_ref<const std::string&>());
    if (!settings.level) {
      diagnose(err, "ignoring \"level\" in " + path.string() + ": not patch, minor or major");
    }
  }
  return settings;
}

namespace {

AnnounceSettings resolve(const Environment& env, const std::optional<fs::path>& home,
                         const HostPluginOptions* host, Diagnostics& err) {
  AnnounceSettings settings{{true, "default"}, {AnnounceLevel::patch, "default"}};
  const auto from_env_announce = env.announcements_enabled(err);
  const auto from_env_level = env.announce_level(err);
  const auto from_env_unattended = env.announce_unattended_choice(err);
  // The file is read only when the environment leaves something to it.
  if (home && (!from_env_announce || !from_env_level || !from_env_unattended)) {
    const fs::path path = *home / kSettingsFile;
    const SettingsFile file = read_settings_file(path, err);
    if (file.announce) settings.announce = {*file.announce, "settings file " + path.string()};
    if (file.level) settings.level = {*file.level, "settings file " + path.string()};
    if (file.unattended) {
      settings.unattended = {*file.unattended, "settings file " + path.string()};
    }
  }
  // What the host passes a hook as CLAUDE_PLUGIN_OPTION_*, unless the variable says otherwise.
  if (host) {
    const std::string source = std::string(kHostOptionSource) + host->file.string();
    const auto unset = [](const std::optional<std::string>& v) { return !v || v->empty(); };
    if (host->announce && unset(env.plugin_option_announce)) {
      settings.announce = {*host->announce, source};
    }
    if (host->level && unset(env.plugin_option_level)) settings.level = {*host->level, source};
    if (host->unattended && unset(env.plugin_option_announce_unattended)) {
      settings.unattended = {*host->unattended, source};
    }
  }
  if (from_env_announce) {
    settings.announce = {from_env_announce->value,
                         std::string("environment ") + from_env_announce->variable};
  }
  if (from_env_level) {
    settings.level = {from_env_level->value,
                      std::string("environment ") + from_env_level->variable};
  }
  if (from_env_unattended) {
    settings.unattended = {from_env_unattended->value,
                           std::string("environment ") + from_env_unattended->variable};
  }
  return settings;
}

}  // namespace

AnnounceSettings resolve_announce_settings(const Environment& env,
                                           const std::optional<fs::path>& home, Diagnostics& err) {
  return resolve(env, home, nullptr, err);
}

AnnounceSettings resolve_announce_settings(const Environment& env,
                                           const std::optional<fs::path>& home,
                                           const std::optional<HostPluginOptions>& host,
                                           Diagnostics& err) {
  return resolve(env, home, host ? &*host : nullptr, err);
}

void update_settings_file(const fs::path& path, const SettingsFile& changes) {
  // The user's own keys are kept, so a file whose keys cannot be told is never replaced: kivo
  // refuses and says where the parser stopped, for the user to mend it.
  const auto read = read_file_bounded(path, kMaxSettingsBytes);
  Json json = Json::object();
  if (read && read->too_large) {
    throw std::runtime_error("settings file " + path.string() +
                             " is larger than 64 KiB; nothing was changed");
  }
  if (read) {
    try {
      json = Json::parse(read->data);
    } catch (const Json::parse_error& e) {
      std::string what = e.what();  // "[json.exception.parse_error.101] parse error at line ..."
      if (const auto end = what.find("] "); what.starts_with("[") && end != std::string::npos) {
        what.erase(0, end + 2);
      }
      throw std::runtime_error("settings file " + path.string() + " is not valid JSON (" + what +
                               "); nothing was changed: mend or remove it, then run this again");
    }
    if (!json.is_object()) {
      throw std::runtime_error("settings file " + path.string() +
                               " is not a JSON object; nothing was changed: mend or remove it, "
                               "then run this again");
    }
  }
  if (changes.announce) json["announce"] = *changes.announce;
  if (changes.level) json["level"] = announce_level_name(*changes.level);
  if (changes.unattended) json["unattended"] = *changes.unattended;
  write_file_atomic(path, json.dump() + "\n");
}

}  // namespace kivo
