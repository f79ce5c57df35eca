#include "sys/served_user.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace kivo {

uid_t served_user(const std::filesystem::path& home) {
  static const uid_t euid = ::geteuid();
  if (euid != 0) return euid;
  // One home per run, asked about once per perch: the last answer is kept.
  thread_local std::string asked;
  thread_local uid_t owner = 0;
  if (asked.empty() || asked != home.native()) {
    struct stat st {};
    owner = ::stat(home.empty() ? "." : home.c_str(), &st) == 0 ? st.st_uid : 0;
    asked = home.native();
  }
  return owner;
}

}  // namespace kivo
