#include "sys/served_user.h"

#include <string>

namespace kivo {

platform::UserId served_user(const std::filesystem::path& home) {
  // Asked of the system once per run, neither changing while kivo runs; root needs no more.
  static const bool root = platform::running_as_root();
  if (!root) {
    static const platform::UserId euid = platform::current_user();
    return euid;
  }
  // One home per run, asked about once per perch: the last answer is kept, under the home's
  // name (a copy of a string, where a path would copy its components too).
  thread_local std::filesystem::path::string_type asked;
  thread_local bool known = false;
  thread_local platform::UserId owner = 0;
  if (!known || asked != home.native()) {
    platform::FileStat st{};
    owner = platform::status_of(home.empty() ? "." : home, st) == 0 ? st.st_uid : 0;
    asked = home.native();
    known = true;
  }
  return owner;
}

}  // namespace kivo
