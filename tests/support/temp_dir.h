#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "common/throw_errno.h"

namespace testsupport {

// A fresh, empty, uniquely named directory under the system's temporary directory (TMPDIR is
// honoured), removed with everything in it when the owner ends; a failed removal is ignored.
// Before the removal every directory inside gets its owner's permissions back, since a test may
// have taken them away to show a read-only home.
class TempDir {
 public:
  // Throws std::system_error (or std::filesystem::filesystem_error) when it cannot be created.
  explicit TempDir(std::string_view prefix = "kivo-test") {
#ifdef _WIN32
    // Windows has no mkdtemp: a random name, made with create_directory, which fails for one
    // that is there already.
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int tries = 0;; ++tries) {
      const std::filesystem::path candidate =
          std::filesystem::temp_directory_path() /
          (std::string(prefix) + "-" + std::to_string(random() % 100'000'000));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) {
        path_ = candidate;
        break;
      }
      if (tries == 100)
        common::throw_errno(ec ? ec.value() : EEXIST, "create " + candidate.string());
    }
#else
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      common::throw_errno(errno, "create temporary directory " + pattern);
    }
    path_ = pattern;
#endif
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         !ignored && it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
    ignored.clear();
    fs::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
