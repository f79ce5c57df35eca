#pragma once

#include "sys/standard_streams.h"

namespace kivo {

// The hooks the host runs, at the end of every turn and at every session's start.
enum class Hook { none, idle, session_start };

// The hook that `argv` asks for. The hooks take no options, so they run without the argument
// parser's set-up; asked for help, they go to the parser (none) like every other command.
Hook hook_to_run(int argc, char** argv);

// Runs `hook` (not none) as the host starts it, on the process's standard streams; `closed` says
// which of them the process was started without. Returns the exit code, which is always 0.
int run_hook(Hook hook, char** argv, const ClosedStandardStreams& closed);

}  // namespace kivo
