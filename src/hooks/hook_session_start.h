#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "announce/environment.h"
#include "hooks/announce_once.h"
#include "sys/diagnostic.h"

namespace kivo {

// The SessionStart hook: the announcement channel of a machine where no perch system runs
// (ZOR_HOME/kivohold absent). Reads the host's payload from `in` to its end; nothing in it
// changes the outcome, so every source (startup, resume, clear, compact) announces. When kivo's
// own version is newer than the sentinel's, prints the host's SessionStart output on `out` and
// then advances the sentinel, under the lock hook-idle takes. First install, equal, unusable and
// newer sentinels are handled as hook-idle handles them, with `out` left empty. Where kivohold
// exists it prints nothing and changes nothing: the Stop hook and the spool own the announcement
// there. `out` gets exactly one JSON object or nothing; problems go to `err`. Always returns 0.
int run_hook_session_start(const Environment& env, std::istream& in, std::ostream& out,
                           Diagnostics& err);
// The same with the payload on the descriptor `stdin_fd`, read as run_hook_idle's is, and the
// output written to the descriptor `stdout_fd` with no stream, so that the hook sets up no C++
// locale. A negative `stdout_fd` (the process has no stdout) makes the output undeliverable.
int run_hook_session_start(const Environment& env, int stdin_fd, int stdout_fd, Diagnostics& err);

// The host's SessionStart output for `change`, one JSON object on one line: the version block
// as the context the model sees, and a one-line notice for the user.
std::string session_start_output(const VersionChange& change);

}  // namespace kivo
