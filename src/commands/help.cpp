/*
 * Builds the text that follows the argument lists in kivo's help and picks the likeliest intended
 * word for a mistyped one. The variable descriptions are shared constants, while a table built on
 * demand holds what differs between commands: which variable blocks apply, the files read and
 * written, a note and the exit codes. help_footer looks a command up in that table and joins the
 * pieces in a fixed order; bare kivo gets its own text without touching it. The spelling side
 * measures edit distance and applies a cut-off that depends on word length. No state is kept
 * between calls.
 */
#include "commands/help.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "announce/announce_intent.h"
#include "announce/announce_settings.h"
#include "announce/changelog.h"
#include "announce/last_announcement.h"
#include "announce/sentinel.h"
#include "hooks/echo_commune.h"
#include "perch/perch.h"
#include "perch/spool.h"
#include "perch_index/perch_index.h"
#include "perch_index/perch_overlay.h"
#include "sys/log.h"

namespace kivo {
namespace {

// These blocks are appended one after another, so each ends in a line end of its own. Descriptions
// start after 32 characters, and continuation lines are padded with 32 spaces to stay under them.
constexpr std::string_view kHomeVariables =
    "  ZOR_HOME                      the data home (default: $HOME/.zor)\n"
    "  HOME                          gives the data home when ZOR_HOME is unset or empty\n";
constexpr std::string_view kPluginRootVariable =
    "  CLAUDE_PLUGIN_ROOT            the plugin directory, which holds CHANGELOG.md (unset, for\n"
    "                                changelog and status: the plugin whose bin/ holds kivo)\n";
constexpr std::string_view kOwnVersionVariable =
    "  ZOR_OVERRIDE_PKG_VERSION      a semantic version to use instead of the built-in one\n";
constexpr std::string_view kAnnounceVariables =
    "  KIVO_NO_VERSION_CHANGELOG     anything but empty or 0: no announcements (the sentinel is\n"
    "                                still kept current)\n"
    "  KIVO_VERSION_CHANGELOG_LEVEL  patch (default), minor or major: the smallest release\n"
    "                                announced\n"
    "  CLAUDE_PLUGIN_OPTION_ANNOUNCE, CLAUDE_PLUGIN_OPTION_LEVEL\n"
    "                                the plugin's user options (true or false; a level), passed\n"
    "                                by the host to its hooks; the two KIVO_ variables take\n"
    "                                precedence\n"
    "  KIVO_ANNOUNCE_UNATTENDED, CLAUDE_PLUGIN_OPTION_UNATTENDED\n"
    "                                on or off: whether the SessionStart hook announces in a\n"
    "                                session nobody attends; the KIVO_ variable takes precedence\n";
constexpr std::string_view kAttendanceVariables =
    "  CLAUDE_CODE_SESSION_ATTENDED  set by the host: 1 a person attends the session, 0 nobody\n"
    "  CLAUDE_CODE_ENTRYPOINT        set by the host: sdk-... (print mode, the SDK) is nobody's,\n"
    "                                where CLAUDE_CODE_SESSION_ATTENDED says neither\n";
// Kept apart from kAnnounceVariables because help_footer adds it only for commands that are not
// hooks; the bare help leaves it out.
constexpr std::string_view kHostVariables =
    "  CLAUDE_CONFIG_DIR             where the host keeps its settings (default: $HOME/.claude),\n"
    "                                whose plugin options count where the host passes none\n";

// Files as help names them, from the names the code uses, so the two cannot drift apart.
std::string home_file(std::string_view name) { return "$ZOR_HOME/" + std::string(name); }
// The default `<perch>` is a literal placeholder for the reader; hook-idle's note passes
// `<perch>-psyche` instead to name the companion directory.
std::string perch_file(std::string_view name, std::string_view perch = "<perch>") {
  return home_file(kPerchDir) + "/" + std::string(perch) + "/" + std::string(name);
}
std::string plugin_file(std::string_view name) {
  return "$CLAUDE_PLUGIN_ROOT/" + std::string(name);
}
// The host's settings, which hold the plugin options it records.
constexpr std::string_view kHostSettings = "$CLAUDE_CONFIG_DIR/settings.json";

// "  reads   a, b,\n          c\n": the items joined, wrapped before the 96th column.
std::string file_line(std::string_view verb, const std::vector<std::string>& items) {
  // The verb must have at most 8 characters: the padding is an unsigned subtraction, which would
  // wrap round for a longer one. With "reads" the prefix is 2 + 5 + 3 = 10 columns, the same as
  // the indent, so wrapped items line up under the first.
  constexpr std::size_t kWidth = 96;
  const std::string indent(10, ' ');
  std::string text = "  " + std::string(verb) + std::string(8 - verb.size(), ' ');
  std::size_t column = text.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The comma joins the item before it is measured, so it counts towards the width and cannot be
    // parted from its item by a wrap.
    const std::string item = items[i] + (i + 1 < items.size() ? "," : "");
    // The 1 stands for the joining space: from column 60 an item of 35 characters ends at 96 and
    // stays, one of 36 moves down. The first test keeps an item at the start of a line where it
    // is, so one too long for any line overflows instead of leaving an empty line before it.
    if (column > indent.size() && column + 1 + item.size() > kWidth) {
      text += "\n" + indent;
      column = indent.size();
    } else if (column > indent.size()) {
      text += ' ';
      ++column;
    }
    text += item;
    column += item.size();
  }
  return text + "\n";
}

// The rows below fill this by position, so swapping two of the flags still compiles and quietly
// changes the help. The views point at string literals, which outlive the table; the note is an
// owned string because some rows assemble theirs from file names.
struct Help {
  std::string_view command;
  bool plugin_root, own_version, announce_variables, attendance;
  std::vector<std::string> reads, writes;
  std::string note;
  std::string_view exit_codes;
};

// Shared by the rows of both hooks, whose reports go to the log; the lock file is listed because
// writing the log involves it too.
std::vector<std::string> log_files() {
  return {home_file(kLogFile), home_file(kOlderLogFile), home_file(kLogLockFile)};
}

// Keeps the order of the parts and does not remove duplicates, so the order given in a row is the
// order printed.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A row's name must equal the string run_cli passes to help_footer. The table is rebuilt on each
// lookup, and run_cli asks for the footers while it sets up the parser, whether or not help is
// shown.
std::vector<Help> all_help() {
  const std::string input = "standard input (the host's JSON payload)";
  return {
      {"hook-idle",
       true,
       true,
       true,
       false,
       {input, plugin_file(kChangelogFile), perch_file(kPerchRecordFile),
        perch_file(kPerchReadyFile), home_file(kSettingsFile), home_file(kPerchIndexFile),
        home_file(kPerchOverlayFile), home_file(kAnnounceIntentFile)},
       joined({{home_file(kSentinelFile), home_file(kSentinelLockFile),
                home_file(kLastAnnouncementFile), home_file(kAnnounceIntentFile),
                perch_file(kSpoolFile), home_file(kPerchIndexFile), home_file(kPerchOverlayFile)},
               log_files()}),
       "  A quiet stop in a live perch whose psyche perch <perch>-psyche is ready starts\n"
       "  `kivo echo-commune`, which creates " +
           perch_file(kMoreDoneMarker, "<perch>-psyche") + ".\n",
       "  0 always, and nothing on standard output: a hook must not break its host\n"},
      {"hook-session-start",
       true,
       true,
       true,
       true,
       {input, plugin_file(kChangelogFile), home_file(kSettingsFile),
        home_file(kAnnounceIntentFile)},
       joined({{"standard output (the host's SessionStart output, after an upgrade)",
                home_file(kSentinelFile), home_file(kSentinelLockFile),
                home_file(kLastAnnouncementFile)},
               log_files()}),
       "  Does nothing where $ZOR_HOME/" + std::string(kPerchDir) + " exists.\n",
       "  0 always: a hook must not break its host\n"},
      {"version-remind",
       false,
       true,
       false,
       false,
       {},
       {home_file(kSentinelFile), home_file(kSentinelLockFile)},
       "  ZOR_HOME is created when missing.\n",
       "  0 recorded, 1 not a semantic version or not written, 2 usage error\n"},
      {"announce",
       false,
       false,
       true,
       false,
       {home_file(kSettingsFile), std::string(kHostSettings)},
       {home_file(kSettingsFile), home_file(kSettingsLockFile)},
       "  Writes only for `on`, `off`, `level` or `unattended`, and never over a file it cannot\n"
       "  parse. A variable or a plugin option of the host outranks the file (said when it "
       "does).\n",
       "  0 shown or recorded, 1 no data home or not written, 2 usage error\n"},
      {"changelog",
       true,
       true,
       false,
       false,
       {plugin_file(kChangelogFile), home_file(kSentinelFile), home_file(kLastAnnouncementFile)},
       {},
       {},
       "  0 shown (when there is nothing to show, said on standard error), 1 no changelog,\n"
       "  2 usage error (VERSION is not a semantic version)\n"},
      {"status",
       true,
       true,
       true,
       false,
       joined({{home_file(kSentinelFile), home_file(kLastAnnouncementFile),
                home_file(kSettingsFile), std::string(kHostSettings), plugin_file(kChangelogFile),
                home_file(kLogFile), home_file(kOlderLogFile)},
               {perch_file(kPerchRecordFile) + " (with --session)",
                perch_file(kPerchReadyFile) + " (with --session)"}}),
       {},
       "  Reads only.\n",
       "  0 shown, 1 no data home, 2 usage error\n"},
  };
}

}  // namespace

std::string help_footer(std::string_view command) {
  std::string text = "\nEnvironment:\n";
  text += kHomeVariables;
  // Bare kivo returns from this branch before the table is built. The gaps after the file names
  // are typed by hand, so a renamed file shifts its description.
  if (command.empty()) {
    text += kPluginRootVariable;
    text += kOwnVersionVariable;
    text += kAnnounceVariables;
    text += kAttendanceVariables;
    text += "\nFiles:\n";
    text += "  " + home_file(kSentinelFile) + "   the sentinel: the last version announced\n";
    text += "  " + home_file(kSettingsFile) + "       what `kivo announce` recorded\n";
    text += "  " + home_file(kLogFile) + ", " + kOlderLogFile +
            "     what the hooks reported, with time and command\n";
    text += "\nExit codes:\n";
    text += "  0 done, 1 failed (said on standard error), 2 usage error; hook-idle always 0\n";
    text +=
        "\nRun 'kivo help <command>' or 'kivo <command> --help' for one command's arguments "
        "and files.\n";
    return text;
  }
  for (const Help& h : all_help()) {
    if (h.command != command) continue;
    if (h.plugin_root) text += kPluginRootVariable;
    if (h.own_version) text += kOwnVersionVariable;
    if (h.announce_variables) text += kAnnounceVariables;
    if (h.attendance) text += kAttendanceVariables;
    // The host hands its plugin options to the hooks as environment variables, while commands at a
    // terminal read them from its settings file. Hence the directory of that file matters to
    // announce and status alone.
    if (!h.command.starts_with("hook-") && h.announce_variables) text += kHostVariables;
    text += "\nFiles:\n";
    // An empty list prints no line at all: version-remind shows just "writes", changelog and
    // status just "reads".
    if (!h.reads.empty()) text += file_line("reads", h.reads);
    if (!h.writes.empty()) text += file_line("writes", h.writes);
    text += h.note;
    text += "\nExit codes:\n";
    text += h.exit_codes;
    return text;
  }
  // A name without a row yields an empty footer, dropping the heading already put in `text`.
  return {};
}

namespace {

// Edits that turn `a` into `b`: a letter inserted, deleted, replaced, or two neighbours swapped.
std::size_t slips(std::string_view a, std::string_view b) {
  // d[i][j] is the cost of turning the first i letters of `a` into the first j of `b`. The extra
  // row and column stand for the empty prefix, which costs one edit per letter, so empty input
  // needs no special case.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap costs 1 on top of the prefixes before both letters. For "stauts" and "status",
      // d[5][5] would be 2 by replacing, but d[3][3] + 1 gives 1. The bounds on i and j keep the
      // look two letters back inside both words. A swapped pair is not edited again, so "ca" to
      // "abc" costs 3.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> nearest_command(std::string_view typed,
                                           const std::vector<std::string>& commands) {
  std::optional<std::string> best;
  std::size_t best_slips = 3;  // more than two slips is another word
  for (const std::string& command : commands) {
    const std::size_t n = slips(typed, command);
    // Being strict, the first test lets the earlier of two equally near names win. The second
    // scales with the candidate's length: one slip needs at least three characters, two need five.
    // Option names are compared with their dashes, so a two-character one such as -V is suggested
    // for an exact match only. Empty input never matches, since its distance is the whole word.
    if (n < best_slips && 2 * n < command.size()) {
      best = command;
      best_slips = n;
    }
  }
  return best;
}

std::string usage_hint(std::string_view command) {
  // The name is empty when the line failed before any command was recognised. Otherwise it may be
  // several words, as in "announce level", which still makes a command that can be typed. The
  // caller adds the line end.
  if (command.empty())
    return "Usage: kivo <command> [arguments]; run 'kivo --help' for the commands.";
  return "Run 'kivo " + std::string(command) + " --help' for its arguments.";
}

}  // namespace kivo
