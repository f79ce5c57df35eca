#include "commands/announce_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/kivo_home.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;

TEST(announce_command, records_each_change_and_shows_the_result) {
  testsupport::TempDir root;
  const fs::path home = root.path() / "zor";  // created by the first change
  const std::string file = (home / "kivo-settings.json").string();
  Environment env{.zor_home = home.string()};
  struct Case {
    const char* name;
    SettingsFile change;
    std::optional<std::string> level_variable;
    std::string file_after;
    std::string err;
    std::string shown;
  } cases[] = {
      {"off",
       {false, {}},
       {},
       "{\"announce\":false}\n",
       "kivo: recorded announce off in " + file + "\n",
       "announce  off    (settings file " + file +
           ")\nlevel     patch  (default)\nunattended off   (default)\n"},
      {"a level",
       {{}, AnnounceLevel::major},
       {},
       "{\"announce\":false,\"level\":\"major\"}\n",
       "kivo: recorded level major in " + file + "\n",
       "announce  off    (settings file " + file + ")\nlevel     major  (settings file " + file +
           ")\nunattended off   (default)\n"},
      {"on, overridden",
       {true, AnnounceLevel::minor},
       "patch",
       "{\"announce\":true,\"level\":\"minor\"}\n",
       "kivo: recorded announce on and level minor in " + file +
           "\nkivo: KIVO_VERSION_CHANGELOG_LEVEL overrides the settings file: the setting stays "
           "patch\n",
       "announce  on     (settings file " + file +
           ")\nlevel     patch  (environment KIVO_VERSION_CHANGELOG_LEVEL)\nunattended off   "
           "(default)\n"},
      {"unattended",
       {{}, {}, true},
       {},
       "{\"announce\":true,\"level\":\"minor\",\"unattended\":true}\n",
       "kivo: recorded unattended on in " + file + "\n",
       "announce  on     (settings file " + file + ")\nlevel     minor  (settings file " + file +
           ")\nunattended on    (settings file " + file + ")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.version_changelog_level = c.level_variable;
    std::ostringstream out;
    StringDiagnostics err;
    EXPECT_EQ(run_announce(env, c.change, out, err), 0);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(read_file(file), c.file_after);
    EXPECT_EQ(run_announce(env, {}, out, err), 0);
    EXPECT_EQ(out.str(), c.shown);
  }
}

TEST(announce_command, a_home_it_cannot_write_fails_and_nothing_is_recorded) {
  testsupport::TempDir root;
  testsupport::write_file(root.path() / "file", "x");
  const Environment env{.zor_home = (root.path() / "file").string()};
  std::ostringstream out;
  StringDiagnostics err;
  EXPECT_EQ(run_announce(env, {false, {}}, out, err), 1);
  EXPECT_TRUE(err.str().starts_with("kivo: announce: ")) << err.str();
  EXPECT_EQ(read_file(root.path() / "file"), "x");
}

// After `claude plugin configure kivo@kivo` turned announcements off, the hooks are off: so is
// what a terminal shows, and a change the option overrides says so.
TEST(announce_command, the_hosts_plugin_options_count_as_the_hooks_get_them) {
  testsupport::TempDir root;
  const fs::path host = root.path() / ".claude" / "settings.json";
  testsupport::write_file(
      host, R"({"pluginConfigs":{"kivo@kivo":{"options":{"announce":false,"level":"minor"}}}})");
  const std::string h = root.path().string();
  Environment env{(root.path() / "zor").string(), h, {}, {}, {}};
  std::ostringstream out;
  StringDiagnostics err;
  EXPECT_EQ(run_announce(env, {}, out, err), 0);
  EXPECT_EQ(out.str(), "announce  off    (plugin option in " + host.string() +
                           ")\nlevel     minor  (plugin option in " + host.string() +
                           ")\nunattended off   (default)\n");
  EXPECT_EQ(run_announce(env, {true, {}}, out, err), 0);
  EXPECT_NE(err.str().find("kivo: the host's plugin option announce (pluginConfigs[\"kivo@kivo\"]"
                           ".options in " +
                           host.string() +
                           ") overrides the settings file: the setting stays off; change it in "
                           "/plugin or with `claude plugin configure kivo@kivo`, or delete "
                           "\"announce\" there to let the settings file decide\n"),
            std::string::npos)
      << err.str();

  env.claude_config_dir = (root.path() / "elsewhere").string();  // the host's settings move along
  out.str("");
  EXPECT_EQ(run_announce(env, {}, out, err), 0);
  EXPECT_EQ(
      out.str().substr(0, out.str().find('\n')),
      "announce  on     (settings file " + (root.path() / "zor" / kSettingsFile).string() + ")");
}

// A settings file kivo cannot parse holds the user's keys: a change is refused, with where the
// parser stopped, and the file is left for the user to mend.
TEST(announce_command, a_file_it_cannot_parse_is_refused_and_left_as_it_was) {
  testsupport::TempDir home;
  const fs::path file = home.path() / "kivo-settings.json";
  testsupport::write_file(file, R"({"unattended": true,})");
  const Environment env{.zor_home = home.path().string()};
  std::ostringstream out;
  StringDiagnostics err;
  EXPECT_EQ(run_announce(env, {true, {}}, out, err), 1);
  EXPECT_EQ(err.str(), "kivo: announce: settings file " + file.string() +
                           " is not valid JSON (parse error at line 1, column 21: syntax error "
                           "while parsing object key - unexpected '}'; expected string literal); "
                           "nothing was changed: mend or remove it, then run this again\n");
  EXPECT_EQ(read_file(file), R"({"unattended": true,})");
}

}  // namespace
}  // namespace kivo
