#include "sys/own_executable.h"

#include <system_error>

#include "sys/platform.h"

namespace kivo {

std::filesystem::path executable_to_start(const char* argv0) {
  return platform::executable_path(argv0);
}

std::optional<std::filesystem::path> own_executable(const char* argv0) {
  const std::filesystem::path found = executable_to_start(argv0);
  if (found.empty()) return std::nullopt;
  std::error_code ec;
  auto path = std::filesystem::canonical(found, ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace kivo
