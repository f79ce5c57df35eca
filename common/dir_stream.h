#pragma once

#ifdef _WIN32
// Windows has no dirent.h of its own to speak of (MinGW's reads names in the ANSI code page): the
// system layer lists directories itself and closes its listing here.
struct DIR;
int closedir(DIR* dir);
#else
#include <dirent.h>
#endif

#include <utility>

namespace common {

// Owns one directory stream and closes it when it ends; empty when it could not be opened
// (errno says why). The system layer opens it (platform::open_directory_stream).
class DirStream {
 public:
  DirStream() = default;
  explicit DirStream(DIR* dir) : dir_(dir) {}
  DirStream(DirStream&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  DirStream& operator=(DirStream&& other) noexcept {
    if (this != &other) {
      if (dir_) ::closedir(dir_);
      dir_ = std::exchange(other.dir_, nullptr);
    }
    return *this;
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() {
    if (dir_) ::closedir(dir_);
  }

  explicit operator bool() const { return dir_ != nullptr; }
  DIR* get() const { return dir_; }

 private:
  DIR* dir_ = nullptr;
};

}  // namespace common
