// The calls of platform.h that Linux and the other POSIX systems make alike: the files and
// directories, memory and processes that a system without POSIX needs a layer of its own for.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/unique_fd.h"
#include "sys/platform.h"

// Wraps the POSIX calls for files, directories, locks, memory, the environment and child
// processes, mostly passing on their results with errno left for the caller. Two parts hold more
// logic. A timed lock pairs a blocking flock with an Alarm that interrupts it at the deadline. A
// child runs in three steps: its argument arrays are built, it is forked and executed with input
// and output on /dev/null, and it is then waited for and killed if it overruns. The environment is
// read in place without a lock, so no other thread may change it meanwhile.
extern char** environ;

namespace kivo::platform {

std::string utf8_name(const std::filesystem::path& path) { return path.string(); }
std::filesystem::path path_of_name(std::string_view name) { return std::string(name); }
// "a" and "b" give "a/b", "/" and "b" give "/b". An empty `dir` adds no slash, which would turn a
// relative name into an absolute one.
std::string name_in(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  return out.append(name);
}
std::optional<std::filesystem::path> extended_path(const std::filesystem::path&) {
  return std::nullopt;
}

// O_NONBLOCK keeps the open of a FIFO for reading from hanging until a writer comes, and O_NOCTTY
// keeps a terminal from becoming the controlling one.
int open_file(int dir_fd, const char* name, int flags, unsigned mode) {
  return ::openat(dir_fd, name, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                  static_cast<mode_t>(mode));
}

int open_file(const std::filesystem::path& path, int flags, unsigned mode) {
  return open_file(kCurrentDirectory, path.c_str(), flags, mode);
}

int open_directory(const std::filesystem::path& path) { return open_directory_named(path.c_str()); }

int open_directory_named(const char* name) {
  return ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The descriptor's own offset is neither used nor moved, so threads can read through one
// descriptor. Fewer bytes than `size` may come back, and 0 at the end of the file.
std::ptrdiff_t read_at(int fd, char* out, std::size_t size, std::uint64_t offset) {
  return ::pread(fd, out, size, static_cast<off_t>(offset));
}

int status_of(int fd, FileStat& st) { return ::fstat(fd, &st); }

int status_at(int dir_fd, const char* name, FileStat& st, bool follow) {
  return ::fstatat(dir_fd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

int status_of(const std::filesystem::path& path, FileStat& st) { return ::stat(path.c_str(), &st); }

// Symlinks are followed, so a dangling one counts as absent, as does a name whose lookup fails for
// another reason.
bool exists_at(int dir_fd, const char* name) { return ::faccessat(dir_fd, name, F_OK, 0) == 0; }

int remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()); }

int remove_file_at(int dir_fd, const char* name) { return ::unlinkat(dir_fd, name, 0); }

int make_directory(const std::filesystem::path& path, unsigned mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode));
}

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str());
}

UserId current_user() { return ::geteuid(); }

bool running_as_root() { return ::geteuid() == 0; }

bool owned_by_current_user(const FileStat& st) { return st.st_uid == ::geteuid(); }

int give_to_owner_of(int fd, const FileStat& like) {
  return ::fchown(fd, like.st_uid, like.st_gid);
}

int set_permissions(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }

namespace {
EntryType type_of(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return EntryType::directory;
    case DT_REG:
      return EntryType::regular;
    case DT_LNK:
      return EntryType::symlink;
    // Some file systems do not report a type. This stays apart from `other` so that a caller can
    // tell "not said" from "neither file, directory nor link".
    case DT_UNKNOWN:
      return EntryType::unknown;
    default:
      return EntryType::other;
  }
}
}  // namespace

std::optional<DirEntry> next_entry(DIR* dir) {
  while (true) {
    // readdir returns null both at the end and on an error. With errno cleared first, a caller
    // that gets nullopt finds 0 at the end and the error's number otherwise.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) return std::nullopt;
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    return DirEntry{name, type_of(entry->d_type), static_cast<std::uint64_t>(entry->d_ino)};
  }
}

DIR* open_directory_stream(const std::filesystem::path& path) { return ::opendir(path.c_str()); }

// Opening "." anew gives the stream a descriptor and read position of its own: closedir closes
// that one, and `dir_fd` stays the caller's. It also works from an O_PATH descriptor, which cannot
// be read itself.
DIR* open_directory_stream(int dir_fd) {
  const int own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return nullptr;
  DIR* stream = ::fdopendir(own);
  if (stream == nullptr) {
    const int error = errno;
    ::close(own);
    errno = error;
  }
  return stream;
}

int stream_descriptor(DIR* dir) { return ::dirfd(dir); }

// The memory starts zeroed. populate_flag() asks Linux to fault the pages in now rather than at
// first touch; the POSIX layer gives 0. Failure, including a `size` of 0, is null and not
// MAP_FAILED.
void* map_memory(std::size_t size) {
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | populate_flag(), -1, 0);
  return map == MAP_FAILED ? nullptr : map;
}

void unmap_memory(void* memory, std::size_t size) { ::munmap(memory, size); }

int try_lock_exclusive(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }

// With a positive `wait`, flock blocks until the lock is free or a signal gives EINTR; the clock,
// not the signal, decides whether time is up. For 200 ms, a stray signal at 50 ms only repeats the
// flock, while the alarm at 200 ms leads to ETIMEDOUT. The 10 ms repeats catch a signal that fell
// between the clock check and the next flock. A zero or negative `wait` tries once without
// blocking, and a held lock gives ETIMEDOUT at once.
int lock_exclusive(int fd, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  std::optional<Alarm> alarm;
  if (wait > std::chrono::milliseconds::zero()) alarm.emplace(wait, std::chrono::milliseconds(10));
  while (::flock(fd, wait > std::chrono::milliseconds::zero() ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR && errno != EWOULDBLOCK) return -1;
    if (Clock::now() >= deadline) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
  return 0;
}

int wait_for_input(int fd, std::chrono::milliseconds timeout, bool& writer_gone) {
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // A hang-up can be reported while bytes still sit in the pipe, so `writer_gone` does not mean
  // that there is nothing left to read.
  writer_gone = ready > 0 && (p.revents & POLLHUP) != 0;
  return ready;
}

bool is_terminal(int fd) { return ::isatty(fd) != 0; }

bool is_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

int open_null_device(int flags) { return ::open("/dev/null", flags); }

// With the write end closed at once, a read of the returned end reports end of file instead of
// blocking.
int open_ended_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  ::close(fds[1]);
  return fds[0];
}

int duplicate_to(int fd, int target) { return ::dup2(fd, target); }

// Writes then fail with EPIPE or EFBIG instead of ending the process. Ignored signals stay ignored
// across execve, so children started later inherit this.
void ignore_write_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

bool process_alive(long long pid) {
  // kill takes 0 and negative numbers as process groups or as every process it may signal, not as
  // one process.
  if (pid <= 0) return false;
  // EPERM says it exists, under another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// `values` must be as long as `names` and arrive empty, since a filled slot counts as found. The
// names must differ, because an entry goes to one name only.
void environment_variables(std::span<const char* const> names,
                           std::span<std::optional<std::string>> values) {
  // Only an entry that starts with the first letter of some name is compared with the names.
  bool starts[256] = {};
  for (const char* name : names) starts[static_cast<unsigned char>(name[0])] = true;
  std::size_t left = names.size();
  for (char** e = environ; *e != nullptr && left > 0; ++e) {
    const char* entry = *e;
    if (!starts[static_cast<unsigned char>(entry[0])]) continue;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (values[i]) continue;  // the first entry of a name is the one getenv gives
      const char* name = names[i];
      const char* at = entry;
      while (*name != '\0' && *name == *at) ++name, ++at;
      // The name must end exactly where the entry has its first `=`: "KIVO_TEST_A" does not match
      // "KIVO_TEST_AB=a=b", while "KIVO_TEST_AB" does and gets "a=b".
      if (*name == '\0' && *at == '=') {
        values[i].emplace(at + 1);
        --left;
        break;
      }
    }
  }
}

const char* home_variable() { return "HOME"; }

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

namespace {

// Points `fd` of a child at /dev/null; without one (an empty /dev) closes it, and the child's
// own start fills the gap. Only calls that are safe between fork and exec.
void to_dev_null(int fd, int flags) {
  const int null_fd = ::open("/dev/null", flags);
  // If `fd` was closed, open may return that very number. It is then already in place, and closing
  // it would undo the work.
  if (null_fd < 0) {
    ::close(fd);
  } else if (null_fd != fd) {
    ::dup2(null_fd, fd);
    ::close(null_fd);
  }
}

// Starts `argv` with `envp` as run_child says. -1 when fork fails.
pid_t start_child(const char* path, char* const* argv, char* const* envp) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The request comes before the getppid check: in the other order, a parent that ended between
  // the two would go unnoticed and the child would run on.
  die_with_parent();
  if (::getppid() != parent) ::_exit(127);  // the parent ended before the line above
  to_dev_null(STDIN_FILENO, O_RDONLY);
  to_dev_null(STDOUT_FILENO, O_WRONLY);
  ::execve(path, argv, envp);
  ::_exit(127);
}

// Waits at most `wait` for the child `pid` to end: its status, or nullopt while it runs on.
std::optional<int> wait_at_most(pid_t pid, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const common::UniqueFd pidfd(process_exit_descriptor(pid));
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
      // `left` is cut to whole milliseconds: 4.6 ms reads as 4, and poll gets 5 so that it does
      // not wake short of the deadline. A readable descriptor does not reap the child; the waitpid
      // at the top of the loop does.
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    } else {
      // Naps run 1, 2, 4, 8, 16, 32 and then 50 ms, each cut to the time left.
      std::this_thread::sleep_for(std::min(nap, left));
      nap = std::min(nap * 2, std::chrono::milliseconds(50));
    }
  }
}

}  // namespace

ChildEnd run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, std::chrono::milliseconds wait) {
  // Built before the fork: the child may only make calls that are safe between fork and exec.
  std::vector<std::string> arg_copy = args, env_copy = env;
  // These pointers lead into the strings of the two copies, which must stay alive and unchanged
  // until the fork. execve needs the closing null in both arrays.
  std::vector<char*> argv, envp;
  for (auto& a : arg_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = start_child(program.c_str(), argv.data(), envp.data());
  if (pid < 0) return ChildEnd::not_started;
  const std::optional<int> status = wait_at_most(pid, wait);
  // The child has not been reaped yet, so its pid cannot have passed to another process. The
  // blocking waitpid after the kill keeps it from staying a zombie.
  if (!status) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return ChildEnd::overran;
  }
  // Death by a signal is unclean, and so is a failed execve, which shows up here as exit code 127
  // and not as `not_started`.
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? ChildEnd::clean : ChildEnd::unclean;
}

}  // namespace kivo::platform
