#include "sys/file_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/throw_errno.h"
#include "sys/file_io.h"
#include "sys/platform.h"
#include "sys/wait_budget.h"

namespace kivo {
namespace {

using common::throw_errno;
using common::UniqueFd;

// The lock file is opened read-only, which flock needs no more than, and made 0644: a run as
// root in a user's home leaves a file that user can still open (and gives it to the user
// besides), where one of 0600 opened read-write would lock the user out of every later run.
UniqueFd open_lock_file(const std::filesystem::path& path, int access = O_RDONLY) {
  UniqueFd fd = open_regular(path, access | O_CREAT | platform::kNoFollow, 0644);
  if (!fd.valid() && errno == EINVAL)
    throw_errno(EINVAL, "lock " + path.string() + " is not a regular file");
  if (!fd.valid()) throw_errno(errno, "cannot open lock " + path.string());
  give_to_directory_owner(fd.get(), path.parent_path());
  return fd;
}

}  // namespace

FileLock FileLock::exclusive(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  wait = budgeted_wait(wait);
  UniqueFd fd = open_lock_file(path);
  // The common case: nobody holds it, and no timer is needed.
  if (platform::try_lock_exclusive(fd.get()) == 0) return FileLock(std::move(fd));
  if (errno == EBADF) {
    // NFS takes flock for a byte-range lock, which wants a descriptor open for writing.
    fd = open_lock_file(path, O_RDWR);
    if (platform::try_lock_exclusive(fd.get()) == 0) return FileLock(std::move(fd));
  }
  if (errno != EWOULDBLOCK && errno != EINTR) throw_errno(errno, "cannot lock " + path.string());

  if (platform::lock_exclusive(fd.get(), wait) != 0) {
    if (errno != ETIMEDOUT) throw_errno(errno, "cannot lock " + path.string());
    throw_errno(ETIMEDOUT, "lock " + path.string() + " is held by another process for more than " +
                               std::to_string(wait.count()) + " ms");
  }
  return FileLock(std::move(fd));
}

}  // namespace kivo
