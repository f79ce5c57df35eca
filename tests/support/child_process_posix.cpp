// Children for the tests on POSIX, started with posix_spawn. Divisions, in order:
//   the parts          a pipe, the posix_spawn objects, SIGPIPE held off while a child is fed
//   a child's streams  drain and feed: what the pipes take and give now
//   ExitStatus         how a child ended, and the name of the signal
//   Child              kill, and wait: stdin fed while stdout and stderr are drained together
//   Command            the environment and the spawn
//   the terminal       a pseudo-terminal for the runs that must look like a person at one
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/throw_errno.h"
#include "support/child_process.h"

extern char** environ;

namespace testsupport {
namespace {

using common::throw_errno;
using common::UniqueFd;

struct Pipe {
  UniqueFd read, write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Owns one of the posix_spawn helper objects, which have an init and a destroy function each.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { Init(&object_); }
  ~SpawnObject() { Destroy(&object_); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &object_; }

 private:
  T object_;
};

using SpawnFileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                     posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Blocks SIGPIPE in this thread while it writes to a child that may have gone, and swallows a
// SIGPIPE that the writes raised, so the write just fails with EPIPE and the test goes on.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    was_pending_ = pending();
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_ && pending()) {
      const timespec now{};
      while (sigtimedwait(&pipe_, nullptr, &now) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  static bool pending() {
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, SIGPIPE) == 1;
  }
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// Appends what is readable now; closes the descriptor at end of file.
void drain(UniqueFd& fd, std::string& sink) {
  char buffer[65536];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n > 0) {
    sink.append(buffer, static_cast<size_t>(n));
  } else if (n == 0) {
    fd.reset();
  } else if (errno != EINTR && errno != EAGAIN) {
    throw_errno(errno, "read from child");
  }
}

// Writes what the pipe takes now. A child that stopped reading is not an error: the rest of the
// payload is dropped.
void feed(UniqueFd& fd, const std::string& payload, size_t& written) {
  const ssize_t n = ::write(fd.get(), payload.data() + written, payload.size() - written);
  if (n >= 0) {
    written += static_cast<size_t>(n);
    if (written == payload.size()) fd.reset();
  } else if (errno != EINTR && errno != EAGAIN) {
    fd.reset();
  }
}

// The name of a signal a child can die of: glibc's sigabbrev_np has no match in musl or macOS.
const char* signal_name(int signal) {
  static constexpr std::pair<int, const char*> kNames[] = {
      {SIGHUP, "HUP"},   {SIGINT, "INT"},   {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},   {SIGTRAP, "TRAP"},
      {SIGABRT, "ABRT"}, {SIGBUS, "BUS"},   {SIGFPE, "FPE"},   {SIGKILL, "KILL"}, {SIGUSR1, "USR1"},
      {SIGSEGV, "SEGV"}, {SIGUSR2, "USR2"}, {SIGPIPE, "PIPE"}, {SIGALRM, "ALRM"}, {SIGTERM, "TERM"},
      {SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"}, {SIGSYS, "SYS"}};
  for (const auto& [number, name] : kNames) {
    if (number == signal) return name;
  }
  return nullptr;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) {
    const char* abbrev = signal_name(*signal);
    return "signal: " + std::to_string(*signal) + " (" +
           (abbrev ? std::string("SIG") + abbrev : std::string("unknown")) + ")";
  }
  return "no exit status";
}

Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) == -1 && errno == EINTR) {
  }
}

void Child::kill(int sig) const {
  if (::kill(pid_, sig) != 0) throw_errno(errno, "kill " + std::to_string(pid_));
}

RunResult Child::wait() {
  RunResult result;
  size_t written = 0;
  if (in_.valid() && payload_.empty()) in_.reset();
  if (in_.valid() && ::fcntl(in_.get(), F_SETFL, O_NONBLOCK) != 0) throw_errno(errno, "fcntl");
  {
    const SigpipeBlock block;
    while (in_.valid() || out_.valid() || err_.valid()) {
      pollfd fds[3];
      nfds_t count = 0;
      const auto watch = [&](const UniqueFd& fd, short events) {
        if (fd.valid()) fds[count++] = {fd.get(), events, 0};
      };
      watch(in_, POLLOUT);
      watch(out_, POLLIN);
      watch(err_, POLLIN);
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        throw_errno(errno, "poll");
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == in_.get()) {
          feed(in_, payload_, written);
        } else if (fds[i].fd == out_.get()) {
          drain(out_, result.out);
        } else if (fds[i].fd == err_.get()) {
          drain(err_, result.err);
        }
      }
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) == -1) {
    if (errno != EINTR) throw_errno(errno, "waitpid " + std::to_string(pid_));
  }
  pid_ = -1;
  if (WIFEXITED(status)) result.status.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.status.signal = WTERMSIG(status);
  return result;
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

void set_environment_variable(const char* name, const std::optional<std::string>& value) {
  if (value ? ::setenv(name, value->c_str(), 1) != 0 : ::unsetenv(name) != 0) {
    throw_errno(errno, std::string(value ? "set" : "remove") + " environment variable " + name);
  }
}

Child Command::start() const {
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();

  SpawnFileActions actions;
  if (stdin_file_) {
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, stdin_file_->c_str(), O_RDONLY,
                                     0);
  } else {
    posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), STDIN_FILENO);
  }
  posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);
  if (cwd_) posix_spawn_file_actions_addchdir_np(actions.get(), cwd_->c_str());

  // The child starts with no blocked signals and the default SIGPIPE, whatever this thread has.
  SpawnAttr attr;
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &pipe);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text{program_.string()};
  argv_text.insert(argv_text.end(), args_.begin(), args_.end());
  const std::vector<std::string> env_text = child_environment();
  const auto pointers = [](const std::vector<std::string>& text) {
    std::vector<char*> p;
    p.reserve(text.size() + 1);
    for (const std::string& s : text) p.push_back(const_cast<char*>(s.c_str()));
    p.push_back(nullptr);
    return p;
  };
  std::vector<char*> argv = pointers(argv_text);
  std::vector<char*> envp = pointers(env_text);

  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, program_.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) throw_errno(rc, "spawn " + program_.string());
  if (!payload_) in.write.reset();
  return Child(pid, std::move(in.write), std::move(out.read), std::move(err.read),
               payload_.value_or(""));
}

std::filesystem::path locate_executable(const std::filesystem::path& built_path,
                                        const char* override_var) {
  std::filesystem::path path = built_path;
  if (const char* chosen = std::getenv(override_var); chosen != nullptr && *chosen != '\0') {
    path = chosen;
  }
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    throw std::runtime_error(path.string() + ": " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    throw std::runtime_error(path.string() + " is not an executable file");
  }
  return path;
}

PseudoTerminal open_pseudo_terminal() {
  PseudoTerminal pty;
  pty.master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.master.valid() || ::grantpt(pty.master.get()) != 0 ||
      ::unlockpt(pty.master.get()) != 0) {
    throw_errno(errno, "cannot open a pseudo-terminal");
  }
  pty.terminal = UniqueFd(::open(::ptsname(pty.master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.terminal.valid()) {
    throw_errno(errno, "cannot open the pseudo-terminal");
  }
  return pty;
}

}  // namespace testsupport
