#pragma once

#include <filesystem>

#include "common/unique_fd.h"

namespace kivo {

using common::UniqueFd;

// Holds an exclusive flock on a lock file for as long as it lives. Processes that take the same
// lock file run their critical sections one after the other.
class FileLock {
 public:
  // Creates `path` (mode 0600) when missing and blocks until the lock is ours.
  // Throws std::system_error when the file cannot be opened or locked.
  static FileLock exclusive(const std::filesystem::path& path);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing the descriptor releases the lock
};

}  // namespace kivo
