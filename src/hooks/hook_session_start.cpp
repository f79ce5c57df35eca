#include "hooks/hook_session_start.h"

#include <fcntl.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "announce/changelog.h"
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
  std::string entries;
  if (const auto root = env.plugin_dir(); root && change.body.size() < kSessionContextBytes) {
    std::error_code ec;
    fs::path path = fs::absolute(*root / kChangelogFile, ec).lexically_normal();
    if (ec) path = *root / kChangelogFile;
    entries = announced_entries(change, path, read_changelog_quietly(path),
                                kSessionContextBytes - change.body.size());
  }
  print(session_start_output(change, entries) + '\n');
}

// The payload has been read as the Stop payload is, for the same robustness: checked, and
// drained so that the host's write completes. None of its fields changes the outcome.
void hook_session_start(const Environment& env, const PrintLine& print, Diagnostics& err) {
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
      *home, env, err, "the next session start",
      [&](const VersionChange& change) { print_version_change(print, env, change); },
      /*perch=*/{}, env.session_is_attended());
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

std::string session_start_output(const VersionChange& change, std::string_view entries) {
  const nlohmann::json output = {
      {"hookSpecificOutput",
       {{"hookEventName", "SessionStart"},
        {"additionalContext", change.body + std::string(entries)}}},
      {"systemMessage", "kivo was updated from " + change.old_version.text() + " to " +
                            change.new_version.text() +
                            "; Claude will offer to tell you what changed."},
  };
  // The block holds only validated versions and dates, but a stray byte must not cost the notice.
  return output.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int run_hook_session_start(const Environment& env, std::istream& in, std::ostream& out,
                           Diagnostics& err) {
  const auto print = [&](std::string_view line) {
    out << line << std::flush;
    if (!out) not_printed();
  };
  return run_hook_guarded("hook-session-start", err, [&] {
    read_hook_payload(in, err);
    hook_session_start(env, print, err);
  });
}

int run_hook_session_start(const Environment& env, int stdin_fd, int stdout_fd, Diagnostics& err) {
  const auto print = [&](std::string_view line) {
    if (stdout_fd < 0 || !write_whole(stdout_fd, line)) not_printed();
  };
  return run_hook_guarded("hook-session-start", err, [&] {
    read_hook_payload(stdin_fd, err, {}, "hook-session-start");
    hook_session_start(env, print, err);
  });
}

}  // namespace kivo
