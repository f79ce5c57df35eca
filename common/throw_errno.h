#pragma once

#include <string>
#include <system_error>

namespace common {

// The one way to report a refusal of the system that errno explains: std::system_error with
// `what` and the error's text ("cannot write /x: No space left on device").
[[noreturn]] inline void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace common
