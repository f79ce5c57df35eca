#include "announce/environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sys/diagnostic.h"
#include "sys/platform.h"

namespace kivo {
namespace {

// The data home is never relative: a relative one would be a new home in every working
// directory, one that a project could commit. `~` is what a shell would have expanded.
TEST(environment, the_data_home_is_absolute_or_refused_with_a_line) {
#ifdef _WIN32
  GTEST_SKIP() << "its rows are POSIX paths, and on Windows a path without a drive is not absolute";
#endif
  struct Case {
    const char* name;
    std::optional<std::string> zor_home, home;
    std::optional<std::string> dir;  // nullopt: refused
    std::string said;
  };
  const Case cases[] = {
      {"absolute", "/data/zor", "/home/u", "/data/zor", ""},
      {"unset_from_home", std::nullopt, "/home/u", "/home/u/.zor", ""},
      {"empty_from_home", "", "/home/u", "/home/u/.zor", ""},
      {"tilde_slash", "~/.zor", "/home/u", "/home/u/.zor", ""},
      {"tilde_alone", "~", "/home/u", "/home/u", ""},
      {"tilde_slashes", "~//zor", "/home/u", "/home/u/zor", ""},
      {"tilde_without_home", "~/.zor", std::nullopt, std::nullopt,
       "kivo: ZOR_HOME \"~/.zor\" starts with ~ but HOME is not an absolute path; nothing to do\n"},
      {"tilde_with_relative_home", "~/.zor", "home", std::nullopt,
       "kivo: ZOR_HOME \"~/.zor\" starts with ~ but HOME is not an absolute path; nothing to do\n"},
      {"tilde_of_another_user", "~root/.zor", "/home/u", std::nullopt,
       "kivo: ZOR_HOME \"~root/.zor\" is not an absolute path; nothing to do\n"},
      {"relative", ".zor", "/home/u", std::nullopt,
       "kivo: ZOR_HOME \".zor\" is not an absolute path; nothing to do\n"},
      {"dot", ".", "/home/u", std::nullopt,
       "kivo: ZOR_HOME \".\" is not an absolute path; nothing to do\n"},
      {"relative_home", std::nullopt, "u", std::nullopt,
       "kivo: HOME \"u\" is not an absolute path and ZOR_HOME is not set; nothing to do\n"},
      {"neither", std::nullopt, std::nullopt, std::nullopt,
       "kivo: neither ZOR_HOME nor HOME is set; nothing to do\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Environment env{.zor_home = c.zor_home, .home = c.home};
    StringDiagnostics err;
    const auto dir = env.data_home(err);
    EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, c.dir);
    EXPECT_EQ(env.data_home_if_known(), dir);
    EXPECT_EQ(err.str(), c.said);
  }
}

// A stop takes the data home by its name, joined as a string where paths are bytes: that name is
// the path's, separators and all, and the same homes are refused with the same words.
TEST(environment, the_data_homes_name_is_its_paths) {
  struct Case {
    const char* name;
    std::optional<std::string> zor_home, home;
  };
  const Case cases[] = {
      {"absolute", "/data/zor", "/home/u"},
      {"absolute_with_a_trailing_slash", "/data/zor/", "/home/u"},
      {"doubled_slashes_kept", "//data//zor", "/home/u"},
      {"from_home", std::nullopt, "/home/u"},
      {"from_a_home_with_a_trailing_slash", std::nullopt, "/home/u/"},
      {"from_the_root", std::nullopt, "/"},
      {"tilde_slash", "~/.zor", "/home/u"},
      {"tilde_slash_from_a_home_with_a_trailing_slash", "~/.zor", "/home/u/"},
      {"tilde_alone", "~", "/home/u/"},
      {"tilde_slashes", "~//zor", "/"},
      {"tilde_without_home", "~/.zor", std::nullopt},
      {"relative", ".zor", "/home/u"},
      {"relative_home", std::nullopt, "u"},
      {"neither", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Environment env{.zor_home = c.zor_home, .home = c.home};
    StringDiagnostics by_path;
    StringDiagnostics by_name;
    const auto dir = env.data_home(by_path);
    EXPECT_EQ(env.data_home_name(by_name),
              dir ? std::optional<std::string>(platform::utf8_name(*dir)) : std::nullopt);
    EXPECT_EQ(by_name.str(), by_path.str());
  }
}

// The paths the environment gives, which on Windows may hold slashes beside backslashes, are
// shown in the system's form: one separator there, and byte for byte elsewhere, where a
// backslash is a character of a name.
TEST(environment, paths_from_the_environment_take_the_systems_form) {
  struct Case {
    const char* name;
    Environment env;
    std::string shown;  // the data home and the plugin's directory
  };
  const Case posix[] = {
      {"as_given",
       {.zor_home = "/data//zor/", .plugin_root = "/opt/kivo/"},
       "/data//zor/ /opt/kivo/"},
      {"backslash", {.zor_home = "/data/a\\b", .plugin_root = "/p\\q"}, "/data/a\\b /p\\q"},
      {"tilde",
       {.zor_home = "~/data/zor", .home = "/home/u", .plugin_root = "/p"},
       "/home/u/data/zor /p"},
  };
  const Case windows[] = {
      {"slashes",
       {.zor_home = "C:/Users/u/.zor", .plugin_root = "C:/Users/u/plugins/kivo"},
       "C:\\Users\\u\\.zor C:\\Users\\u\\plugins\\kivo"},
      {"both",
       {.zor_home = "C:\\Users/u\\.zor", .plugin_root = "D:\\kivo/plugin"},
       "C:\\Users\\u\\.zor D:\\kivo\\plugin"},
      {"from_home",
       {.home = "C:/Users/u", .plugin_root = "//server/share/kivo"},
       "C:\\Users\\u\\.zor \\\\server\\share\\kivo"},
      {"tilde",
       {.zor_home = "~/data/zor", .home = "C:/Users/u", .plugin_root = "C:/p"},
       "C:\\Users\\u\\data\\zor C:\\p"},
  };
  const bool on_windows = std::string_view(KIVO_PLATFORM_LAYER) == "win32";
  for (const Case& c : on_windows ? std::span<const Case>(windows) : std::span<const Case>(posix)) {
    SCOPED_TRACE(c.name);
    const auto home = c.env.data_home_if_known();
    const auto plugin = c.env.plugin_dir();
    ASSERT_TRUE(home && plugin);
    EXPECT_EQ(home->string() + " " + plugin->string(), c.shown);
  }
}

}  // namespace
}  // namespace kivo
