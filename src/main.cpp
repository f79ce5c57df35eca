// kivo: the plugin's command line. Only wiring lives here: the hooks start without the argument
// parser, and every other command goes through it.

#ifdef _WIN32
#include <string>
#include <vector>
#endif

#include "commands/cli.h"
#include "hooks/hook_command.h"
#include "sys/file_io.h"
#include "sys/platform.h"
#include "sys/standard_streams.h"

int main(int argc, char** argv) {
#ifdef _WIN32
  std::vector<std::string> utf8_args = kivo::platform::utf8_arguments();
  std::vector<char*> utf8_argv;
  for (std::string& arg : utf8_args) utf8_argv.push_back(arg.data());
  utf8_argv.push_back(nullptr);
  if (!utf8_args.empty()) {
    argc = static_cast<int>(utf8_args.size());
    argv = utf8_argv.data();
  }
#endif
  const kivo::ClosedStandardStreams closed = kivo::reopen_closed_standard_streams();
  if (const kivo::Hook hook = kivo::hook_to_run(argc, argv); hook != kivo::Hook::none)
    return kivo::run_hook(hook, argv, closed);
  kivo::ignore_write_signals();  // the commands write through streams, too
  kivo::initialise_cli();
  return kivo::run_cli(argc, argv, closed);
}
