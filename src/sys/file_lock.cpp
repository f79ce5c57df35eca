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

namespace kivo {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

timespec to_timespec(std::chrono::nanoseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  return {static_cast<time_t>(s.count()), static_cast<long>((d - s).count())};
}

void interrupt_only(int) {}

// A timer that sends SIGALRM to the calling thread at `first` and every `then` after it, until
// its end. flock has no timeout of its own; the signal, caught without SA_RESTART, makes a
// blocked flock return EINTR. The repeats cover a signal that lands just before the call blocks.
// The handler does nothing and stays installed: a stray signal costs an EINTR, which every
// loop of kivo's retries.
class Alarm {
 public:
  Alarm(std::chrono::nanoseconds first, std::chrono::nanoseconds then) {
    static std::once_flag installed;
    std::call_once(installed, [] {
      struct sigaction action {};
      action.sa_handler = interrupt_only;
      sigemptyset(&action.sa_mask);
      ::sigaction(SIGALRM, &action, nullptr);
    });
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGALRM;
#ifdef sigev_notify_thread_id
    event.sigev_notify_thread_id = ::gettid();  // musl's name for it
#else
    event._sigev_un._tid = ::gettid();  // glibc 2.36 names only its internal field
#endif
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
      throw_errno(errno, "cannot create a timer");
    }
    const itimerspec when{to_timespec(then), to_timespec(first)};
    if (::timer_settime(timer_, 0, &when, nullptr) != 0) {
      const int error = errno;
      ::timer_delete(timer_);
      throw_errno(error, "cannot set a timer");
    }
  }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm() { ::timer_delete(timer_); }

 private:
  timer_t timer_{};
};

}  // namespace

FileLock FileLock::exclusive(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) throw_errno(errno, "cannot open lock " + path.string());
  // The common case: nobody holds it, and no timer is needed.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
  if (errno != EWOULDBLOCK && errno != EINTR) throw_errno(errno, "cannot lock " + path.string());

  // Queue in the kernel rather than poll, so the lock passes to a waiter the moment it is free.
  const auto deadline = Clock::now() + wait;
  std::optional<Alarm> alarm;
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
