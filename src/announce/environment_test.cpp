#include "announce/environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sys/diagnostic.h"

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

}  // namespace
}  // namespace kivo
