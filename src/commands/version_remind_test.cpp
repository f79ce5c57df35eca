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
           "; the next attended session start announces the releases after it\n";
  };
  EXPECT_EQ(err.str(), told("1.10.9-rc.1+b.2") + told("1.0.0"));
}

// What the person is told names the run that will announce on this machine, and a version above
// kivo's own, which mutes every notice up to it, is recorded with a warning.
TEST(version_remind, says_which_run_announces_and_warns_of_a_version_ahead) {
  struct Case {
    const char* name;
    std::string typed;
    bool perch_system;
    std::string recorded;
    std::string said;
  } cases[] = {
      {"no perch system", "1.10.9", false, "1.10.9",
       "the next attended session start announces the releases after it\n"},
      {"a perch system", "1.10.9", true, "1.10.9",
       "the next stop of a session with a perch announces the releases after it\n"},
      {"a tag's spelling", "v1.10.9", false, "1.10.9",
       "the next attended session start announces the releases after it\n"},
      {"the own version", "1.10.10", true, "1.10.10", "there is nothing newer to announce\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home;
    if (c.perch_system) fs::create_directories(home.path() / "kivohold");
    const Environment env{.zor_home = home.path().string(), .version_override = "1.10.10"};
    StringDiagnostics err;
    EXPECT_EQ(run_version_remind(c.typed, env, err), 0);
    EXPECT_EQ(testsupport::written_sentinel(home.path() / "last-seen-version.json"), c.recorded);
    EXPECT_EQ(err.str(), "kivo: recorded " + c.recorded + " as the last version seen in " +
                             (home.path() / "last-seen-version.json").string() + "; " + c.said);
  }

  testsupport::TempDir home;
  const Environment env{.zor_home = home.path().string(), .version_override = "0.2.0"};
  StringDiagnostics err;
  EXPECT_EQ(run_version_remind("99.0.0", env, err), 0);
  EXPECT_EQ(testsupport::written_sentinel(home.path() / "last-seen-version.json"), "99.0.0");
  EXPECT_EQ(err.str(),
            "kivo: 99.0.0 is newer than this kivo (0.2.0): nothing is announced until a kivo "
            "above 99.0.0 runs; if that was a slip, run `kivo version-remind 0.2.0`\n"
            "kivo: recorded 99.0.0 as the last version seen in " +
                (home.path() / "last-seen-version.json").string() +
                "; there is nothing newer to announce\n");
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
