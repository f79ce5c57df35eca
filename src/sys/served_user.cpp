#include "sys/served_user.h"

#include <string>

namespace kivo {

platform::UserId served_user(const std::filesystem::path& home) {
  static const platform::UserId euid = platform::current_user();
  if (!platform::running_as_root()) return euid;
  // One home per run, asked about once per perch: the last answer is kept.
  thread_local std::filesystem::path asked;
  thread_local platform::UserId owner = 0;
  if (asked.empty() || asked != home) {
    platform::FileStat st{};
    owner = platform::status_of(home.empty() ? "." : home, st) == 0 ? st.st_uid : 0;
    asked = home;
  }
  return owner;
}

}  // namespace kivo
