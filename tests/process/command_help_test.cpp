// Holds each hook's help to the files its runs really touch: every file a run leaves in the data
// home is named there, and every file the help says the hook writes is one a run leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "support/kivo_home.h"
#include "sys/log.h"

namespace kivo {
namespace {

using ::testing::IsEmpty;
using ::testing::Not;

namespace fs = std::filesystem;
using testsupport::Command;
using testsupport::KivoHome;
using testsupport::write_file;

// The `$ZOR_HOME/...` paths on the help's "writes" lines, as it spells them.
std::set<std::string> written_by_help(const std::string& help) {
  std::set<std::string> paths;
  std::istringstream lines(help);
  bool in_writes = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("  writes  ")) {
      in_writes = true;
    } else if (!line.starts_with("          ")) {
      in_writes = false;
    }
    if (!in_writes) continue;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      while (!word.empty() && (word.back() == ',' || word.back() == '.')) word.pop_back();
      if (word.starts_with("$ZOR_HOME/")) paths.insert(word);
    }
  }
  return paths;
}

// Each file under `home` as help names it: perches by their role, the plugin root's changelog
// by its variable. The home doubles as the plugin root in these runs.
std::set<std::string> left_in(const fs::path& home) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (!entry.is_regular_file()) continue;
    const fs::path rel = fs::relative(entry.path(), home);
    if (rel == "CHANGELOG.md") {
      names.insert("$CLAUDE_PLUGIN_ROOT/CHANGELOG.md");
    } else if (*rel.begin() == "kivohold") {
      // The echo commune's marker goes into the psyche perch beside the session's own.
      const std::string file = rel.filename().string();
      names.insert("$ZOR_HOME/kivohold/" +
                   std::string(file == ".more-done" ? "<perch>-psyche" : "<perch>") + "/" + file);
    } else {
      names.insert("$ZOR_HOME/" + rel.string());
    }
  }
  return names;
}

std::string help_of(const char* command) {
  return Command(testsupport::kivo_under_test()).arg(command).arg("--help").run().out;
}

struct HookRuns {
  const char* command;
  std::function<void(const KivoHome&)> run;
  std::set<std::string> not_left;  // named as written, but not by these runs, and why
};

TEST(command_help, each_hook_names_the_files_its_runs_leave_and_leaves_those_it_names) {
  using testsupport::hook_idle;
  using testsupport::hook_session_start;
  const auto near_full_log = [](const KivoHome& home) {
    write_file(home.path() / kLogFile, std::string(kLogMaxBytes - 8, 'x') + "\n");
  };
  const HookRuns cases[] = {
      {"hook-idle",
       [&](const KivoHome& home) {
         // An announcement, then a quiet stop that starts the echo commune, then a bad payload
         // whose diagnostic rotates the log.
         home.make_perch("test-live", "test-session", "live");
         home.make_perch("test-live-psyche", "test-session-psyche", "psyche");
         home.write_changelog();
         home.write_sentinel("1.10.9");
         near_full_log(home);
         for (const char* payload : {R"({"session_id":"test-session"})",
                                     R"({"session_id":"test-session"})", "not json"}) {
           EXPECT_EQ(hook_idle(home.path(), payload).run().status.code_or(-1), 0);
         }
       },
       // Only a listing that finds exactly one perch more than an index at an older tick
       // writes the overlay; the perch index tests make that moment.
       {"$ZOR_HOME/.perch-index.new"}},
      {"hook-session-start",
       [&](const KivoHome& home) {
         home.write_changelog();
         home.write_sentinel("1.10.9");
         near_full_log(home);
         EXPECT_EQ(hook_session_start(home.path()).run().status.code_or(-1), 0);
         EXPECT_EQ(hook_session_start(home.path(), "not json").run().status.code_or(-1), 0);
       },
       {}},
  };
  for (const HookRuns& c : cases) {
    SCOPED_TRACE(c.command);
    KivoHome home;
    c.run(home);
    const std::string help = help_of(c.command);
    const std::set<std::string> left = left_in(home.path());
    for (const std::string& name : left) {
      EXPECT_NE(help.find(name), std::string::npos) << name << " is not in:\n" << help;
    }
    const std::set<std::string> named = written_by_help(help);
    EXPECT_THAT(named, Not(IsEmpty())) << help;
    for (const std::string& name : named) {
      if (!c.not_left.contains(name)) {
        EXPECT_TRUE(left.contains(name)) << name;
      }
    }
  }
}

}  // namespace
}  // namespace kivo
