#include "hooks/hook_command.h"

#include <unistd.h>

#include <string_view>

#include "announce/environment.h"
#include "hooks/hook_idle.h"
#include "hooks/hook_session_start.h"
#include "sys/diagnostic.h"
#include "sys/log.h"
#include "sys/own_executable.h"

namespace kivo {

Hook hook_to_run(int argc, char** argv) {
  if (argc < 2) return Hook::none;
  const std::string_view command = argv[1];
  const Hook hook = command == "hook-idle"            ? Hook::idle
                    : command == "hook-session-start" ? Hook::session_start
                                                      : Hook::none;
  for (int i = 2; hook != Hook::none && i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return Hook::none;
  }
  return hook;
}

int run_hook(Hook hook, char** argv, const ClosedStandardStreams& closed) {
  // Nothing around kivo may kill it (a pipe that nobody reads, a file-size limit): the hooks
  // set that up at their first write (ignore_write_signals), which a quiet stop never makes.
  const auto env = Environment::from_process();
  set_log_target_at_first_line([&env] { return env.data_home_if_known(); }, argv[1]);
  FdDiagnostics err(STDERR_FILENO);
  if (hook == Hook::idle)
    return run_hook_idle(env, STDIN_FILENO, err,
                         [argv0 = argv[0]] { return executable_to_start(argv0); });
  // Without a stdout there is no channel: the output counts as not delivered.
  return run_hook_session_start(env, STDIN_FILENO, closed.out ? -1 : STDOUT_FILENO, err);
}

}  // namespace kivo
