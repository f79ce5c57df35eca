#include "robustness.h"

#include <unistd.h>

#include <random>
#include <system_error>

namespace testsupport::robustness {

pid_t this_pid() { return ::getpid(); }

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(byte(gen));
  return out;
}

Snapshot snapshot(const fs::path& root, const std::function<bool(const fs::path&)>& skip) {
  Snapshot out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(root);
    if (skip && skip(rel)) continue;
    const auto st = it->symlink_status(ec);
    const auto mode = std::to_string(static_cast<unsigned>(st.permissions()));
    if (fs::is_symlink(st)) {
      out[rel.string()] = "link " + fs::read_symlink(it->path(), ec).string();
    } else if (fs::is_regular_file(st)) {
      const auto content = read_file(it->path()).value_or("<unreadable>");
      out[rel.string()] = "file " + mode + " " + std::to_string(content.size()) + " " +
                          std::to_string(std::hash<std::string>{}(content));
    } else {
      out[rel.string()] = "other " + mode + " " + std::to_string(static_cast<int>(st.type()));
    }
  }
  if (ec) throw std::system_error(ec, "snapshot " + root.string());
  return out;
}

}  // namespace testsupport::robustness
