#pragma once

#include <filesystem>
#include <istream>

#include "announce/environment.h"
#include "hooks/echo_commune.h"
#include "sys/diagnostic.h"

namespace kivo {

// The Stop hook. Reads the host's JSON payload from `in`; when the session's perch is found and
// kivo's own version is newer than the sentinel's, enqueues one version-change message into the
// perch's spool and then advances the sentinel. `self_exe` is the kivo binary, used to start
// the echo commune. Never writes to standard output; problems go to `err`. Always returns 0: a
// failing hook must not break its host.
int run_hook_idle(const Environment& env, std::istream& in, Diagnostics& err,
                  const std::filesystem::path& self_exe);
// The same with the payload on the descriptor `stdin_fd`, as the host passes it: waited for when
// it comes late, and not waited for long once it is whole (see read_hook_payload).
int run_hook_idle(const Environment& env, int stdin_fd, Diagnostics& err,
                  const std::filesystem::path& self_exe);
// Both with the kivo binary found by `find_self` only when the echo commune is started, as few
// stops do.
int run_hook_idle(const Environment& env, std::istream& in, Diagnostics& err,
                  const FindExecutable& find_self);
int run_hook_idle(const Environment& env, int stdin_fd, Diagnostics& err,
                  const FindExecutable& find_self);

}  // namespace kivo
