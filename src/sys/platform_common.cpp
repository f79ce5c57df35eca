#include "sys/platform_common.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>

namespace kivo::platform {
namespace {

std::atomic<bool> forwarding{false};
pthread_t waiter{};  // written before forwarding turns on, read only while it is on

void interrupt_only(int) {}

// A signal of the process's timer goes to whichever thread does not block it; the one waiting
// in a blocking call must see it.
void interrupt_waiter(int) {
  if (forwarding.load() && !pthread_equal(pthread_self(), waiter)) ::pthread_kill(waiter, SIGALRM);
}

}  // namespace

void install_interrupt_handler(bool forward) {
  static std::once_flag installed;
  std::call_once(installed, [forward] {
    struct sigaction action {};
    action.sa_handler = forward ? interrupt_waiter : interrupt_only;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
  });
}

void forward_to_current_thread(bool on) {
  if (on) waiter = pthread_self();
  forwarding.store(on);
}

timespec to_timespec(std::chrono::nanoseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  return {static_cast<time_t>(s.count()), static_cast<long>((d - s).count())};
}

std::filesystem::path executable_from_argv0(const char* argv0) {
  namespace fs = std::filesystem;
  if (argv0 == nullptr || *argv0 == '\0') return {};
  const std::string name = argv0;
  std::error_code ec;
  if (name.find('/') != std::string::npos) {
    fs::path absolute = fs::absolute(name, ec);
    return ec ? fs::path() : absolute;
  }
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      fs::path absolute = fs::absolute(candidate, ec);
      if (!ec) return absolute;
    }
  }
  return {};
}

}  // namespace kivo::platform
