#include "announce/host_options.h"

#include <gtest/gtest.h>

#include "announce/announce_settings.h"
#include "support/kivo_home.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testsupport::write_file;

TEST(host_options, kivos_entry_in_the_hosts_settings_as_the_host_records_it) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  const struct {
    const char* name;
    std::optional<std::string> settings;  // nullopt: no file
    std::optional<bool> announce;
    std::optional<AnnounceLevel> level;
    std::string err_part;  // "" when nothing is reported
    std::optional<bool> unattended = {};
  } cases[] = {
      {"no file", {}, {}, {}, ""},
      {"no entry", R"({"enabledPlugins":{"kivo@kivo":true}})", {}, {}, ""},
      // As `claude plugin configure` writes them: a boolean and a string.
      {"both set",
       R"({"pluginConfigs":{"kivo@kivo":{"options":{"announce":false,"level":"minor"}}}})", false,
       AnnounceLevel::minor, ""},
      {"unattended too",
       R"({"pluginConfigs":{"kivo@kivo":{"options":{"unattended":true}}}})",
       {},
       {},
       "",
       true},
      {"unattended meaningless",
       R"({"pluginConfigs":{"kivo@kivo":{"options":{"unattended":"sometimes"}}}})",
       {},
       {},
       "ignoring the plugin option unattended \"sometimes\"",
       std::nullopt},
      {"another marketplace",
       R"({"pluginConfigs":{"other@x":{"options":{"announce":true}},)"
       R"("kivo@mine":{"options":{"level":"major"}}}})",
       {},
       AnnounceLevel::major,
       ""},
      {"kivo@kivo first",
       R"({"pluginConfigs":{"kivo@a":{"options":{"announce":true}},)"
       R"("kivo@kivo":{"options":{"announce":false}}}})",
       false,
       {},
       ""},
      // What an older manifest's free strings let through.
      {"on as a string",
       R"({"pluginConfigs":{"kivo@kivo":{"options":{"announce":"on"}}}})",
       true,
       {},
       ""},
      {"meaningless values",
       R"({"pluginConfigs":{"kivo@kivo":{"options":{"announce":"Off","level":"huge"}}}})",
       {},
       {},
       "ignoring the plugin option announce \"Off\" in " + file.string() + ": not on or off"},
      {"options not an object", R"({"pluginConfigs":{"kivo@kivo":{"options":[1]}}})", {}, {}, ""},
      {"not JSON", "{torn", {}, {}, "are not a JSON object; ignoring them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    if (c.settings) write_file(file, *c.settings);
    StringDiagnostics err;
    const HostPluginOptions host = read_host_plugin_options(file, err);
    EXPECT_EQ(host.file, file);
    EXPECT_EQ(host.announce, c.announce);
    EXPECT_EQ(host.level, c.level);
    EXPECT_EQ(host.unattended, c.unattended);
    if (c.err_part.empty()) {
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_NE(err.str().find(c.err_part), std::string::npos) << err.str();
    }
  }
}

TEST(host_options, the_hosts_settings_are_under_its_config_dir_else_home) {
  Environment env;
  EXPECT_EQ(host_settings_file(env), std::nullopt);
  env.home = "/h";
  EXPECT_EQ(host_settings_file(env), fs::path("/h/.claude/settings.json"));
  env.claude_config_dir = "";
  EXPECT_EQ(host_settings_file(env), fs::path("/h/.claude/settings.json"));
  env.claude_config_dir = "/c";
  EXPECT_EQ(host_settings_file(env), fs::path("/c/settings.json"));
}

// At a terminal the recorded options stand where the host's variables would: above the settings
// file, below the variables a hook is given.
TEST(host_options, stand_between_the_environment_and_the_settings_file) {
  testsupport::TempDir home;
  write_file(home.path() / kSettingsFile, R"({"announce":true,"level":"major"})");
  const HostPluginOptions host{"/h/.claude/settings.json", false, std::nullopt, true};
  const std::string from_host = "plugin option in /h/.claude/settings.json";
  const std::string from_file = "settings file " + (home.path() / kSettingsFile).string();
  const struct {
    const char* name;
    std::optional<std::string> option_announce, no_changelog;
    bool announce;
    std::string announce_source;
  } cases[] = {
      {"the host over the file", {}, {}, false, from_host},
      {"its variable over the host", "on", {}, true, "environment CLAUDE_PLUGIN_OPTION_ANNOUNCE"},
      {"kivo's variable over all", "on", "1", false, "environment KIVO_NO_VERSION_CHANGELOG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env;
    env.plugin_option_announce = c.option_announce;
    env.no_version_changelog = c.no_changelog;
    StringDiagnostics err;
    const AnnounceSettings s = resolve_announce_settings(env, home.path(), host, err);
    EXPECT_EQ(s.announce.value, c.announce);
    EXPECT_EQ(s.announce.source, c.announce_source);
    EXPECT_EQ(s.level.source, from_file);  // what the host leaves unset, the file decides
    EXPECT_EQ(s.unattended.value, true);
    EXPECT_EQ(s.unattended.source, from_host);
    EXPECT_EQ(err.str(), "");
  }
}

}  // namespace
}  // namespace kivo
