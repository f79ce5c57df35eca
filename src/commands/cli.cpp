// The command line of every command but the hooks, parsed by CLI11. run_hook
// (hooks/hook_command.h) starts the hooks without the parser, which sees them only when their
// help is asked for.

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
  // `kivo version` is what many tools answer; kivo's own spelling is the option.
  if (what == "version") return "unknown command \"version\"; `kivo --version` prints it";
  const auto near = nearest_command(what, visible_commands(app));
  return "unknown command " + shown(what) + (near ? "; did you mean " + shown(*near) + "?" : "");
}

// The options `command` takes, as they are typed.
std::vector<std::string> option_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

std::string unknown_option(const std::string& where, const std::string& typed,
                           const std::vector<std::string>& options) {
  const auto near = nearest_command(typed, options);
  return where + "unknown option " + shown(typed) +
         (near ? "; did you mean " + shown(*near) + "?" : "");
}

// The innermost command parsed ("announce level"), and its name as a person typed it.
std::pair<const CLI::App*, std::string> innermost(const CLI::App& app) {
  const CLI::App* command = &app;
  std::string name;
  for (auto parsed = app.get_subcommands(); !parsed.empty(); parsed = command->get_subcommands()) {
    command = parsed.front();
    name += (name.empty() ? "" : " ") + command->get_name();
  }
  return {command, name};
}

// One line naming what was wrong, in kivo's words where CLI11's would puzzle: CLI11 says "a
// subcommand is required" about a misspelt one too, and lists unexpected arguments last first.
std::string usage_error(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
  if (argc < 2) return "no command given";
  const auto [command, name] = innermost(app);
  if (command == &app) {
    const std::string what = argv[1];
    if (what == "-v") return "unknown option \"-v\"; `kivo --version` (or -V) prints the version";
    return what.starts_with("-") ? unknown_option("", what, option_names(app))
                                 : unknown_command(app, what);
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    // The first argument in the order typed that the command does not take.
    const std::vector<std::string> options = option_names(*command);
    const std::vector<std::string> extras = command->remaining();
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (std::find(extras.begin(), extras.end(), arg) == extras.end()) continue;
      if (arg.starts_with("-")) {
        return unknown_option(name + ": ", arg.substr(0, arg.find('=')), options);
      }
      std::vector<std::string> subcommands;
      for (const CLI::App* sub : command->get_subcommands({})) {
        subcommands.push_back(sub->get_name());
      }
      if (!subcommands.empty()) {
        const auto near = nearest_command(arg, subcommands);
        std::string list;
        for (const auto& sub : subcommands) {
          if (!list.empty()) list += ", ";
          list += sub;
        }
        std::string said = name + ": " + shown(arg);
        said += " is not one of ";
        said += list;
        if (near) said += "; did you mean " + shown(*near) + "?";
        return said;
      }
      return name + ": unexpected argument " + shown(arg);
    }
  }
  return name + ": " + e.what();
}

// A usage error found once the line is parsed: said as the parser's are, with the hint.
int usage_failure(Diagnostics& err, const std::string& what, std::string_view command) {
  diagnose(err, what);
  std::cerr << usage_hint(command) << '\n';
  return 2;
}

std::optional<bool> on_or_off(const std::string& typed) {
  if (typed == "on") return true;
  if (typed == "off") return false;
  return std::nullopt;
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
  remind->add_option("version", version, "a semantic version, such as 1.2.3 or v1.2.3")
      ->required()
      ->type_name("VERSION");
  remind->footer(help_footer("version-remind"));

  std::string level, unattended;
  auto* announce =
      app.add_subcommand("announce", "Show the announcement settings, or change one of them");
  announce->require_subcommand(0, 1);
  announce->footer(help_footer("announce"));
  auto* announce_on = announce->add_subcommand("on", "Announce each upgrade once (the default)");
  auto* announce_off =
      announce->add_subcommand("off", "Record each upgrade without a word, so none is replayed");
  auto* announce_level =
      announce->add_subcommand("level", "Announce only releases of LEVEL and bigger");
  // Checked once parsed, so that a slip is told in kivo's words.
  announce_level->add_option("level", level, "patch, minor or major")
      ->required()
      ->type_name("{patch,minor,major}");
  auto* announce_unattended = announce->add_subcommand(
      "unattended", "Also announce in sessions nobody attends (print mode, scripts, the SDK)");
  announce_unattended->add_option("state", unattended, "on or off")
      ->required()
      ->type_name("{on,off}");
  for (CLI::App* sub : {announce_on, announce_off, announce_level, announce_unattended}) {
    sub->footer(help_footer("announce"));
  }

  std::optional<std::string> since;
  bool json = false;
  auto* changelog = app.add_subcommand("changelog", "Print the changelog entries since a version");
  changelog
      ->add_option("--since", since,
                   "show the entries after VERSION (default: the last version announced)")
      ->type_name("VERSION");
  // The plugin's /kivo:changelog passes what the person typed after it, a version or nothing.
  std::optional<std::string> since_positional;
  changelog->add_option("version", since_positional, "the same as --since VERSION")
      ->type_name("VERSION")
      ->excludes("--since");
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
    return usage_failure(err, usage_error(app, e, static_cast<int>(args.size()), args.data()),
                         innermost(app).second);
  }

  if (*remind) return run_version_remind(version, env, err);
  if (*announce) {
    SettingsFile changes;
    if (*announce_on || *announce_off) changes.announce = bool(*announce_on);
    if (*announce_level) {
      changes.level = parse_announce_level(level);
      if (!changes.level) {
        return usage_failure(
            err, "announce level: " + shown(level) + " is not patch, minor or major", "announce");
      }
    }
    if (*announce_unattended) {
      changes.unattended = on_or_off(unattended);
      if (!changes.unattended) {
        return usage_failure(err, "announce unattended: " + shown(unattended) + " is not on or off",
                             "announce");
      }
    }
    return run_announce(env, changes, std::cout, err);
  }
  if (*changelog) {
    const int code = run_changelog(env, plugin_root_at_terminal(env, own_executable(argv[0])),
                                   since ? since : since_positional, json, std::cout, err,
                                   ::isatty(STDOUT_FILENO) == 1);
    if (code == 2) std::cerr << usage_hint("changelog") << '\n';
    return code;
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
