#include "sys/standard_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"
#include "sys/platform.h"

namespace kivo {
namespace {

// A descriptor that holds the number of a closed one when /dev/null cannot be opened (an empty
// /dev in a container): for reading, a pipe whose writing end is closed, which reads as the end
// of input; for writing, a lookup descriptor of the root directory, on which every write fails
// with EBADF. Either way no file kivo opens later can take the number.
common::UniqueFd stand_in(int flags) {
  if (flags == O_RDONLY) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const common::UniqueFd write_end(fds[1]);
    return common::UniqueFd(fds[0]);
  }
  return common::UniqueFd(platform::open_directory_for_lookup("/"));
}

// Makes `fd`, which was closed, /dev/null or a stand-in for it (open takes the lowest free
// number, and the lower ones are open by then).
void reopen(int fd, int flags) {
  common::UniqueFd opened(::open("/dev/null", flags));
  if (!opened.valid()) opened = stand_in(flags);
  if (opened.get() == fd) {
    (void)opened.release();  // it is the stream now
    return;
  }
  if (opened.valid()) ::dup2(opened.get(), fd);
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
