#include "sys/standard_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace kivo {
namespace {

// Makes `fd`, which was closed, /dev/null (open takes the lowest free number, and the lower ones
// are open by then).
void reopen(int fd, int flags) {
  const int opened = ::open("/dev/null", flags);
  if (opened != -1 && opened != fd) {
    ::dup2(opened, fd);
    ::close(opened);
  }
}

bool is_closed(const pollfd& polled, bool polled_ok) {
  if (polled_ok) return (polled.revents & POLLNVAL) != 0;
  return ::fcntl(polled.fd, F_GETFD) == -1 && errno == EBADF;
}

}  // namespace

ClosedStandardStreams reopen_closed_standard_streams() {
  // One poll that waits for nothing marks each closed descriptor POLLNVAL, where a test of each
  // would take three calls; should it fail, each is tested on its own.
  pollfd polled[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  const bool polled_ok = ::poll(polled, 3, 0) >= 0;
  ClosedStandardStreams closed;
  closed.in = is_closed(polled[0], polled_ok);
  if (closed.in) reopen(STDIN_FILENO, O_RDONLY);
  closed.out = is_closed(polled[1], polled_ok);
  if (closed.out) reopen(STDOUT_FILENO, O_WRONLY);
  closed.err = is_closed(polled[2], polled_ok);
  if (closed.err) reopen(STDERR_FILENO, O_WRONLY);
  return closed;
}

}  // namespace kivo
