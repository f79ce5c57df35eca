#pragma once

#include "sys/standard_streams.h"

namespace kivo {

// Every command but the hooks, which run_hook (hooks/hook_command.h) starts without the parser, and
// the help of all: parses `argv` with CLI11 and runs the command. `closed` says which standard
// streams the process was started without. Returns the process's exit code.
int run_cli(int argc, char** argv, const ClosedStandardStreams& closed);

// Runs the parser's static initialisation where the build has deferred it past the program's
// start, which a hook never needs; call it once, before run_cli.
void initialise_cli();

}  // namespace kivo
