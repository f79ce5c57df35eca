// scripts/publish, run as a maintainer runs it: release archives laid out as scripts/package makes
// them (a marketplace named kivo under kivo/, the plugin's manifest, changelog and binary; a
// .tar.gz, and for Windows a .zip with bin/kivo.exe), with or without the record of a passed
// check, published into a bare release repository that the test then reads with git.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::Command;
using testsupport::RunResult;

// release() builds one archive for each name here, and several tests expect a branch for each, so
// a new entry widens them all. The spelling goes unchanged into archive names, branch names, tags
// and commit subjects.
const std::vector<std::string> kPlatforms = {"linux-x86_64", "linux-aarch64", "darwin-arm64",
                                             "darwin-x86_64", "windows-x86_64"};

// The prefix alone decides both the archive format and the name of the binary, so archive_name()
// and binary_path() cannot disagree about a platform.
bool windows(const std::string& platform) { return platform.starts_with("windows-"); }

// For 0.1.0 this gives kivo-0.1.0-linux-aarch64.tar.gz, but kivo-0.1.0-windows-x86_64.zip.
std::string archive_name(const std::string& version, const std::string& platform) {
  return "kivo-" + version + "-" + platform + (windows(platform) ? ".zip" : ".tar.gz");
}

// The binary's path in the plugin: the host starts bin/kivo.exe on Windows for bin/kivo.
std::string binary_path(const std::string& platform) {
  return windows(platform) ? "plugins/kivo/bin/kivo.exe" : "plugins/kivo/bin/kivo";
}

// A file that cannot be opened reads as an empty string, with no error. Binary mode keeps the
// bytes as they are, which the hashes in snapshot() rely on.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Missing parent directories are made and an existing file is replaced. A failed open leaves the
// stream in a failed state, so the single check after the flush catches that as well as a failed
// write.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Every file under `dir`, path to its size and a hash of its content: what a refusal must leave as
// it was, short enough to show in a failure.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // A missing directory gives the same empty map as one without files; tests that care whether the
  // repository exists ask fs::exists themselves.
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Only regular files are compared: a new empty directory or a changed timestamp does not show.
    if (entry.is_regular_file()) {
      const std::string content = read_text(entry.path());
      // std::hash is only sure to give equal results within one run of the program. That is enough
      // here, because both snapshots of a comparison are taken by the same test.
      files[entry.path().lexically_relative(dir).string()] =
          std::to_string(content.size()) + " " + std::to_string(std::hash<std::string>{}(content));
    }
  }
  return files;
}

// GoogleTest makes a new fixture object for each test, so each one starts with its own temporary
// root and no repository. Archives go to dist-<label>, their unpacked form to
// stage/<label>/<platform>, and tests may publish the same dist directory again by its path.
class Publish : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path(); }
  // Only a path: nothing in the fixture creates the repository. Tests use its absence as proof
  // that a refused run wrote nothing.
  fs::path repo() const { return root() / "releases.git"; }

  // Without a user's or the system's git configuration, nor the suite's own environment's git.
  static Command clean(const fs::path& program) {
    Command command(program);
    // SOURCE_DATE_EPOCH has to go because it would replace the changelog date that the first test
    // expects. The test that wants it sets it again on the returned command.
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "SOURCE_DATE_EPOCH",
                             "KIVO_PUBLISH_NAME", "KIVO_PUBLISH_EMAIL"}) {
      command.env_remove(name);
    }
    // The first variable makes git skip the system-wide configuration; the second puts an empty
    // file in place of the user's.
    command.env("GIT_CONFIG_NOSYSTEM", "1").env("GIT_CONFIG_GLOBAL", "/dev/null");
    return command;
  }

  // The release archives of `version` for every platform in dist-<label>/, each plugin's binary
  // a text that names its platform, version and `flavour`; with the record of a passed check
  // unless `checked` is false. `binary` names the binary's path when it is not the platform's.
  fs::path release(
      const std::string& version, const std::string& label, const std::string& flavour = "",
      bool checked = true,
      const std::function<std::string(const std::string&)>& binary = binary_path) const {
    // Calling this twice with one label reuses both the dist and the stage directory without
    // clearing them. Archives of the same name are overwritten, but a binary staged earlier under
    // another name would be packed again, so a test that changes the binary's name needs a label
    // of its own.
    const fs::path dist = root() / ("dist-" + label);
    fs::create_directories(dist);
    std::string record;
    for (const std::string& platform : kPlatforms) {
      // One stage per platform keeps the binary of one out of the archive of the next.
      const fs::path stage = root() / "stage" / label / platform;
      const fs::path plugin = stage / "kivo" / "plugins" / "kivo";
      write_text(stage / "kivo" / ".claude-plugin" / "marketplace.json",
                 R"({"name": "kivo", "plugins": [{"name": "kivo", "source": "./plugins/kivo"}]})");
      write_text(plugin / ".claude-plugin" / "plugin.json",
                 "{\n  \"name\": \"kivo\",\n  \"version\": \"" + version + "\"\n}\n");
      // The date is the same for every version, so the dates of commits cannot tell releases
      // apart; it is the day the first test expects on them.
      write_text(plugin / "CHANGELOG.md",
                 "# Changelog\n\n## [" + version + "] - 2026-12-20\n\n- A release.\n");
      // The path from `binary` already starts with plugins/kivo/, so it is joined to the
      // marketplace's top directory and not to `plugin`.
      const fs::path kivo = stage / "kivo" / binary(platform);
      write_text(kivo, binary_text(platform, version, flavour));
      // A file written through a stream is not executable. Git records only whether the owner may
      // execute a file, so this mode ends up as 100755 in the branch.
      fs::permissions(kivo, fs::perms::owner_all);
      // Both packers below take their input relative to the stage, one by its working directory
      // and the other by -C, so the entries start with kivo/ in either format.
      const std::string name = archive_name(version, platform);
      // The zip as CPack writes it: with CMake's own libarchive.
      const RunResult pack = windows(platform) ? clean(KIVO_CMAKE_COMMAND)
                                                     .arg("-E")
                                                     .arg("tar")
                                                     .arg("cf")
                                                     .arg((dist / name).string())
                                                     .arg("--format=zip")
                                                     .arg("kivo")
                                                     .cwd(stage)
                                                     .run()
                                               : clean("/bin/tar")
                                                     .arg("-czf")
                                                     .arg((dist / name).string())
                                                     .arg("-C")
                                                     .arg(stage.string())
                                                     .arg("kivo")
                                                     .run();
      // ASSERT_TRUE would not compile here, since it returns without a value and this function
      // returns a path. A failed pack is reported and the loop goes on.
      EXPECT_TRUE(pack.status.success()) << pack.err;
      // Running inside dist with the bare name keeps directories out of the record: each line is a
      // hash followed by a name such as kivo-0.1.0-linux-x86_64.tar.gz.
      const RunResult sum = clean("/usr/bin/sha256sum").arg(name).cwd(dist).run();
      EXPECT_TRUE(sum.status.success()) << sum.err;
      record += sum.out;
    }
    // With `checked` false nothing is written, and nothing is removed either: a record from an
    // earlier call with the same label stays.
    if (checked) write_text(dist / ("kivo-" + version + "-checked.sha256"), record);
    return dist;
  }

  static std::string binary_text(const std::string& platform, const std::string& version,
                                 const std::string& flavour) {
    // The flavour is appended without a separator, so callers pass it with a leading space: "
    // rebuilt" gives "kivo 0.2.0 for linux-x86_64 rebuilt". The final newline is one that git()
    // strips, which is why tests add it back before comparing.
    return "kivo " + version + " for " + platform + flavour + "\n";
  }

  // The result is returned unchecked, because many tests want a failure. Words in `extra` go
  // between --dist and the repository, and an empty `into` stands for repo(), which a default
  // argument could not name.
  RunResult publish(const fs::path& dist, std::vector<std::string> extra = {},
                    const fs::path& into = {}) const {
    Command command = clean(KIVO_PUBLISH);
    command.arg("--dist").arg(dist.string());
    for (auto& word : extra) command.arg(std::move(word));
    command.arg((into.empty() ? repo() : into).string());
    return command.run();
  }

  // A failing git command is recorded as a test failure, but its output is still returned, so the
  // comparison in the caller may fail as well. All trailing newlines are dropped, which lets tests
  // compare with plain strings.
  std::string git(std::vector<std::string> args, const fs::path& in = {}) const {
    Command command = clean("/usr/bin/git");
    command.arg("--git-dir").arg((in.empty() ? repo() : in).string());
    for (auto& a : args) command.arg(std::move(a));
    const RunResult run = command.run();
    EXPECT_TRUE(run.status.success()) << run.err;
    std::string out = run.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // for-each-ref sorts by ref name, so two repositories with the same refs give equal strings.
  // Object names are hashes of content, so equal strings also mean equal history behind each ref.
  std::string refs(const fs::path& in = {}) const {
    return git({"for-each-ref", "--format=%(refname) %(objectname)"}, in);
  }

  testsupport::TempDir dir_{"kivo-publish"};
};

TEST_F(Publish, each_platform_is_a_branch_with_the_archives_marketplace_a_commit_and_a_tag) {
  const RunResult run = publish(release("0.1.0", "a"));
  ASSERT_TRUE(run.status.success()) << run.out << run.err;

  EXPECT_EQ(git({"rev-parse", "--is-bare-repository"}), "true");
  EXPECT_EQ(git({"symbolic-ref", "HEAD"}), "refs/heads/linux-x86_64")
      << "a clone without a branch gets a marketplace too";
  for (const std::string& platform : kPlatforms) {
    SCOPED_TRACE(platform);
    EXPECT_EQ(git({"rev-list", "--count", platform}), "1") << "one commit for one release";
    EXPECT_EQ(git({"log", "-1", "--format=%s", platform}), "kivo 0.1.0 for " + platform);
    // The ^{commit} suffix follows a tag to its commit, so the comparison holds for annotated and
    // lightweight tags alike.
    EXPECT_EQ(git({"rev-parse", "v0.1.0-" + platform + "^{commit}"}), git({"rev-parse", platform}))
        << "the release's tag names the platform's commit";
    // Git lists paths in byte order: within plugins/kivo the dot sorts before the capital C, and
    // that before the small b. So the binary comes last on every platform.
    EXPECT_EQ(git({"ls-tree", "-r", "--name-only", platform}),
              ".claude-plugin/marketplace.json\nplugins/kivo/.claude-plugin/plugin.json\n"
              "plugins/kivo/CHANGELOG.md\n" +
                  binary_path(platform))
        << "the branch is laid out as the archive unpacks, without its top directory";
    EXPECT_EQ(git({"show", platform + ":" + binary_path(platform)}) + "\n",
              binary_text(platform, "0.1.0", ""))
        << "each branch holds its own platform's binary";
    EXPECT_THAT(git({"ls-tree", platform, binary_path(platform)}), ::testing::StartsWith("100755"))
        << "the binary stays executable";
    EXPECT_EQ(git({"log", "-1", "--format=%an <%ae> %aI | %cn <%ce> %cI", platform}),
              "kivo releases <releases@kivo.invalid> 2026-12-20T00:00:00+00:00 | "
              "kivo releases <releases@kivo.invalid> 2026-12-20T00:00:00+00:00")
        << "dated by the release's changelog entry";
  }
}

TEST_F(Publish, the_same_release_again_changes_nothing_and_succeeds) {
  const fs::path dist = release("0.1.0", "a");
  ASSERT_TRUE(publish(dist).status.success());
  // The snapshot covers git's object files too, so even an object that no ref points to would show
  // up as a change.
  const auto before = snapshot(repo());

  const RunResult again = publish(dist);
  EXPECT_TRUE(again.status.success()) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("nothing to do"));
  EXPECT_EQ(snapshot(repo()), before) << "not a file of the repository changed";
}

TEST_F(Publish, a_newer_release_goes_on_top_with_commits_that_are_the_same_wherever_made) {
  ASSERT_TRUE(publish(release("0.1.0", "a")).status.success());
  // Remembered before the second release. The tag and parent comparison in the loop would still
  // hold if both had moved together; this hash shows that the first commit was not rewritten.
  const std::string first = git({"rev-parse", "linux-aarch64"});
  const RunResult run = publish(release("0.2.0", "b"));
  ASSERT_TRUE(run.status.success()) << run.out << run.err;

  for (const std::string& platform : kPlatforms) {
    SCOPED_TRACE(platform);
    EXPECT_EQ(git({"log", "--format=%s", platform}),
              "kivo 0.2.0 for " + platform + "\nkivo 0.1.0 for " + platform);
    EXPECT_EQ(git({"rev-parse", "v0.1.0-" + platform + "^{commit}"}),
              git({"rev-parse", platform + "^"}))
        << "the old release's tag stays on the old commit";
    EXPECT_EQ(git({"show", platform + ":" + binary_path(platform)}) + "\n",
              binary_text(platform, "0.2.0", ""));
  }
  EXPECT_EQ(git({"rev-parse", "linux-aarch64^"}), first);

  // The same two releases into another repository, at another time: the same commits.
  const fs::path other = root() / "elsewhere.git";
  // The archives are the ones already built, not packed again. Author, dates, parent and tree all
  // enter a commit's hash, so the refs agree only if none of these depends on the clock or the
  // repository's path.
  ASSERT_TRUE(publish(root() / "dist-a", {}, other).status.success());
  ASSERT_TRUE(publish(root() / "dist-b", {}, other).status.success());
  EXPECT_EQ(refs(other), refs());
}

TEST_F(Publish, an_older_release_or_the_same_version_with_other_content_is_refused_as_is) {
  ASSERT_TRUE(publish(release("0.1.0", "a")).status.success());
  ASSERT_TRUE(publish(release("0.2.0", "b")).status.success());
  // One snapshot serves all three refusals below, since none of them may change the repository.
  const auto before = snapshot(repo());

  const RunResult older = publish(root() / "dist-a");
  EXPECT_FALSE(older.status.success());
  EXPECT_THAT(older.err, HasSubstr("0.1.0 is not newer than the branch's 0.2.0"));
  EXPECT_EQ(snapshot(repo()), before);

  // The separate label leaves dist-b alone, and the flavour changes the binaries' text while the
  // version stays the same.
  const RunResult changed = publish(release("0.2.0", "b-rebuilt", " rebuilt"));
  EXPECT_FALSE(changed.status.success());
  EXPECT_THAT(changed.err, HasSubstr("0.2.0 is published already, with other content"));
  EXPECT_EQ(snapshot(repo()), before);

  // A plain string comparison would put 0.2.0-rc.1 after 0.2.0, because it is longer; by version
  // order a prerelease comes first.
  const RunResult prerelease = publish(release("0.2.0-rc.1", "rc"));
  EXPECT_FALSE(prerelease.status.success()) << "0.2.0-rc.1 comes before 0.2.0";
  EXPECT_THAT(prerelease.err, HasSubstr("not newer"));
  EXPECT_EQ(snapshot(repo()), before);

  // A newer version is still accepted, so the refusals above came from the versions and not from a
  // repository left unusable.
  const RunResult patch = publish(release("0.2.1", "c"));
  EXPECT_TRUE(patch.status.success()) << patch.err;
  EXPECT_EQ(git({"log", "-1", "--format=%s", "darwin-arm64"}), "kivo 0.2.1 for darwin-arm64");
}

TEST_F(Publish, archives_without_a_passed_check_are_refused_and_no_repository_is_made) {
  const RunResult unchecked = publish(release("0.1.0", "unchecked", "", false));
  EXPECT_FALSE(unchecked.status.success());
  EXPECT_THAT(unchecked.err, HasSubstr("no kivo-<version>-checked.sha256"));
  EXPECT_FALSE(fs::exists(repo())) << "a refusal makes no repository";

  // An archive made again after the check: not the one that was checked.
  const fs::path dist = release("0.1.0", "a");
  // The same label overwrites the five archives in dist-a with other binaries, so their hashes no
  // longer match the lines recorded by the call before.
  release("0.1.0", "a", " made again", false);  // the record of the first ones stays
  const RunResult remade = publish(dist);
  EXPECT_FALSE(remade.status.success());
  EXPECT_THAT(remade.err, HasSubstr("is not the archive that was checked"));
  EXPECT_FALSE(fs::exists(repo()));

  // A record that leaves a platform out.
  const fs::path partial = release("0.1.0", "partial");
  std::istringstream lines(read_text(partial / "kivo-0.1.0-checked.sha256"));
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    // Four of the five lines are kept. The archive itself stays in the directory, so only its
    // missing line can cause the refusal.
    if (line.find("darwin-x86_64") == std::string::npos) kept += line + "\n";
  }
  write_text(partial / "kivo-0.1.0-checked.sha256", kept);
  const RunResult missing = publish(partial);
  EXPECT_FALSE(missing.status.success());
  EXPECT_THAT(missing.err, HasSubstr("kivo-0.1.0-darwin-x86_64.tar.gz is not among the checked"));
  EXPECT_FALSE(fs::exists(repo()));
  EXPECT_TRUE(publish(partial, {"--platform", "linux-x86_64"}).status.success())
      << "what was checked can still be published on its own";
}

TEST_F(Publish, an_archive_whose_plugin_says_another_version_is_refused) {
  const fs::path dist = release("0.3.0", "a");
  // The record is moved out of dist, so that the only one left there is the rewritten one for
  // 0.4.0.
  fs::rename(dist / "kivo-0.3.0-checked.sha256", root() / "record");
  for (const std::string& platform : kPlatforms) {
    // Renaming leaves the bytes alone: the hashes still match, while plugin.json inside still says
    // 0.3.0. The version is then the only thing left to refuse.
    fs::rename(dist / archive_name("0.3.0", platform), dist / archive_name("0.4.0", platform));
  }
  std::string record = read_text(root() / "record");
  // The loop ends because the replacement does not contain the text searched for. Hashes are
  // hexadecimal without dots, so only the file names are changed; 5 is the length of "0.3.0".
  for (std::size_t at; (at = record.find("0.3.0")) != std::string::npos;) {
    record.replace(at, 5, "0.4.0");
  }
  write_text(dist / "kivo-0.4.0-checked.sha256", record);

  const RunResult run = publish(dist);
  EXPECT_FALSE(run.status.success());
  EXPECT_THAT(run.err, HasSubstr("the plugin says version '0.3.0', the archive's name 0.4.0"));
  EXPECT_FALSE(fs::exists(repo()));
}

// The host starts bin/kivo.exe on Windows and bin/kivo elsewhere: an archive with the other name
// would install a plugin whose hooks never start.
TEST_F(Publish, an_archive_without_its_platforms_binary_is_refused) {
  const struct {
    std::string platform;
    std::string binary;
  } cases[] = {{"windows-x86_64", "plugins/kivo/bin/kivo"},
               {"linux-x86_64", "plugins/kivo/bin/kivo.exe"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    // Only the platform under test gets the wrong name; the other four archives are in order, yet
    // the whole run must leave no repository. A label per case keeps the stages apart.
    const fs::path dist =
        release("0.1.0", "misnamed-" + c.platform, "", true, [&](const std::string& platform) {
          return platform == c.platform ? c.binary : binary_path(platform);
        });
    const RunResult run = publish(dist);
    EXPECT_FALSE(run.status.success());
    EXPECT_THAT(run.err, HasSubstr(archive_name("0.1.0", c.platform) + " holds no " +
                                   binary_path(c.platform)));
    EXPECT_FALSE(fs::exists(repo()));
  }
}

TEST_F(Publish, only_the_platforms_named_are_published) {
  const RunResult run =
      publish(release("0.1.0", "a"), {"--platform", "darwin-arm64", "--platform", "linux-x86_64"});
  ASSERT_TRUE(run.status.success()) << run.err;
  EXPECT_EQ(git({"for-each-ref", "--format=%(refname)"}),
            "refs/heads/darwin-arm64\nrefs/heads/linux-x86_64\n"
            "refs/tags/v0.1.0-darwin-arm64\nrefs/tags/v0.1.0-linux-x86_64");
  // HEAD goes to the platform named first on the command line, although linux-x86_64, which has it
  // after a full release, is published here too.
  EXPECT_EQ(git({"symbolic-ref", "HEAD"}), "refs/heads/darwin-arm64");

  // The rest later: the published ones are left as they are, the others are added.
  const std::string before = git({"rev-parse", "linux-x86_64"});
  ASSERT_TRUE(publish(root() / "dist-a").status.success());
  // An equal hash shows that the second run added no commit to this branch, though it was given
  // all five archives.
  EXPECT_EQ(git({"rev-parse", "linux-x86_64"}), before);
  EXPECT_EQ(git({"rev-list", "--count", "darwin-x86_64"}), "1");
}

TEST_F(Publish, source_date_epoch_dates_the_commits) {
  const fs::path dist = release("0.1.0", "a");
  // Put together by hand because publish() offers no way to set an environment variable.
  const RunResult run = clean(KIVO_PUBLISH)
                            .arg("--dist")
                            .arg(dist.string())
                            .arg(repo().string())
                            .env("SOURCE_DATE_EPOCH", "1767225600")
                            .run();
  ASSERT_TRUE(run.status.success()) << run.err;
  // 1767225600 seconds are 20454 days of 86400 seconds, which is midnight UTC on 2026-01-01. The
  // changelog in the archive says 2026-12-20, so this also shows that the variable wins over it.
  EXPECT_EQ(git({"log", "-1", "--format=%aI %cI", "darwin-x86_64"}),
            "2026-01-01T00:00:00+00:00 2026-01-01T00:00:00+00:00");
}

}  // namespace
