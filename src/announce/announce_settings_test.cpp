#include "announce/announce_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "support/kivo_home.h"

namespace kivo {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

// Nothing on `err` when `part` is empty, else a report that holds it.
void expect_reported(const StringDiagnostics& err, const std::string& part) {
  if (part.empty()) {
    EXPECT_EQ(err.str(), "");
  } else {
    EXPECT_NE(err.str().find(part), std::string::npos) << err.str();
  }
}

TEST(announce_settings, the_environment_beats_the_file_and_the_file_beats_the_default) {
  testsupport::TempDir home;
  const fs::path file = home.path() / "kivo-settings.json";
  const std::string in_file = "settings file " + file.string();
  struct Case {
    const char* name;
    std::optional<std::string> file{};
    std::optional<std::string> no_changelog{}, level{}, option_announce{}, option_level{};
    bool announce = true;
    std::string announce_source = "default";
    const char* level_name = "patch";
    std::string level_source = "default";
    std::string err_part{};  // "" when nothing is reported
  } cases[] = {
      {.name = "nothing at all"},
      {.name = "the file",
       .file = R"({"announce":false,"level":"minor"})",
       .announce = false,
       .announce_source = in_file,
       .level_name = "minor",
       .level_source = in_file},
      {.name = "variables over the file",
       .file = R"({"announce":true,"level":"minor"})",
       .no_changelog = "1",
       .level = "major",
       .announce = false,
       .announce_source = "environment KIVO_NO_VERSION_CHANGELOG",
       .level_name = "major",
       .level_source = "environment KIVO_VERSION_CHANGELOG_LEVEL"},
      {.name = "empty and 0 turn nothing off",
       .file = R"({"announce":false})",
       .no_changelog = "0",
       .level = "",
       .announce = false,
       .announce_source = in_file},
      {.name = "empty turns nothing off", .no_changelog = ""},
      {.name = "plugin options",
       .file = R"({"announce":true,"level":"major"})",
       .option_announce = "off",
       .option_level = "minor",
       .announce = false,
       .announce_source = "environment CLAUDE_PLUGIN_OPTION_ANNOUNCE",
       .level_name = "minor",
       .level_source = "environment CLAUDE_PLUGIN_OPTION_LEVEL"},
      {.name = "KIVO_ variables over plugin options",
       .no_changelog = "yes",
       .level = "major",
       .option_announce = "on",
       .option_level = "minor",
       .announce = false,
       .announce_source = "environment KIVO_NO_VERSION_CHANGELOG",
       .level_name = "major",
       .level_source = "environment KIVO_VERSION_CHANGELOG_LEVEL"},
      {.name = "a boolean option",
       .file = R"({"announce":false})",
       .option_announce = "true",
       .announce_source = "environment CLAUDE_PLUGIN_OPTION_ANNOUNCE"},
      {.name = "an unknown level falls through",
       .file = R"({"level":"minor"})",
       .level = "huge",
       .level_name = "minor",
       .level_source = in_file,
       .err_part =
           R"(kivo: ignoring KIVO_VERSION_CHANGELOG_LEVEL "huge": not patch, minor or major)"},
      {.name = "an unknown option value",
       .option_announce = "maybe",
       .option_level = "Minor",
       .err_part = R"(kivo: ignoring CLAUDE_PLUGIN_OPTION_ANNOUNCE "maybe": not on or off)"},
      {.name = "a file that is not JSON",
       .file = "announce=off",
       .err_part = "is not a JSON object; ignoring it"},
      {.name = "a file that is not an object",
       .file = "[false]",
       .err_part = "is not a JSON object; ignoring it"},
      {.name = "keys that mean nothing",
       .file = R"({"announce":"off","level":7,"other":1})",
       .err_part = "ignoring \"announce\" in " + file.string()},
      // Only the top level counts, and of a repeated key the last one, as in a parsed document.
      {.name = "nested and repeated keys",
       .file = R"({"x":{"announce":false,"level":"major"},"y":[{"level":"major"}],"level":"major",)"
               R"("level":"minor","announce":{"announce":false}})",
       .level_name = "minor",
       .level_source = in_file,
       .err_part = "ignoring \"announce\" in " + file.string()},
      {.name = "an object with something after it",
       .file = R"({"announce":false} {"announce":true})",
       .err_part = "is not a JSON object; ignoring it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    if (c.file) write_file(file, *c.file);
    Environment env;
    env.no_version_changelog = c.no_changelog;
    env.version_changelog_level = c.level;
    env.plugin_option_announce = c.option_announce;
    env.plugin_option_level = c.option_level;
    StringDiagnostics err;
    const AnnounceSettings s = resolve_announce_settings(env, home.path(), err);
    EXPECT_EQ(s.announce.value, c.announce);
    EXPECT_EQ(s.announce.source, c.announce_source);
    EXPECT_STREQ(announce_level_name(s.level.value), c.level_name);
    EXPECT_EQ(s.level.source, c.level_source);
    expect_reported(err, c.err_part);
    EXPECT_EQ(read_file(file), c.file);  // reading never rewrites
  }
}

TEST(announce_settings, announcing_unattended_is_off_unless_the_environment_or_the_file_says) {
  testsupport::TempDir home;
  const fs::path file = home.path() / "kivo-settings.json";
  const std::string in_file = "settings file " + file.string();
  struct Case {
    std::optional<std::string> file, variable, option;
    bool value;
    std::string source, err_part;
  } cases[] = {
      {{}, {}, {}, false, "default", ""},
      {R"({"unattended":true})", {}, {}, true, in_file, ""},
      {R"({"unattended":true})", "0", "true", false, "environment KIVO_ANNOUNCE_UNATTENDED", ""},
      {R"({"unattended":false})",
       {},
       "true",
       true,
       "environment CLAUDE_PLUGIN_OPTION_UNATTENDED",
       ""},
      {R"({"unattended":true})", "", "off", false, "environment CLAUDE_PLUGIN_OPTION_UNATTENDED",
       ""},
      {R"({"unattended":true})",
       "maybe",
       {},
       true,
       in_file,
       "ignoring KIVO_ANNOUNCE_UNATTENDED \"maybe\": not on or off"},
      {R"({"unattended":"yes"})",
       {},
       {},
       false,
       "default",
       "ignoring \"unattended\" in " + file.string() + ": not true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("-") + " " + c.variable.value_or("-") + " " +
                 c.option.value_or("-"));
    fs::remove(file);
    if (c.file) write_file(file, *c.file);
    Environment env;
    env.announce_unattended = c.variable;
    env.plugin_option_announce_unattended = c.option;
    StringDiagnostics err;
    const AnnounceSettings s = resolve_announce_settings(env, home.path(), err);
    EXPECT_EQ(s.unattended.value, c.value);
    EXPECT_EQ(s.unattended.source, c.source);
    expect_reported(err, c.err_part);
  }
}

TEST(announce_settings, an_unreadable_file_is_reported_and_ignored) {
  testsupport::TempDir home;
  fs::create_directories(home.path() / "kivo-settings.json");
  StringDiagnostics err;
  const AnnounceSettings s = resolve_announce_settings(Environment{}, home.path(), err);
  EXPECT_EQ(s.announce.source, "default");
  EXPECT_TRUE(err.str().starts_with("kivo: ")) << err.str();
}

TEST(announce_settings, an_update_keeps_other_keys_and_refuses_a_file_it_cannot_keep_them_of) {
  testsupport::TempDir home;
  const fs::path file = home.path() / "kivo-settings.json";
  write_file(file, R"({"future":[1],"announce":true})");
  update_settings_file(file, {false, std::nullopt});
  EXPECT_EQ(read_file(file), "{\"future\":[1],\"announce\":false}\n");
  update_settings_file(file, {std::nullopt, AnnounceLevel::major, true});
  EXPECT_EQ(read_file(file),
            "{\"future\":[1],\"announce\":false,\"level\":\"major\",\"unattended\":true}\n");

  struct Case {
    const char* name;
    std::string text;
    std::string said;
  } cases[] = {
      {"a trailing comma", "{\"unattended\": true,}",
       " is not valid JSON (parse error at line 1, column 21: syntax error while parsing object "
       "key - unexpected '}'; expected string literal); nothing was changed"},
      {"torn on a later line", "{\n  \"level\": \"minor\",\n  \"announce\"",
       " is not valid JSON (parse error at line 3, column 13: "},
      {"an array", "[1]", " is not a JSON object; nothing was changed"},
      {"too large", "{\"pad\":\"" + std::string(70 * 1024, 'x') + "\"}",
       " is larger than 64 KiB; nothing was changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.text);
    try {
      update_settings_file(file, {true, std::nullopt});
      ADD_FAILURE() << "replaced";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("settings file " + file.string() + c.said));
    }
    EXPECT_EQ(read_file(file), c.text);
  }
}

// The host hands each declared option to the hooks as CLAUDE_PLUGIN_OPTION_<KEY>, so the manifest
// must declare exactly the keys behind the variables kivo reads.
TEST(announce_settings, the_plugin_manifest_declares_the_options_kivo_reads) {
  const auto text = read_file(fs::path(KIVO_SOURCE_DIR) / "plugin/.claude-plugin/plugin.json.in");
  ASSERT_TRUE(text);
  const auto options = nlohmann::json::parse(*text).at("userConfig");
  EXPECT_THAT(options, SizeIs(3u));
  Environment env;
  env.plugin_option_announce = "off";
  env.plugin_option_level = "major";
  StringDiagnostics err;
  for (const auto& [key, variable] :
       {std::pair{"announce", env.announcements_enabled(err)->variable},
        std::pair{"level", env.announce_level(err)->variable}}) {
    std::string upper = key;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(variable, "CLAUDE_PLUGIN_OPTION_" + upper);
    ASSERT_TRUE(options.contains(key)) << key;
  }
  // Checked choices, so the host refuses "Off" or "huge". The host passes an option only once it
  // is set, so its defaults show in the host's dialogs and must be kivo's own.
  const AnnounceSettings defaults = resolve_announce_settings(Environment{}, std::nullopt, err);
  EXPECT_EQ(options["announce"].at("type"), "boolean");
  EXPECT_EQ(options["announce"].at("default"), defaults.announce.value);
  EXPECT_EQ(options["level"].at("type"), "string");
  EXPECT_EQ(options["level"].at("default"), announce_level_name(defaults.level.value));
  std::vector<std::string> levels;
  for (const auto level : {AnnounceLevel::patch, AnnounceLevel::minor, AnnounceLevel::major}) {
    levels.emplace_back(announce_level_name(level));
  }
  EXPECT_EQ(options["level"].at("options"), levels);
  // What the host then passes for the boolean.
  for (const auto& [passed, on] : {std::pair{"true", true}, std::pair{"false", false}}) {
    env.plugin_option_announce = passed;
    EXPECT_EQ(env.announcements_enabled(err)->value, on) << passed;
  }
  EXPECT_EQ(err.str(), "");
  // Announcing unattended: off unless asked for, as in kivo's own default.
  env.plugin_option_announce_unattended = "true";
  EXPECT_STREQ(env.announce_unattended_choice(err)->variable, "CLAUDE_PLUGIN_OPTION_UNATTENDED");
  ASSERT_TRUE(options.contains("unattended"));
  EXPECT_EQ(options["unattended"].at("type"), "boolean");
  EXPECT_EQ(options["unattended"].at("default"), defaults.unattended.value);
}

}  // namespace
}  // namespace kivo
