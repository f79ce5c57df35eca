#include "support/kivo_cli.h"

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "support/child_process.h"

namespace testsupport {

std::filesystem::path kivo_under_test() {
  constexpr const char* kOverride = "VERSION_CHANGELOG_KIVO";
  // Said once, before the path is checked, so that a missing override is named too.
  static const bool noted = [&] {
    if (const char* chosen = std::getenv(kOverride); chosen != nullptr && *chosen != '\0') {
      std::cerr << "NOTE: " << kOverride << " is set: testing " << chosen
                << " instead of the built " << KIVO_EXECUTABLE << "\n";
    }
    return true;
  }();
  static_cast<void>(noted);
  return locate_executable(KIVO_EXECUTABLE, kOverride);
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string_view(ci) != "false";
}

}  // namespace testsupport
