#pragma once

#include <filesystem>
#include <optional>

namespace kivo {

// The path of the running executable with its links resolved, as the platform layer finds it
// (`argv0` is its last resort), or nullopt when nothing tells. The one place that asks.
std::optional<std::filesystem::path> own_executable(const char* argv0);

}  // namespace kivo
