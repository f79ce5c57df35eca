#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// What `kivo <command> --help` shows below the arguments: the environment the command reads,
// the files it reads and writes, and its exit codes. `command` empty: the text for bare `kivo`.
std::string help_footer(std::string_view command);

// The one of `commands` that `typed` most likely misspells (a letter left out, added, changed or
// two swapped, at most two such slips and fewer than half the word), if there is one.
std::optional<std::string> nearest_command(std::string_view typed,
                                           const std::vector<std::string>& commands);

// The line printed after a usage error: where to read how `command` (or kivo) is used.
std::string usage_hint(std::string_view command);

}  // namespace kivo
