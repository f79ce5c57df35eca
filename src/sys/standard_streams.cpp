#include "sys/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kivo {
namespace {

// Whether `fd` was closed, in which case it is now /dev/null (open takes the lowest free number,
// and the lower ones are open by then).
bool reopen_if_closed(int fd, int flags) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return false;
  const int opened = ::open("/dev/null", flags);
  if (opened != -1 && opened != fd) {
    ::dup2(opened, fd);
    ::close(opened);
  }
  return true;
}

}  // namespace

ClosedStandardStreams reopen_closed_standard_streams() {
  ClosedStandardStreams closed;
  closed.in = reopen_if_closed(STDIN_FILENO, O_RDONLY);
  closed.out = reopen_if_closed(STDOUT_FILENO, O_WRONLY);
  closed.err = reopen_if_closed(STDERR_FILENO, O_WRONLY);
  return closed;
}

}  // namespace kivo
