// The POSIX layer of platform.h: what macOS takes, and what any system without Linux's own calls
// would. Built on Linux too (KIVO_PLATFORM=posix), where only the spellings in #ifdef __APPLE__
// differ, so that every other line here runs through the suite.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "common/throw_errno.h"
#include "sys/platform.h"
#include "sys/platform_common.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#include <sys/mount.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#endif

namespace kivo::platform {

const char* const kName = "posix";

namespace {
// The process has one interval timer: one Alarm owns it at a time.
std::mutex& timer_owner() {
  static std::mutex owner;
  return owner;
}

timeval to_timeval(std::chrono::nanoseconds d) {
  const timespec ts = to_timespec(d);
  // A zero it_value would disarm the timer; a first expiry rounds up to a microsecond.
  return {ts.tv_sec, static_cast<suseconds_t>((ts.tv_nsec + 999) / 1000)};
}
}  // namespace

Alarm::Alarm(std::chrono::nanoseconds first, std::chrono::nanoseconds then) {
  install_interrupt_handler(/*forward=*/true);
  timer_owner().lock();
  forward_to_current_thread(true);
  itimerval when{to_timeval(then), to_timeval(first)};
  if (when.it_value.tv_sec == 0 && when.it_value.tv_usec == 0) when.it_value.tv_usec = 1;
  if (::setitimer(ITIMER_REAL, &when, nullptr) != 0) {
    const int error = errno;
    forward_to_current_thread(false);
    timer_owner().unlock();
    common::throw_errno(error, "cannot set a timer");
  }
  timer_ = &timer_owner();
}

Alarm::~Alarm() {
  const itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  forward_to_current_thread(false);
  static_cast<std::mutex*>(timer_)->unlock();
}

#ifdef __APPLE__
timespec modified_time(const struct stat& st) { return st.st_mtimespec; }
timespec changed_time(const struct stat& st) { return st.st_ctimespec; }
#else
timespec modified_time(const struct stat& st) { return st.st_mtim; }
timespec changed_time(const struct stat& st) { return st.st_ctim; }
#endif

timespec timestamp_floor() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  constexpr long kTickNs = 10'000'000;
  if (now.tv_nsec >= kTickNs) {
    now.tv_nsec -= kTickNs;
  } else {
    now.tv_sec -= 1;
    now.tv_nsec += 1'000'000'000 - kTickNs;
  }
  return now;
}

#ifdef __APPLE__
// APFS keeps nanoseconds and stamps from the clock timestamp_floor reads; HFS+ keeps seconds.
bool keeps_fine_times(int fd) {
  struct statfs fs_info {};
  return ::fstatfs(fd, &fs_info) == 0 && std::strcmp(fs_info.f_fstypename, "apfs") == 0;
}
#else
// Which clock a file system stamps from is not known here: it counts as coarse.
bool keeps_fine_times(int) { return false; }
#endif

int populate_flag() { return 0; }

int open_directory_for_lookup(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::optional<std::string> name_through_descriptor(int, std::string_view) { return std::nullopt; }
bool has_descriptor_names() { return false; }

std::filesystem::path executable_path(const char* argv0) {
#ifdef __APPLE__
  char path[PATH_MAX];
  std::uint32_t size = sizeof path;
  if (::_NSGetExecutablePath(path, &size) == 0) return path;
#endif
  return executable_from_argv0(argv0);
}

int sync_durably(int fd) {
#ifdef __APPLE__
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  // Some file systems (network ones, FAT) refuse the request: fsync is then the best there is.
  // Any other error (EIO) is the sync's own, and must not be masked by an fsync that succeeds.
  if (errno != ENOTSUP && errno != EINVAL && errno != ENOTTY) return -1;
#endif
  return ::fsync(fd);
}

int sync_data_durably(int fd) { return sync_durably(fd); }

void random_bytes(void* out, std::size_t size) {
#ifdef __APPLE__
  ::arc4random_buf(out, size);
#else
  auto* at = static_cast<unsigned char*>(out);
  while (size > 0) {
    const std::size_t chunk = std::min<std::size_t>(size, 256);  // getentropy's most
    if (::getentropy(at, chunk) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot read random bytes");
    }
    at += chunk;
    size -= chunk;
  }
#endif
}

bool die_with_parent() { return false; }

int process_exit_descriptor(int) { return -1; }

// XNU does not mark a closed descriptor POLLNVAL, so each is asked on its own.
std::array<bool, 3> closed_standard_streams() { return {is_closed(0), is_closed(1), is_closed(2)}; }

}  // namespace kivo::platform
