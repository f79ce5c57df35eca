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
  // All three asked before any is reopened: a reopen takes the lowest free number, which is the
  // one being reopened, since the lower ones are open by then, so no answer changes meanwhile.
  const auto found = platform::closed_standard_streams();
  ClosedStandardStreams closed;
  closed.in = found[STDIN_FILENO];
  if (closed.in) reopen(STDIN_FILENO, O_RDONLY);
  closed.out = found[STDOUT_FILENO];
  if (closed.out) reopen(STDOUT_FILENO, O_WRONLY);
  closed.err = found[STDERR_FILENO];
  if (closed.err) reopen(STDERR_FILENO, O_WRONLY);
  platform::use_binary_standard_streams();
  return closed;
}

}  // namespace kivo
