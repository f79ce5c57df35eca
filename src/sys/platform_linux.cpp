// The Linux layer of platform.h.
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "common/throw_errno.h"
#include "sys/platform.h"
#include "sys/platform_common.h"

namespace kivo::platform {

const char* const kName = "linux";

Alarm::Alarm(std::chrono::nanoseconds first, std::chrono::nanoseconds then) {
  install_interrupt_handler();
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGALRM;
#ifdef sigev_notify_thread_id
  event.sigev_notify_thread_id = ::gettid();  // musl's name for it
#else
  event._sigev_un._tid = ::gettid();  // glibc 2.36 names only its internal field
#endif
  timer_t timer{};
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
    common::throw_errno(errno, "cannot create a timer");
  }
  const itimerspec when{to_timespec(then), to_timespec(first)};
  if (::timer_settime(timer, 0, &when, nullptr) != 0) {
    const int error = errno;
    ::timer_delete(timer);
    common::throw_errno(error, "cannot set a timer");
  }
  timer_ = timer;
}

Alarm::~Alarm() { ::timer_delete(static_cast<timer_t>(timer_)); }

timespec modified_time(const struct stat& st) { return st.st_mtim; }
timespec changed_time(const struct stat& st) { return st.st_ctim; }

timespec timestamp_floor() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

bool keeps_fine_times(int fd) {
  struct statfs fs_info {};
  if (::fstatfs(fd, &fs_info) != 0) return false;
  switch (fs_info.f_type) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case 0x2fc12fc1:  // zfs
    case 0xca451a4e:  // bcachefs
      return true;
    default:
      return false;
  }
}

int populate_flag() { return MAP_POPULATE; }

int open_directory_for_lookup(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

namespace {
// A root without /proc (a bare container, a chroot) has no descriptor names.
bool have_proc() {
  static const bool mounted = ::access("/proc/self/fd", X_OK) == 0;
  return mounted;
}
}  // namespace

std::optional<std::string> name_through_descriptor(int dir_fd, std::string_view name) {
  if (!have_proc()) return std::nullopt;
  std::string out = "/proc/self/fd/" + std::to_string(dir_fd) + "/";
  out.append(name);
  return out;
}

bool has_descriptor_names() { return have_proc(); }

std::filesystem::path executable_path(const char* argv0) {
  if (have_proc()) return "/proc/self/exe";
  return executable_from_argv0(argv0);
}

int sync_durably(int fd) { return ::fsync(fd); }

int sync_data_durably(int fd) { return ::fdatasync(fd); }

void random_bytes(void* out, std::size_t size) {
  auto* at = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t n = ::getrandom(at, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read random bytes");
    at += n;
    size -= static_cast<std::size_t>(n);
  }
}

bool die_with_parent() { return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0; }

int process_exit_descriptor(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::array<bool, 3> closed_standard_streams() {
  // One poll that waits for nothing: Linux marks a closed descriptor POLLNVAL and nothing else
  // does, so a stop asks once where fcntl would ask three times.
  std::array<pollfd, 3> fds{{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}};
  if (::poll(fds.data(), fds.size(), 0) < 0) {
    return {is_closed(0), is_closed(1), is_closed(2)};
  }
  return {(fds[0].revents & POLLNVAL) != 0, (fds[1].revents & POLLNVAL) != 0,
          (fds[2].revents & POLLNVAL) != 0};
}

}  // namespace kivo::platform
