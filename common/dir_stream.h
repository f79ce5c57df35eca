#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace common {

// Owns one directory stream and closes it when it ends; empty when it could not be opened
// (errno says why).
class DirStream {
 public:
  DirStream() = default;
  // The directory at `path`.
  static DirStream open(const char* path) { return DirStream(::opendir(path)); }
  // `dir` itself on a descriptor of its own, so that the caller's `dir` stays as it is.
  static DirStream open_at(int dir) {
    const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return {};
    DIR* stream = ::fdopendir(own);
    if (!stream) {
      const int error = errno;
      ::close(own);
      errno = error;
    }
    return DirStream(stream);
  }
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
  int fd() const { return ::dirfd(dir_); }

 private:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  DIR* dir_ = nullptr;
};

}  // namespace common
