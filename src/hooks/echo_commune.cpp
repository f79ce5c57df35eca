#include "hooks/echo_commune.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "sys/diagnostic.h"
#include "sys/file_io.h"
#include "sys/platform.h"

extern char** environ;

namespace kivo {

using common::UniqueFd;
namespace fs = std::filesystem;

namespace {

// The current environment with KIVO_ECHO_COMMUNE replaced by "1".
std::vector<std::string> guarded_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with(kEchoCommuneVariable) && entry.size() > kEchoCommuneVariable.size() &&
        entry[kEchoCommuneVariable.size()] == '=') {
      continue;
    }
    env.emplace_back(entry);
  }
  env.push_back(std::string(kEchoCommuneVariable) + "=1");
  return env;
}

// Points `fd` of a child at /dev/null; without one (an empty /dev) closes it, and the child's
// own start fills the gap. Only calls that are safe between fork and exec.
void to_dev_null(int fd, int flags) {
  const int null_fd = ::open("/dev/null", flags);
  if (null_fd < 0) {
    ::close(fd);
  } else if (null_fd != fd) {
    ::dup2(null_fd, fd);
    ::close(null_fd);
  }
}

// Starts `argv` with `envp`, its stdin and stdout on /dev/null (the host reads our stdout; the
// child gets none of it), set to be killed when this process ends, so that a host that kills
// the hook does not leave the child behind. -1 when fork fails.
pid_t start_child(const char* path, char* const* argv, char* const* envp) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  platform::die_with_parent();
  if (::getppid() != parent) ::_exit(127);  // the parent ended before the line above
  to_dev_null(STDIN_FILENO, O_RDONLY);
  to_dev_null(STDOUT_FILENO, O_WRONLY);
  ::execve(path, argv, envp);
  ::_exit(127);
}

// Waits at most `wait` for the child `pid` to end: its status, or nullopt while it runs on.
std::optional<int> wait_at_most(pid_t pid, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const common::UniqueFd pidfd(platform::process_exit_descriptor(pid));
  auto nap = std::chrono::milliseconds(1);  // without such a descriptor: polled
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return 0;  // not ours to wait for any more
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd.valid()) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    } else {
      std::this_thread::sleep_for(std::min(nap, left));
      nap = std::min(nap * 2, std::chrono::milliseconds(50));
    }
  }
}

}  // namespace

void spawn_echo_commune_if_live(const fs::path& self_exe, const fs::path& kivohold,
                                const Perch& perch, Diagnostics& err,
                                std::chrono::milliseconds wait) {
  if (perch.mode != "live" || !is_plain_component(perch.kivo_id)) return;
  const std::string psyche_id = perch.kivo_id + "-psyche";
  std::error_code ec;
  if (!fs::exists(kivohold / psyche_id / "ready", ec)) return;

  std::vector<std::string> args = {self_exe.string(), "echo-commune", psyche_id};
  std::vector<std::string> env = guarded_environment();
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = start_child(self_exe.c_str(), argv.data(), envp.data());
  if (pid < 0) {
    diagnose(err, "cannot start the echo commune: " + std::string(std::strerror(errno)));
    return;
  }
  const std::optional<int> status = wait_at_most(pid, wait);
  if (!status) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    diagnose(err, "the echo commune for " + psyche_id + " did not finish within " +
                      std::to_string(wait.count()) + " ms; stopped it");
    return;
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    diagnose(err, "the echo commune for " + psyche_id + " did not finish cleanly");
  }
}

namespace {

int mark_psyche_done(const fs::path& kivohold, std::string_view psyche_id, Diagnostics& err) {
  if (!is_plain_component(psyche_id)) {
    diagnose(err, "echo-commune: " + shown(psyche_id) + " is not a perch name");
    return 1;
  }
  const fs::path perch = kivohold / psyche_id;
  std::error_code ec;
  if (!fs::exists(perch / "ready", ec)) {
    diagnose(err, "echo-commune: psyche perch " + perch.string() + " is not ready");
    return 1;
  }
  // Not blocking: a FIFO planted there is refused, not waited on.
  const UniqueFd fd = open_regular(perch / kMoreDoneMarker, O_WRONLY | O_CREAT | O_NOFOLLOW, 0644);
  if (!fd.valid()) {
    diagnose(err, "echo-commune: cannot create " + (perch / kMoreDoneMarker).string() + ": " +
                      (errno == EINVAL ? "not a regular file" : std::strerror(errno)));
    return 1;
  }
  give_to_directory_owner(fd.get(), perch);
  return 0;
}

}  // namespace

int run_echo_commune(const Environment& env, std::string_view psyche_id, Diagnostics& err) {
  try {
    const auto home = env.data_home(err);
    if (!home) return 1;
    return mark_psyche_done(*home / kPerchDir, psyche_id, err);
  } catch (const std::exception& e) {
    diagnose(err, std::string("echo-commune: ") + e.what());
    return 1;
  }
}

}  // namespace kivo
