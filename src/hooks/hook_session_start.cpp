#include "hooks/hook_session_start.h"

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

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

// Print first, rewrite the sentinel after (announce_once's order): a kill in between repeats the
// notice at the next session start instead of losing it.
void print_version_change(const PrintLine& print, const VersionChange& change) {
  print(session_start_output(change) + '\n');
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
    fs::create_directories(*home);
  } else {
    diagnose(err, "ZOR_HOME " + home->string() +
                      (ec ? " cannot be inspected: " + ec.message() : " is not a directory") +
                      "; nothing to do");
    return;
  }

  announce_once(*home, env, err, "the next session start",
                [&](const VersionChange& change) { print_version_change(print, change); });
}

}  // namespace

std::string session_start_output(const VersionChange& change) {
  const nlohmann::json output = {
      {"hookSpecificOutput",
       {{"hookEventName", "SessionStart"}, {"additionalContext", change.body}}},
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
