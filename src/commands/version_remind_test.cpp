#include "commands/version_remind.h"

#include <gtest/gtest.h>

#include "support/kivo_home.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

TEST(version_remind, records_a_valid_version_creating_the_home) {
  testsupport::TempDir root;
  const auto home = root.path() / "a" / "zor";
  const Environment env{
      .zor_home = home.string(), .home = root.path().string(), .version_override = "1.10.10"};
  StringDiagnostics err;
  EXPECT_EQ(run_version_remind("1.10.9-rc.1+b.2", env, err), 0);
  EXPECT_EQ(testsupport::written_sentinel(home / "last-seen-version.json"), "1.10.9-rc.1+b.2");
  EXPECT_EQ(run_version_remind("1.0.0", env, err), 0);
  EXPECT_EQ(testsupport::written_sentinel(home / "last-seen-version.json"), "1.0.0");
  // Each run says what it recorded, and where.
  auto told = [&](const std::string& v) {
    return "kivo: recorded " + v + " as the last version seen in " +
           (home / "last-seen-version.json").string() +
           "; the next stop announces the releases after it\n";
  };
  EXPECT_EQ(err.str(), told("1.10.9-rc.1+b.2") + told("1.0.0"));
}

TEST(version_remind, refuses_what_is_not_a_semantic_version) {
  testsupport::TempDir root;
  const Environment env{.zor_home = root.path().string(), .home = root.path().string()};
  struct Case {
    std::string arg;
    std::string shown;
  } cases[] = {
      {"not-a-version", R"("not-a-version")"},
      {"", R"("")"},
      {"$(rm -rf ~)", R"j("$(rm -rf ~)")j"},
      {"1.2.3\n\x1b[31m\"", R"("1.2.3\x0a\x1b[31m\"")"},
      {std::string(100000, '9'), "\"" + std::string(64, '9') + "\" (cut, 100000 bytes in all)"},
  };
  for (const auto& c : cases) {
    StringDiagnostics err;
    EXPECT_EQ(run_version_remind(c.arg, env, err), 1);
    EXPECT_EQ(err.str(), "kivo: " + c.shown + " is not a valid semver version\n");
  }
  EXPECT_FALSE(fs::exists(root.path() / "last-seen-version.json"));
}

TEST(version_remind, a_home_that_cannot_be_made_is_an_error) {
  testsupport::TempDir root;
  testsupport::write_file(root.path() / "file", "x");
  const Environment env{.zor_home = (root.path() / "file").string()};
  StringDiagnostics err;
  EXPECT_EQ(run_version_remind("1.0.0", env, err), 1);
  // The standard library's own words for the failure, which libstdc++ and libc++ put apart.
  EXPECT_EQ(err.str(), "kivo: version-remind: " +
                           testsupport::create_directories_error(root.path() / "file") + "\n");
  EXPECT_EQ(testsupport::read_file(root.path() / "file"), "x");
}

}  // namespace
}  // namespace kivo
