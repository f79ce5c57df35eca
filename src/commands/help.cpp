#include "commands/help.h"

#include <array>

namespace kivo {
namespace {

constexpr std::string_view kHomeVariables =
    "  ZOR_HOME                      the data home (default: $HOME/.zor)\n"
    "  HOME                          gives the data home when ZOR_HOME is unset or empty\n";
constexpr std::string_view kVersionVariables =
    "  CLAUDE_PLUGIN_ROOT            the plugin directory, which holds CHANGELOG.md\n"
    "  ZOR_OVERRIDE_PKG_VERSION      a semantic version to use instead of the built-in one\n";
constexpr std::string_view kAnnounceVariables =
    "  KIVO_NO_VERSION_CHANGELOG     anything but empty or 0: no announcements (the sentinel is\n"
    "                                still kept current)\n"
    "  KIVO_VERSION_CHANGELOG_LEVEL  patch (default), minor or major: the smallest release\n"
    "                                announced\n"
    "  CLAUDE_PLUGIN_OPTION_ANNOUNCE, CLAUDE_PLUGIN_OPTION_LEVEL\n"
    "                                the plugin's user options (on or off; a level), passed by\n"
    "                                the host; the two KIVO_ variables take precedence\n";

struct Help {
  std::string_view command;
  bool version_variables, announce_variables;
  std::string_view files, exit_codes;
};

constexpr std::array<Help, 7> kHelp{{
    {"", true, true,
     "  $ZOR_HOME/last-seen-version.json   the sentinel: the last version announced\n"
     "  $ZOR_HOME/kivo-settings.json       what `kivo announce` recorded\n"
     "  $ZOR_HOME/kivo.log, kivo.log.1     every kivo: diagnostic, with time and command\n",
     "  0 done, 1 failed (said on standard error), 2 usage error; hook-idle always 0\n"},
    {"hook-idle", true, true,
     "  reads   standard input (the host's JSON payload), $CLAUDE_PLUGIN_ROOT/CHANGELOG.md,\n"
     "          $ZOR_HOME/kivohold/*/info.json and ready, $ZOR_HOME/kivo-settings.json\n"
     "  writes  $ZOR_HOME/last-seen-version.json, $ZOR_HOME/kivohold/<perch>/spool.db,\n"
     "          $ZOR_HOME/.perch-index.json, $ZOR_HOME/kivo.log, lock files in $ZOR_HOME\n",
     "  0 always, and nothing on standard output: a hook must not break its host\n"},
    {"hook-session-start", true, true,
     "  reads   standard input (the host's JSON payload), $CLAUDE_PLUGIN_ROOT/CHANGELOG.md,\n"
     "          $ZOR_HOME/kivo-settings.json; does nothing where $ZOR_HOME/kivohold exists\n"
     "  writes  standard output (the host's SessionStart output, after an upgrade),\n"
     "          $ZOR_HOME/last-seen-version.json, $ZOR_HOME/kivo.log, lock files in $ZOR_HOME\n",
     "  0 always: a hook must not break its host\n"},
    {"version-remind", false, false,
     "  writes  $ZOR_HOME/last-seen-version.json (ZOR_HOME is created when missing)\n",
     "  0 recorded, 1 not a semantic version or not written, 2 usage error\n"},
    {"announce", false, true,
     "  reads   $ZOR_HOME/kivo-settings.json\n"
     "  writes  $ZOR_HOME/kivo-settings.json, only for `on`, `off` or `level`\n",
     "  0 shown or recorded, 1 no data home or not written, 2 usage error\n"},
    {"changelog", true, false,
     "  reads   $CLAUDE_PLUGIN_ROOT/CHANGELOG.md, $ZOR_HOME/last-seen-version.json\n",
     "  0 shown (possibly nothing), 1 VERSION is not a semantic version or no changelog,\n"
     "  2 usage error\n"},
    {"status", true, true,
     "  reads   $ZOR_HOME/last-seen-version.json, $ZOR_HOME/kivo-settings.json,\n"
     "          $CLAUDE_PLUGIN_ROOT/CHANGELOG.md, $ZOR_HOME/kivo.log,\n"
     "          $ZOR_HOME/kivohold/*/info.json (with --session)\n",
     "  0 shown, 1 no data home, 2 usage error\n"},
}};

}  // namespace

std::string help_footer(std::string_view command) {
  for (const Help& h : kHelp) {
    if (h.command != command) continue;
    std::string text = "\nEnvironment:\n";
    text += kHomeVariables;
    if (h.version_variables) text += kVersionVariables;
    if (h.announce_variables) text += kAnnounceVariables;
    text += "\nFiles:\n";
    text += h.files;
    text += "\nExit codes:\n";
    text += h.exit_codes;
    if (command.empty())
      text += "\nRun 'kivo <command> --help' for one command's arguments and files.\n";
    return text;
  }
  return {};
}

std::string usage_hint(std::string_view command) {
  if (command.empty())
    return "Usage: kivo <command> [arguments]; run 'kivo --help' for the commands.";
  return "Run 'kivo " + std::string(command) + " --help' for its arguments.";
}

}  // namespace kivo
