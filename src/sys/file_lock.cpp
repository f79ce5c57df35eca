#include "sys/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/throw_errno.h"
#include "sys/platform.h"

namespace kivo {
namespace {

using Clock = std::chrono::steady_clock;

using common::throw_errno;
using common::UniqueFd;

}  // namespace

FileLock FileLock::exclusive(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) throw_errno(errno, "cannot open lock " + path.string());
  // The common case: nobody holds it, and no timer is needed.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
  if (errno != EWOULDBLOCK && errno != EINTR) throw_errno(errno, "cannot lock " + path.string());

  // Queue in the kernel rather than poll, so the lock passes to a waiter the moment it is free.
  const auto deadline = Clock::now() + wait;
  std::optional<platform::Alarm> alarm;
  if (wait > std::chrono::milliseconds::zero()) alarm.emplace(wait, std::chrono::milliseconds(10));
  while (::flock(fd.get(),
                 wait > std::chrono::milliseconds::zero() ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR && errno != EWOULDBLOCK) throw_errno(errno, "cannot lock " + path.string());
    if (Clock::now() >= deadline) {
      throw_errno(ETIMEDOUT, "lock " + path.string() +
                                 " is held by another process for more than " +
                                 std::to_string(wait.count()) + " ms");
    }
  }
  return FileLock(std::move(fd));
}

}  // namespace kivo
