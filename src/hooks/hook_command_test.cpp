#include "hooks/hook_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo {
namespace {

struct Case {
  std::vector<std::string> args;  // after the program's name
  Hook expected;
};

Hook hook_for(std::vector<std::string> args) {
  args.insert(args.begin(), "kivo");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return hook_to_run(static_cast<int>(args.size()), argv.data());
}

// A hook asked for help must reach the parser, which prints it: run as a hook it would wait on
// stdin for a payload that never comes.
TEST(hook_to_run, names_a_hook_only_when_the_host_would_run_it) {
  const std::vector<Case> cases = {
      {{}, Hook::none},
      {{"hook-idle"}, Hook::idle},
      {{"hook-session-start"}, Hook::session_start},
      {{"hook-idle", "--help"}, Hook::none},
      {{"hook-session-start", "extra", "-h"}, Hook::none},
      {{"hook-idle", "-hx"}, Hook::idle},
      {{"status"}, Hook::none},
      {{"hook-idle-"}, Hook::none},
      {{"--help", "hook-idle"}, Hook::none},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    EXPECT_EQ(hook_for(c.args), c.expected) << "kivo" << line;
  }
}

}  // namespace
}  // namespace kivo
