#include "commands/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "hooks/hook_idle.h"
#include "support/kivo_home.h"
#include "sys/log.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testsupport::write_file;

TEST(status, json_tells_each_value_and_where_it_came_from) {
  testsupport::TempDir home, plugin;
  const std::string h = home.path().string();
  write_file(home.path() / "last-seen-version.json", R"({"version":"1.10.9"})");
  write_file(home.path() / "kivo-settings.json", R"({"level":"minor"})");
  write_file(plugin.path() / "CHANGELOG.md", testsupport::kSixEntryChangelog);
  write_file(home.path() / "kivo.log", "old line\n2026-12-20T08:00:00.000Z hook-idle kivo: why\n");
  write_file(home.path() / "last-announcement.json", R"({"from":"1.10.8","to":"1.10.9"})");
  testsupport::make_perch(home.path(), "test-kivo", "test-session");
  Environment env{.zor_home = h,
                  .home = h,
                  .plugin_root = plugin.path().string(),
                  .version_override = "1.10.10"};
  env.no_version_changelog = "1";
  const PluginRoot root{plugin.path(), "environment CLAUDE_PLUGIN_ROOT"};

  std::ostringstream out;
  StringDiagnostics err;
  ASSERT_EQ(run_status(env, root, "test-session", /*json=*/true, out, err), 0) << err.str();
  const auto j = nlohmann::json::parse(out.str());
  EXPECT_EQ(j["version"], "1.10.10");
  EXPECT_EQ(j["version_source"], "environment ZOR_OVERRIDE_PKG_VERSION");
  EXPECT_EQ(j["home"], h);
  EXPECT_EQ(j["sentinel_state"], "version");
  EXPECT_EQ(j["sentinel_version"], "1.10.9");
  EXPECT_EQ(j["announce"], false);
  EXPECT_EQ(j["announce_source"], "environment KIVO_NO_VERSION_CHANGELOG");
  EXPECT_EQ(j["level"], "minor");
  EXPECT_EQ(j["level_source"], "settings file " + (home.path() / "kivo-settings.json").string());
  EXPECT_EQ(j["unattended"], false);
  EXPECT_EQ(j["unattended_source"], "default");
  EXPECT_EQ(j["host_settings"], (home.path() / ".claude" / "settings.json").string());
  EXPECT_EQ(j["last_announcement"], nlohmann::json({{"from", "1.10.8"}, {"to", "1.10.9"}}));
  EXPECT_EQ(j["plugin_root"], plugin.path().string());
  EXPECT_EQ(j["plugin_root_source"], "environment CLAUDE_PLUGIN_ROOT");
  EXPECT_EQ(j["changelog_found"], true);
  EXPECT_EQ(j["perch"], (home.path() / "kivohold" / "test-kivo").string());
  EXPECT_EQ(j["channel"], "stop");
  EXPECT_EQ(j["log_tail"].back(), "2026-12-20T08:00:00.000Z hook-idle kivo: why");
  EXPECT_EQ(err.str(), "");
}

// Every file under `dir` with its bytes.
std::map<fs::path, std::string> tree(const fs::path& dir) {
  std::map<fs::path, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    files[entry.path()] = entry.is_regular_file()
                              ? testsupport::read_file(entry.path()).value_or("<unreadable>")
                              : "<directory>";
  }
  return files;
}

// Status looks where a stop would look, perches and their index included, and changes nothing.
TEST(status, only_reads) {
  testsupport::KivoHome home;
  home.lay_out_upgrade();
  write_file(home.path() / "kivo.log", "2026-12-20T08:00:00.000Z hook-idle kivo: why\n");
  write_file(home.path() / ".claude" / "settings.json",
             R"({"pluginConfigs":{"kivo@kivo":{"options":{"announce":false}}}})");
  const std::string h = home.path().string();
  const auto before = tree(home.path());
  for (const bool json : {false, true}) {
    std::ostringstream out;
    StringDiagnostics err;
    const PluginRoot root{home.path(), "the binary's own plugin"};
    ASSERT_EQ(
        run_status(
            Environment{.zor_home = h, .home = h, .plugin_root = h, .version_override = "1.10.10"},
            root, "test-session", json, out, err),
        0)
        << err.str();
    // In --json as a JSON string, whose backslashes (Windows') are escaped.
    const std::string perch = (home.kivohold() / "test-kivo").string();
    EXPECT_NE(out.str().find(json ? nlohmann::json(perch).dump() : perch), std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find(json ? R"("announce": false)" : "announce  off    (plugin option in "),
              std::string::npos)
        << out.str();
  }
  EXPECT_EQ(tree(home.path()), before);
}

// What happens next to the news, for each state of the sentinel and the settings, in words and
// in --json.
TEST(status, says_what_happens_next_to_the_news) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    Opt sentinel;
    bool perch_system;
    Environment env;
    Opt settings_file;
    std::string state;
    std::string text;  // after "next      "
  } cases[] = {
      {"due, no perch system",
       R"({"version":"0.1.0"})",
       false,
       {},
       {},
       "due",
       "0.1.0 -> 0.2.0 will be told at the next attended session start (print mode and the "
       "SDK "
       "leave it: unattended off, default)"},
      {"due, unattended on",
       R"({"version":"0.1.0"})",
       false,
       {.announce_unattended = "1"},
       {},
       "due",
       "0.1.0 -> 0.2.0 will be told at the next session start, attended or not (unattended "
       "on, "
       "environment KIVO_ANNOUNCE_UNATTENDED)"},
      {"due, a perch system",
       R"({"version":"0.1.0"})",
       true,
       {},
       {},
       "due",
       "0.1.0 -> 0.2.0 will be told at the next stop of a session with a perch"},
      {"below the level",
       R"({"version":"0.1.0"})",
       false,
       {},
       R"({"level":"major"})",
       "held",
       "0.1.0 -> 0.2.0 is held back: below the level major (settings file {home}/"
       "kivo-settings.json)"},
      {"off",
       R"({"version":"0.1.0"})",
       false,
       {.no_version_changelog = "1"},
       {},
       "off",
       "0.1.0 -> 0.2.0 will not be told: announcements are off (environment "
       "KIVO_NO_VERSION_CHANGELOG); the next run records 0.2.0 silently"},
      {"current", R"({"version":"0.2.0"})", false, {}, {}, "none", "nothing pending"},
      {"first install",
       {},
       false,
       {},
       {},
       "none",
       "nothing pending: the next run records 0.2.0 without a word"},
      {"ahead",
       R"({"version":"99.0.0"})",
       false,
       {},
       {},
       "ahead",
       "nothing is told until a kivo above 99.0.0 runs; if the sentinel got there by a slip, "
       "run "
       "`kivo version-remind 0.2.0`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home;
    const std::string h = home.path().string();
    if (c.sentinel) write_file(home.path() / "last-seen-version.json", *c.sentinel);
    if (c.settings_file) write_file(home.path() / "kivo-settings.json", *c.settings_file);
    if (c.perch_system) fs::create_directories(home.path() / "kivohold");
    Environment env = c.env;
    env.zor_home = h;
    env.version_override = "0.2.0";
    std::string text = c.text;
    // "{home}/": the home and the system's separator.
    if (const auto at = text.find("{home}/"); at != std::string::npos) {
      text.replace(at, 7, (home.path() / "").string());
    }

    std::ostringstream out;
    StringDiagnostics err;
    ASSERT_EQ(run_status(env, std::nullopt, {}, false, out, err), 0) << err.str();
    EXPECT_NE(out.str().find("\nnext      " + text + "\n"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("ahead of this kivo") != std::string::npos, c.state == "ahead")
        << out.str();
    out.str("");
    ASSERT_EQ(run_status(env, std::nullopt, {}, true, out, err), 0) << err.str();
    const auto j = nlohmann::json::parse(out.str());
    EXPECT_EQ(j["next"], nlohmann::json({{"state", c.state}, {"text", text}}));
    EXPECT_EQ(j["sentinel_ahead"], c.state == "ahead");
    EXPECT_EQ(err.str(), "");
  }
}

TEST(status, a_bare_home_is_told_plainly) {
  testsupport::TempDir root;
  const fs::path home = root.path() / "zor";  // not there yet
  write_file(root.path() / "last-seen-version.json", "ignored: not in the home");
  const Environment env{.zor_home = home.string()};
  std::ostringstream out;
  StringDiagnostics err;
  ASSERT_EQ(run_status(env, std::nullopt, "nobody", false, out, err), 0) << err.str();
  const std::string text = out.str();
  for (const std::string& line :
       {"version   " + built_in_version().text() + " (built in)\n",
        "home      " + home.string() + "\n",
        "sentinel  none recorded (" + (home / "last-seen-version.json").string() + ")\n",
        std::string("announce  on     (default)\n"), std::string("level     patch  (default)\n"),
        "told      nothing recorded (" + (home / "last-announcement.json").string() + ")\n",
        "plugin    unknown (" + std::string(kNoPluginRoot) + ")\n",
        "channel   the SessionStart hook, to the next session (no perch system: " +
            (home / "kivohold").string() + " is absent)\n",
        std::string("perch     none: a stop would deliver nothing (session \"nobody\")\n"),
        "log       " + (home / "kivo.log").string() + " (empty)\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  EXPECT_FALSE(fs::exists(home));

  const std::string json_null[] = {"sentinel_version", "last_announcement", "plugin_root", "perch"};
  out.str("");
  ASSERT_EQ(run_status(env, std::nullopt, "nobody", true, out, err), 0);
  const auto j = nlohmann::json::parse(out.str());
  for (const auto& key : json_null) EXPECT_TRUE(j[key].is_null()) << key;
  EXPECT_EQ(j["channel"], "session-start");

  EXPECT_EQ(run_status(Environment{}, std::nullopt, {}, false, out, err), 1);  // no home at all
}

// Another user's perch that claims a session never counts, and while it is the only claim the
// session's news never arrives. A stop says so when it reads that record, not on every turn (the
// stops its index answers pass it by); status, which a person runs to ask why, names every such
// perch each time, with or without the session.
TEST(status, names_each_refused_perch_and_why_a_stop_passes_it_by) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no root who gives files away, and kivo compares no owners there";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make the files of two users";
  constexpr uid_t kOtherUser = 64102;
  testsupport::TempDir home;
  const std::string h = home.path().string();
  write_file(home.path() / "last-seen-version.json", R"({"version":"1.10.9"})");
  testsupport::make_perch(home.path(), "a-thief", "test-session");
  const fs::path thief = home.path() / "kivohold" / "a-thief";
  for (const fs::path& p : {thief, thief / "info.json", thief / "ready"}) {
    ASSERT_EQ(::lchown(p.c_str(), kOtherUser, kOtherUser), 0) << p;
  }
  const Environment env{.zor_home = h, .home = h, .plugin_root = h, .version_override = "1.10.10"};
  const std::string why = (thief / "info.json").string() + " belongs to uid 64102, not to uid 0";

  std::istringstream payload{std::string(testsupport::kSessionPayload)};
  StringDiagnostics stop;
  run_hook_idle(env, payload, stop, "/nonexistent/kivo");
  EXPECT_THAT(stop.str(), ::testing::HasSubstr("kivo: not using perch " + thief.string() +
                                               " of this session: " + why));

  for (const std::optional<std::string>& session :
       {std::optional<std::string>("test-session"), std::optional<std::string>()}) {
    SCOPED_TRACE(session.value_or("no session"));
    std::ostringstream out;
    StringDiagnostics err;
    ASSERT_EQ(run_status(env, std::nullopt, session, /*json=*/false, out, err), 0);
    EXPECT_THAT(out.str(), ::testing::HasSubstr("refused   " + thief.string() +
                                                " (session \"test-session\"): " + why));
    out.str("");
    ASSERT_EQ(run_status(env, std::nullopt, session, /*json=*/true, out, err), 0);
    const auto j = nlohmann::json::parse(out.str());
    ASSERT_TRUE(j["refused_perches"].is_array()) << j;
    ASSERT_EQ(j["refused_perches"].size(), 1u) << j;
    EXPECT_EQ(j["refused_perches"][0]["perch"], thief.string());
    EXPECT_EQ(j["refused_perches"][0]["session"], "test-session");
    EXPECT_THAT(j["refused_perches"][0]["why"].get<std::string>(), ::testing::StartsWith(why));
  }
#endif
}

// A data home, a perch and a log line may hold anything: no control character of theirs reaches
// the terminal, and none splits a line. JSON stays ASCII, so DEL and C1 are escaped there too.
TEST(status, names_from_the_data_home_reach_the_terminal_escaped) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows allows no control characters in file names";
#endif
  testsupport::TempDir base, plugin;
  const std::string hostile =
      "\x1b]52;c;aGk=\x07\n\xc2\x9b"
      "2J\x7f";
  const std::string seen = "\\x1b]52;c;aGk=\\x07\\n\\u009b2J\\x7f";
  const fs::path home = base.path() / ("home-" + hostile);
  // A log line ends at its newline; an older kivo or a hand may have left the rest raw.
  write_file(home / "kivo.log", "2026-12-20T08:00:00.000Z hook-idle kivo: \x1b[2J\xc2\x9b\n");
  testsupport::make_perch(home, "perch-" + hostile, "test-session");
  const Environment env{
      .zor_home = home.string(), .home = home.string(), .version_override = "1.10.10"};
  const PluginRoot root{plugin.path(), "environment CLAUDE_PLUGIN_ROOT"};

  std::ostringstream out;
  StringDiagnostics err;
  ASSERT_EQ(run_status(env, root, "test-session", /*json=*/false, out, err), 0) << err.str();
  const std::string text = out.str();
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte < 0x7f)) << "byte " << int{byte} << "\n" << text;
  }
  EXPECT_NE(text.find("home      " + (base.path() / "home-").string() + seen + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("kivohold/perch-" + seen + " (session"), std::string::npos) << text;
  EXPECT_NE(text.find("  2026-12-20T08:00:00.000Z hook-idle kivo: \\x1b[2J\\u009b\n"),
            std::string::npos)
      << text;

  std::ostringstream json;
  ASSERT_EQ(run_status(env, root, "test-session", /*json=*/true, json, err), 0) << err.str();
  for (const char c : json.str()) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte < 0x7f)) << "byte " << int{byte};
  }
  EXPECT_EQ(nlohmann::json::parse(json.str())["home"], home.string());
}

}  // namespace
}  // namespace kivo
