#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace common {

#ifdef _WIN32
// Windows' C runtime has words only for the errno values it sets itself and says "Unknown error"
// for the POSIX ones past them, which kivo's Windows layer sets: those are worded here as glibc
// words them, so that a `kivo:` line reads the same on every system.
inline std::string errno_text(int error) {
  switch (error) {
    case ETIMEDOUT:
      return "Connection timed out";
    case EWOULDBLOCK:
      return "Resource temporarily unavailable";
    case ENOTSUP:
      return "Operation not supported";
    case ELOOP:
      return "Too many levels of symbolic links";
    case EOVERFLOW:
      return "Value too large for defined data type";
    case ECANCELED:
      return "Operation canceled";
    default:
      return std::generic_category().message(error);
  }
}

// The errno values with errno_text's words, equal to generic_category's as conditions.
class ErrnoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "generic"; }
  std::string message(int error) const override { return errno_text(error); }
  std::error_condition default_error_condition(int error) const noexcept override {
    return {error, std::generic_category()};
  }
};

inline const std::error_category& errno_category() {
  static const ErrnoCategory category;
  return category;
}
#else
// The words for the errno value `error`, as strerror gives them.
inline std::string errno_text(int error) { return std::generic_category().message(error); }
// The category of errno values: generic_category, whose words are strerror's.
inline const std::error_category& errno_category() { return std::generic_category(); }
#endif

// The one way to report a refusal of the system that errno explains: std::system_error with
// `what` and the error's text ("cannot write /x: No space left on device").
[[noreturn]] inline void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, errno_category(), what);
}

}  // namespace common
