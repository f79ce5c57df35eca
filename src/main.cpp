// kivo: the plugin's command line. Only wiring lives here; the commands are library functions.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <iostream>
#include <string>

#include "announce_command.h"
#include "changelog_command.h"
#include "diagnostic.h"
#include "echo_commune.h"
#include "environment.h"
#include "help.h"
#include "hook_idle.h"
#include "hook_session_start.h"
#include "log.h"
#include "standard_streams.h"
#include "status.h"
#include "version_remind.h"

namespace {

// One line naming what was wrong, in kivo's words where CLI11's would puzzle: CLI11 says "a
// subcommand is required" about a misspelt one too.
std::string usage_error(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
  if (argc < 2) return "no command given";
  const auto parsed = app.get_subcommands();
  if (parsed.empty()) {
    const std::string what = argv[1];
    return (what.starts_with("-") ? "unknown option " : "unknown command ") + kivo::shown(what);
  }
  return parsed.front()->get_name() + ": " + e.what();
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing around kivo may kill it: a stderr pipe that nobody reads (SIGPIPE) and a file-size
  // limit (SIGXFSZ) become failed writes, which every command reports or survives.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // Without a stdout there is no channel: what would go there counts as not delivered.
  if (kivo::reopen_closed_standard_streams().out) std::cout.setstate(std::ios::badbit);
  const auto env = kivo::Environment::from_process();
  kivo::set_log_target(env.data_home_if_known(), "kivo");

  CLI::App app{"kivo: the Claude Code plugin's command line", "kivo"};
  app.set_version_flag("--version", "kivo " + kivo::built_in_version().text());
  app.require_subcommand(1);
  app.footer(kivo::help_footer(""));

  auto* hook = app.add_subcommand("hook-idle", "Stop hook: announce a version change once");
  hook->allow_extras();  // a host that passes more arguments must still get a clean exit
  hook->footer(kivo::help_footer("hook-idle"));

  auto* session_start = app.add_subcommand(
      "hook-session-start", "SessionStart hook: announce a version change where no perch runs");
  session_start->allow_extras();
  session_start->footer(kivo::help_footer("hook-session-start"));

  std::string version;
  auto* remind = app.add_subcommand("version-remind", "Record VERSION as the last seen version");
  remind->add_option("version", version, "a semantic version, such as 1.2.3")->required();
  remind->footer(kivo::help_footer("version-remind"));

  kivo::SettingsFile changes;
  std::string state, level;
  auto* announce = app.add_subcommand(
      "announce", "Show the announcement settings, or turn announcements on or off");
  announce->add_option("state", state, "on or off")->check(CLI::IsMember({"on", "off"}));
  announce->require_subcommand(0, 1);
  announce->footer(kivo::help_footer("announce"));
  auto* announce_level =
      announce->add_subcommand("level", "Announce only releases of LEVEL and bigger");
  announce_level->add_option("level", level, "patch, minor or major")
      ->required()
      ->check(CLI::IsMember({"patch", "minor", "major"}));
  announce_level->footer(kivo::help_footer("announce"));

  std::optional<std::string> since;
  bool json = false;
  auto* changelog = app.add_subcommand("changelog", "Print the changelog entries since a version");
  changelog->add_option("--since", since,
                        "show the entries after VERSION (default: the last version announced)");
  changelog->add_flag("--json", json, "an array of {version, date, text}");
  changelog->footer(kivo::help_footer("changelog"));

  std::optional<std::string> session;
  auto* status = app.add_subcommand("status", "Show what kivo works with and its last diagnostics");
  status->add_option("--session", session, "also show the perch a stop of session ID would use");
  status->add_flag("--json", json, "one JSON object");
  status->footer(kivo::help_footer("status"));

  std::string psyche_id;
  auto* echo = app.add_subcommand("echo-commune", "")->group("");
  echo->add_option("psyche-id", psyche_id)->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    kivo::diagnose(std::cerr, usage_error(app, e, argc, argv));
    const auto parsed = app.get_subcommands();
    std::cerr << kivo::usage_hint(parsed.empty() ? "" : parsed.front()->get_name()) << '\n';
    return 2;
  }

  const CLI::App* command = app.get_subcommands().front();
  kivo::set_log_target(env.data_home_if_known(), command->get_name());
  if (*hook) return kivo::run_hook_idle(env, STDIN_FILENO, std::cerr, "/proc/self/exe");
  if (*session_start) {
    return kivo::run_hook_session_start(env, STDIN_FILENO, std::cout, std::cerr);
  }
  if (*remind) return kivo::run_version_remind(version, env, std::cerr);
  if (*announce) {
    if (!state.empty()) changes.announce = state == "on";
    if (*announce_level) changes.level = kivo::parse_announce_level(level);
    return kivo::run_announce(env, changes, std::cout, std::cerr);
  }
  if (*changelog) return kivo::run_changelog(env, since, json, std::cout, std::cerr);
  if (*status) return kivo::run_status(env, session, json, std::cout, std::cerr);
  if (*echo) return kivo::run_echo_commune(env, psyche_id, std::cerr);
  return 2;
}
