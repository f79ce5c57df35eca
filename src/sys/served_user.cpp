#include "sys/served_user.h"

#include <string>
#include <string_view>

namespace kivo {
namespace {

// Asked of the system once per run, neither changing while kivo runs; root needs no more.
bool running_as_root() {
  static const bool root = platform::running_as_root();
  return root;
}

platform::UserId effective_user() {
  static const platform::UserId euid = platform::current_user();
  return euid;
}

// One home per run, asked about once per perch: the last answer is kept, under the home's
// name (a copy of a string, where a path would copy its components too).
template <typename Name, typename Stat>
platform::UserId owner_of_home(const Name& home, const Stat& stat_home) {
  thread_local Name asked;
  thread_local bool known = false;
  thread_local platform::UserId owner = 0;
  if (!known || asked != home) {
    platform::FileStat st{};
    owner = stat_home(st) == 0 ? st.st_uid : 0;
    asked = home;
    known = true;
  }
  return owner;
}

}  // namespace

platform::UserId served_user(const std::filesystem::path& home) {
  if (!running_as_root()) return effective_user();
  return owner_of_home(home.native(), [&](platform::FileStat& st) {
    return platform::status_of(home.empty() ? "." : home, st);
  });
}

platform::UserId served_user_above(const std::filesystem::path& dir) {
#ifdef _WIN32
  return served_user_above_named(platform::utf8_name(dir));
#else
  return served_user_above_named(dir.native());
#endif
}

platform::UserId served_user_above_named(std::string_view dir) {
  if (!running_as_root()) return effective_user();
#ifdef _WIN32
  return served_user(platform::path_of_name(dir).parent_path());
#else
  // The parent's name cut from the string: parent_path() would parse it into components again.
  std::string_view name = dir;
  const auto slash = name.rfind('/');
  name = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name.empty() && slash == 0) name = "/";
  const std::string home(name);
  return owner_of_home(home, [&](platform::FileStat& st) {
    return platform::status_at(platform::kCurrentDirectory, home.empty() ? "." : home.c_str(), st);
  });
#endif
}

}  // namespace kivo
