#include "hooks/hook_session_start.h"

#include <fcntl.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "announce/changelog.h"
#include "announce/version_block.h"
#include "hooks/hook_payload.h"
#include "perch/perch.h"
#include "sys/diagnostic.h"
#include "sys/file_io.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

// Writes one whole line of output; throws when it cannot.
using PrintLine = std::function<void(std::string_view)>;

[[noreturn]] void not_printed() {
  throw std::runtime_error("cannot write the announcement to standard output");
}

// The changelog again, for the entries' text. The version block has just read it and reported
// whatever kept it from being read, so a second word here would only repeat that.
Changelog read_changelog_quietly(const fs::path& path) {
  return Changelog::read(path, nullptr).value_or(Changelog{});
}

// At most `room` bytes of `text`, ending at a line end when there is one, and never inside a
// UTF-8 sequence.
std::string_view head_of(std::string_view text, std::size_t room) {
  if (text.size() <= room) return text;
  std::size_t end = room;
  if (const auto eol = text.rfind('\n', room); eol != std::string_view::npos && eol > 0) {
    end = eol;
  } else {
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  return text.substr(0, end);
}

// The wrapper's and the block's own tags, which must not appear inside the wrapper.
constexpr std::string_view kWrapperTags[] = {"zor-version-changelog", "changelog_file"};

// `text` with every `<` that opens one of the wrapper's tags (`<name`, `</name`, in any case)
// written `&lt;`: an entry that holds `</zor-version-changelog-entries>` must not end the wrapper
// before its end, nor open another block. The model reads it as the same text.
std::string without_wrapper_tags(std::string_view text) {
  const auto opens_a_tag = [&](std::size_t at) {
    std::size_t name = at + 1;
    if (name < text.size() && text[name] == '/') ++name;
    for (std::string_view tag : kWrapperTags) {
      if (text.size() - name < tag.size()) continue;
      bool same = true;
      for (std::size_t i = 0; same && i < tag.size(); ++i) {
        same = std::tolower(static_cast<unsigned char>(text[name + i])) == tag[i];
      }
      if (same) return true;
    }
    return false;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '<' && opens_a_tag(at)) {
      out += "&lt;";
    } else {
      out += text[at];
    }
  }
  return out;
}

// Printed once the sentinel's replacement is written (announce_once's order), and put in place
// after: a home that cannot take it prints nothing, and a kill in between repeats the notice at
// the next session start instead of losing it.
void print_version_change(const PrintLine& print, const Environment& env,
                          const VersionChange& change) {
  const auto root = env.plugin_dir();
  fs::path path;
  Changelog changelog;
  if (root) {
    std::error_code ec;
    path = fs::absolute(*root / kChangelogFile, ec).lexically_normal();
    if (ec) path = *root / kChangelogFile;
    changelog = read_changelog_quietly(path);
  }
  const std::string block = render_session_block(change.old_version, change.new_version, changelog);
  std::string entries;
  if (root && block.size() < kSessionContextBytes) {
    entries = announced_entries(change, path, changelog, kSessionContextBytes - block.size());
  }
  print(session_start_output(change, block + entries, session_notice(change, changelog)) + '\n');
}

// Whether a SessionStart of `source` opens a new session. /clear and /compact run inside one
// that is going on, where the host has already run the binary an upgrade put in place: the news
// would land in the middle of a task, so it waits for the next new session. A resumed session is
// one the person has just started from a terminal, and the host shows it the notice as it shows
// a new one's. A host that names no source is taken at its word as before, as a new session.
bool opens_a_session(std::string_view source) {
  return source.empty() || source == "startup" || source == "resume";
}

// The payload has been read as the Stop payload is, for the same robustness: checked, and
// drained so that the host's write completes. Only its source changes the outcome.
void hook_session_start(const Environment& env, const HookPayload& payload, const PrintLine& print,
                        Diagnostics& err) {
  if (!opens_a_session(payload.source)) return;
  const auto home = env.data_home(err);
  if (!home) return;

  // Where a perch system runs (the common case) kivohold answers for its home too, so the home
  // is looked at only when kivohold is not plainly there.
  std::error_code hold_ec;
  const bool perch_system = perch_system_runs(*home / kPerchDir, hold_ec);
  if (perch_system && !hold_ec) return;  // the Stop hook and the spool own the announcement here
  std::error_code ec;
  const auto type = fs::status(*home, ec).type();
  if (type == fs::file_type::directory) {
    if (perch_system) {
      diagnose(err, "cannot inspect " + (*home / kPerchDir).string() + ": " + hold_ec.message());
      return;
    }
  } else if (type == fs::file_type::not_found) {
    // A machine with just this plugin may have no data home yet; the first session records the
    // own version in it, so that the next upgrade has something to be compared with.
    make_directories(*home);
  } else {
    diagnose(err, "ZOR_HOME " + home->string() +
                      (ec ? " cannot be inspected: " + ec.message() : " is not a directory") +
                      "; nothing to do");
    return;
  }

  // Where nobody attends, nobody would read the notice, and the model would be told to ask a
  // question nobody answers: the news waits for a session a person attends, unless the
  // unattended setting asks. A first install or an unusable sentinel is recorded all the same,
  // since there is no news in it to lose.
  announce_once(
      platform::utf8_name(*home), env, err, "the next session start",
      [&](const VersionChange& change) { print_version_change(print, env, change); },
      /*perch=*/nullptr, env.session_is_attended());
}

}  // namespace

std::string announced_entries(const VersionChange& change, const fs::path& changelog_path,
                              const Changelog& changelog, std::size_t budget) {
  const std::string old_version = change.old_version.text();
  const std::string head =
      "\n\n<zor-version-changelog-entries>\n"
      "<changelog_file>" +
      without_wrapper_tags(changelog_path.string()) +
      "</changelog_file>\n"
      "$CLAUDE_PLUGIN_ROOT is not set in your tools: the changelog named above is this file. Its "
      "entries above version " +
      old_version + " up to and including version " + change.new_version.text() +
      ", newest first:\n\n";
  const std::string left_out =
      "\nOnly part of these entries fits here: run `kivo changelog --since " + old_version +
      "` for all of them, or read the file above.\n";
  const std::string tail = "</zor-version-changelog-entries>";
  if (head.size() + left_out.size() + tail.size() > budget) return {};
  const std::size_t room = budget - head.size() - left_out.size() - tail.size();

  const std::vector<ChangelogEntry> entries =
      changelog.entries_between(change.old_version, change.new_version);
  std::string text;
  bool whole = true;
  for (const ChangelogEntry& entry : entries) {
    const std::string entry_text = without_wrapper_tags(entry.text);
    const std::size_t separator = text.empty() ? 0 : 1;
    if (text.size() + separator + entry_text.size() + 1 > room) {
      // The newest entry alone may be larger than the room: its head, cut at a line.
      if (text.empty() && room > 1) text.append(head_of(entry_text, room - 1)).push_back('\n');
      whole = false;
      break;
    }
    if (separator) text.push_back('\n');
    text.append(entry_text).push_back('\n');
  }
  if (entries.empty()) text = "(none: the changelog holds no entry in that range)\n";
  return head + text + (whole ? "" : left_out) + tail;
}

namespace {

// A line of an entry as the terminal is to show it: no control character of the file's (an
// escape would reach the terminal), and at most kNoticeLineBytes, cut between UTF-8 sequences.
std::string notice_line(std::string_view line) {
  std::string shown_line;
  for (const char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      if (c == '\t') shown_line.push_back(' ');
      continue;
    }
    shown_line.push_back(c);
  }
  if (shown_line.size() > kNoticeLineBytes) {
    std::size_t end = kNoticeLineBytes;
    while (end > 0 && (static_cast<unsigned char>(shown_line[end]) & 0xC0) == 0x80) --end;
    shown_line.resize(end);
    shown_line += "\u2026";
  }
  return shown_line;
}

}  // namespace

std::string session_notice(const VersionChange& change, const Changelog& changelog) {
  const std::string old_version = change.old_version.text();
  std::string text = "kivo was updated from " + old_version + " to " + change.new_version.text();
  const std::vector<ChangelogEntry> entries =
      changelog.entries_between(change.old_version, change.new_version);
  // The lines of the entries, newest first, without their headings or blank lines; with more
  // than one release in the range, each release's version leads its lines.
  std::vector<std::string> lines;
  for (const ChangelogEntry& entry : entries) {
    if (entries.size() > 1) lines.push_back(entry.version.text() + ":");
    std::string_view rest = entry.text;
    bool heading = true;
    while (!rest.empty()) {
      const std::size_t eol = rest.find('\n');
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      if (heading) {
        heading = false;  // the release heading itself: the range above says it
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const auto first = line.find_first_not_of(" \t");
      if (first == std::string_view::npos || line[first] == '#') continue;
      lines.push_back(notice_line(line));
    }
  }
  if (lines.empty()) return text + "; the changelog has no entry for it.";
  text += ":";
  // One line more than the bound would be its own "and 1 more": it is shown instead.
  const std::size_t shown_lines = lines.size() <= kNoticeLines + 1 ? lines.size() : kNoticeLines;
  for (std::size_t i = 0; i < shown_lines; ++i) text += "\n  " + lines[i];
  if (shown_lines < lines.size()) {
    text += "\n  \u2026 and " + std::to_string(lines.size() - shown_lines) + " more";
  }
  return text +
         "\nRead it all with /kivo:changelog, or at a terminal with `kivo changelog --since " +
         old_version + "`.";
}

std::string session_start_output(const VersionChange& change, std::string_view context,
                                 std::string_view notice) {
  const nlohmann::json output = {
      {"hookSpecificOutput",
       {{"hookEventName", "SessionStart"}, {"additionalContext", std::string(context)}}},
      {"systemMessage", notice.empty() ? "kivo was updated from " + change.old_version.text() +
                                             " to " + change.new_version.text()
                                       : std::string(notice)},
  };
  // The changelog's bytes need not be UTF-8, but a stray byte must not cost the notice.
  return output.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int run_hook_session_start(const Environment& env, std::istream& in, std::ostream& out,
                           Diagnostics& err) {
  const auto print = [&](std::string_view line) {
    out << line << std::flush;
    if (!out) not_printed();
  };
  return run_hook_guarded("hook-session-start", err,
                          [&] { hook_session_start(env, read_hook_payload(in, err), print, err); });
}

int run_hook_session_start(const Environment& env, int stdin_fd, int stdout_fd, Diagnostics& err) {
  const auto print = [&](std::string_view line) {
    if (stdout_fd < 0 || !write_whole(stdout_fd, line)) not_printed();
  };
  return run_hook_guarded("hook-session-start", err, [&] {
    hook_session_start(env, read_hook_payload(stdin_fd, err, {}, "hook-session-start"), print, err);
  });
}

}  // namespace kivo
