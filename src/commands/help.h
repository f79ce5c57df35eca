#pragma once

#include <string>
#include <string_view>

namespace kivo {

// What `kivo <command> --help` shows below the arguments: the environment the command reads,
// the files it reads and writes, and its exit codes. `command` empty: the text for bare `kivo`.
std::string help_footer(std::string_view command);

// The line printed after a usage error: where to read how `command` (or kivo) is used.
std::string usage_hint(std::string_view command);

}  // namespace kivo
