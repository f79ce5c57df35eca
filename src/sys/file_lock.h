#pragma once

#include <chrono>
#include <filesystem>

#include "common/unique_fd.h"

namespace kivo {

// The longest kivo waits for another process to let go of a lock it needs, the sentinel's lock
// file and the spool's write lock alike; a hook's waits take less, from the one budget of its
// run (wait_budget.h). A process that holds one longer is stuck or busy far beyond a Stop hook's
// means: the stop gives up and the next one tries again.
inline constexpr std::chrono::milliseconds kLockWait{5000};

// Holds an exclusive flock on a lock file for as long as it lives. Processes that take the same
// lock file run their critical sections one after the other.
class FileLock {
 public:
  // Creates `path` (mode 0644) when missing and waits at most `wait`, within the run's wait
  // budget, for the lock to be ours.
  // Throws std::system_error: ETIMEDOUT when another process held it all that time, another
  // error when the file cannot be opened or locked.
  static FileLock exclusive(const std::filesystem::path& path,
                            std::chrono::milliseconds wait = kLockWait);

 private:
  explicit FileLock(common::UniqueFd fd) : fd_(std::move(fd)) {}
  common::UniqueFd fd_;  // closing the descriptor releases the lock
};

}  // namespace kivo
