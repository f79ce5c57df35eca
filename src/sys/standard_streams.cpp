#include "sys/standard_streams.h"

#include <fcntl.h>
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
  if (flags == O_RDONLY) return common::UniqueFd(platform::open_ended_pipe());
  return common::UniqueFd(platform::open_directory_for_lookup("/"));
}

// Makes `fd`, which was closed, /dev/null or a stand-in for it (open takes the lowest free
// number, and the lower ones are open by then).
void reopen(int fd, int flags) {
  common::UniqueFd opened(platform::open_null_device(flags));
  if (!opened.valid()) opened = stand_in(flags);
  if (opened.get() == fd) {
    (void)opened.release();  // it is the stream now
    return;
  }
  if (opened.valid()) platform::duplicate_to(opened.get(), fd);
}

}  // namespace

ClosedStandardStreams reopen_closed_standard_streams() {
  // Each descriptor asked on its own: a poll that waits for nothing marks a closed one POLLNVAL
  // on Linux, but XNU does not report it so, and kivo's first open would then take fd 1 or 2.
  ClosedStandardStreams closed;
  closed.in = platform::is_closed(STDIN_FILENO);
  if (closed.in) reopen(STDIN_FILENO, O_RDONLY);
  closed.out = platform::is_closed(STDOUT_FILENO);
  if (closed.out) reopen(STDOUT_FILENO, O_WRONLY);
  closed.err = platform::is_closed(STDERR_FILENO);
  if (closed.err) reopen(STDERR_FILENO, O_WRONLY);
  platform::use_binary_standard_streams();
  return closed;
}

}  // namespace kivo
