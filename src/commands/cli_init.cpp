// The argument parser's static initialisation. In the laid-out build it is taken out of the
// program's start (src/CMakeLists.txt says why), and the command line runs it here before
// anything of the parser; elsewhere it ran before main and there is nothing left to do. Only
// the kivo executable links this file, which the build defines KIVO_CLI_INIT_DEFERRED for.
#include "commands/cli.h"

#ifdef KIVO_CLI_INIT_DEFERRED
extern "C" {
extern void (*const __start_kivo_cli_init[])();
extern void (*const __stop_kivo_cli_init[])();
}
#endif

namespace kivo {

void initialise_cli() {
#ifdef KIVO_CLI_INIT_DEFERRED
  for (auto* init = __start_kivo_cli_init; init != __stop_kivo_cli_init; ++init) (*init)();
#endif
}

}  // namespace kivo
