#pragma once

#include <filesystem>
#include <optional>

namespace kivo {

// The path of the running executable, links resolved (Linux: /proc/self/exe), or nullopt when
// the system does not tell. The one place that asks.
std::optional<std::filesystem::path> own_executable();

}  // namespace kivo
