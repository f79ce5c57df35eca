// kivo: the plugin's command line. Only wiring lives here; the commands are library functions.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "echo_commune.h"
#include "environment.h"
#include "hook_idle.h"
#include "hook_session_start.h"
#include "standard_streams.h"
#include "version_remind.h"

int main(int argc, char** argv) {
  // Without a stdout there is no channel: what would go there counts as not delivered.
  if (kivo::reopen_closed_standard_streams().out) std::cout.setstate(std::ios::badbit);

  CLI::App app{"kivo: the Claude Code plugin's command line", "kivo"};
  app.set_version_flag("--version", kivo::built_in_version().text());
  app.require_subcommand(1);

  auto* hook = app.add_subcommand("hook-idle", "Stop hook: announce a version change once");
  hook->allow_extras();  // a host that passes more arguments must still get a clean exit

  auto* session_start = app.add_subcommand(
      "hook-session-start", "SessionStart hook: announce a version change where no perch runs");
  session_start->allow_extras();

  std::string version;
  auto* remind = app.add_subcommand("version-remind", "Record VERSION as the last seen version");
  remind->add_option("version", version, "a semantic version, such as 1.2.3")->required();

  std::string psyche_id;
  auto* echo = app.add_subcommand("echo-commune", "")->group("");
  echo->add_option("psyche-id", psyche_id)->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  const auto env = kivo::Environment::from_process();
  if (*hook) return kivo::run_hook_idle(env, std::cin, std::cerr, "/proc/self/exe");
  if (*session_start) {
    return kivo::run_hook_session_start(env, std::cin, std::cout, std::cerr);
  }
  if (*remind) return kivo::run_version_remind(version, env, std::cerr);
  if (*echo) return kivo::run_echo_commune(env, psyche_id, std::cerr);
  return 2;
}
