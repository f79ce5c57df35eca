// The command line of every command but the hooks, parsed by CLI11. main.cpp starts the hooks
// without the parser, which sees them only when their help is asked for.

#include "commands/cli.h"

// CLI11 includes <iostream>, and with libstdc++ before GCC 13 every translation unit that does
// carries a static std::ios_base::Init, which constructs the eight standard streams before main
// in every process, the Stop hook's included. Here the header is held back and its streams
// declared instead; run_cli constructs them when a command needs the parser.
#include <istream>
#include <ostream>
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_IOSTREAM)
#define _GLIBCXX_IOSTREAM 1  // NOLINT(bugprone-reserved-identifier): <iostream>'s own guard
namespace std {
extern istream cin;
extern ostream cout;
extern ostream cerr;
extern ostream clog;
}  // namespace std
#endif

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "announce/environment.h"
#include "commands/announce_command.h"
#include "commands/changelog_command.h"
#include "commands/help.h"
#include "commands/status.h"
#include "commands/version_remind.h"
#include "hooks/echo_commune.h"
#include "sys/diagnostic.h"
#include "sys/log.h"
#include "sys/own_executable.h"

namespace kivo {

namespace {

// The names a person may type, for the nearest one to a misspelt name.
std::vector<std::string> visible_commands(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* command :
       app.get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); })) {
    names.push_back(command->get_name());
  }
  return names;
}

std::string unknown_command(const CLI::App& app, const std::string& what) {
  const auto near = nearest_command(what, visible_commands(app));
  return "unknown command " + shown(what) + (near ? "; did you mean " + shown(*near) + "?" : "");
}

// One line naming what was wrong, in kivo's words where CLI11's would puzzle: CLI11 says "a
// subcommand is required" about a misspelt one too.
std::string usage_error(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
  if (argc < 2) return "no command given";
  const auto parsed = app.get_subcommands();
  if (parsed.empty()) {
    const std::string what = argv[1];
    return what.starts_with("-") ? "unknown option " + shown(what) : unknown_command(app, what);
  }
  return parsed.front()->get_name() + ": " + e.what();
}

}  // namespace

int run_cli(int argc, char** argv, const ClosedStandardStreams& closed) {
  const std::ios_base::Init standard_streams;  // std::cin, std::cout and std::cerr from here on
  // Without a stdout there is no channel: what would go there counts as not delivered.
  if (closed.out) std::cout.setstate(std::ios::badbit);
  const auto env = Environment::from_process();
  // Only what the hooks report is logged: a person at a terminal reads the rest as it is said.
  StreamDiagnostics err(std::cerr);

  CLI::App app{"kivo: the Claude Code plugin's command line", "kivo"};
  app.set_version_flag("-V,--version", "kivo " + built_in_version().text());
  app.require_subcommand(1);
  app.footer(help_footer(""));

  // The hooks are here for their help and their place in the list of commands.
  auto* hook = app.add_subcommand("hook-idle", "Stop hook: announce a version change once");
  hook->allow_extras();  // what else a host passes does not stand in the way of the help
  hook->footer(help_footer("hook-idle"));

  auto* session_start = app.add_subcommand(
      "hook-session-start", "SessionStart hook: announce a version change where no perch runs");
  session_start->allow_extras();
  session_start->footer(help_footer("hook-session-start"));

  std::string version;
  auto* remind = app.add_subcommand("version-remind", "Record VERSION as the last seen version");
  remind->add_option("version", version, "a semantic version, such as 1.2.3")->required();
  remind->footer(help_footer("version-remind"));

  SettingsFile changes;
  std::string state, level;
  auto* announce = app.add_subcommand(
      "announce", "Show the announcement settings, or turn announcements on or off");
  announce->add_option("state", state, "on or off")->check(CLI::IsMember({"on", "off"}));
  announce->require_subcommand(0, 1);
  announce->footer(help_footer("announce"));
  auto* announce_level =
      announce->add_subcommand("level", "Announce only releases of LEVEL and bigger");
  announce_level->add_option("level", level, "patch, minor or major")
      ->required()
      ->check(CLI::IsMember({"patch", "minor", "major"}));
  announce_level->footer(help_footer("announce"));

  std::optional<std::string> since;
  bool json = false;
  auto* changelog = app.add_subcommand("changelog", "Print the changelog entries since a version");
  changelog->add_option("--since", since,
                        "show the entries after VERSION (default: the last version announced)");
  changelog->add_flag("--json", json, "an array of {version, date, text}");
  changelog->footer(help_footer("changelog"));

  std::optional<std::string> session;
  auto* status = app.add_subcommand("status", "Show what kivo works with and its last diagnostics");
  status->add_option("--session", session, "also show the perch a stop of session ID would use");
  status->add_flag("--json", json, "one JSON object");
  status->footer(help_footer("status"));

  app.add_subcommand("help", "Show the help of kivo, or of COMMAND (as 'kivo COMMAND --help')")
      ->allow_extras();

  std::string psyche_id;
  auto* echo = app.add_subcommand("echo-commune", "")->group("");
  echo->add_option("psyche-id", psyche_id)->required();

  // `kivo help [command...]` is `kivo [command...] --help`.
  std::vector<char*> args(argv, argv + argc);
  std::string help_flag = "--help";
  if (argc >= 2 && std::string_view(argv[1]) == "help") {
    if (argc >= 3 && !std::string_view(argv[2]).starts_with("-")) {
      const auto names = visible_commands(app);
      if (std::find(names.begin(), names.end(), argv[2]) == names.end()) {
        diagnose(err, unknown_command(app, argv[2]));
        std::cerr << usage_hint("") << '\n';
        return 2;
      }
    }
    args.erase(args.begin() + 1);
    args.push_back(help_flag.data());
  }

  try {
    app.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    diagnose(err, usage_error(app, e, static_cast<int>(args.size()), args.data()));
    const auto parsed = app.get_subcommands();
    std::cerr << usage_hint(parsed.empty() ? "" : parsed.front()->get_name()) << '\n';
    return 2;
  }

  if (*remind) return run_version_remind(version, env, err);
  if (*announce) {
    if (!state.empty()) changes.announce = state == "on";
    if (*announce_level) changes.level = parse_announce_level(level);
    return run_announce(env, changes, std::cout, err);
  }
  if (*changelog) {
    return run_changelog(env, plugin_root_at_terminal(env, own_executable(argv[0])), since, json,
                         std::cout, err, ::isatty(STDOUT_FILENO) == 1);
  }
  if (*status) {
    return run_status(env, plugin_root_at_terminal(env, own_executable(argv[0])), session, json,
                      std::cout, err);
  }
  if (*echo) {
    // The echo commune has no terminal: what it reports goes to the log, as the hooks' does.
    set_log_target(env.data_home_if_known(), echo->get_name());
    return run_echo_commune(env, psyche_id, err);
  }
  return 2;
}

}  // namespace kivo
