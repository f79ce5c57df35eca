#pragma once

// Which executable is running, as the platform layer (platform.h) finds it: the one place that
// asks, so that every caller means the same binary.
#include <filesystem>
#include <optional>

namespace kivo {

// The running executable as a path to start it again (the echo commune): not resolved, so that
// where the platform names it by /proc/self/exe it still names this binary after an upgrade
// replaces or renames the file, and so that a hook spends no system call on it. `argv0` is the
// last resort; empty when nothing tells.
std::filesystem::path executable_to_start(const char* argv0);

// The path of the running executable with its links resolved, to find the files installed
// beside it, or nullopt when nothing tells.
std::optional<std::filesystem::path> own_executable(const char* argv0);

}  // namespace kivo
