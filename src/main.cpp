// kivo: the plugin's command line. Only wiring lives here; the commands are library functions.
#include <unistd.h>

#include <csignal>
#include <string_view>

#include "announce/environment.h"
#include "commands/cli.h"
#include "hooks/hook_idle.h"
#include "sys/diagnostic.h"
#include "sys/log.h"
#include "sys/standard_streams.h"

namespace {

// The Stop hook runs at the end of every turn and takes no options, so it starts here, without
// the argument parser's set-up; asked for help, it goes to the parser like every other command.
bool is_quiet_hook(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "hook-idle") return false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const kivo::ClosedStandardStreams closed = kivo::reopen_closed_standard_streams();
  // Nothing around kivo may kill it: a stderr pipe that nobody reads (SIGPIPE) and a file-size
  // limit (SIGXFSZ) become failed writes, which every command reports or survives.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  if (is_quiet_hook(argc, argv)) {
    const auto env = kivo::Environment::from_process();
    kivo::set_log_target(env.data_home_if_known(), "hook-idle");
    kivo::FdDiagnostics err(STDERR_FILENO);
    return kivo::run_hook_idle(env, STDIN_FILENO, err, "/proc/self/exe");
  }
  return kivo::run_cli(argc, argv, closed);
}
