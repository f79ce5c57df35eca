#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace testsupport {

// How a child ended: an exit code or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code == 0; }
  int code_or(int fallback) const { return code.value_or(fallback); }
  std::string describe() const;  // "exit status: 1" or "signal: 9 (SIGKILL)"
};

// What a finished child left: its status and both outputs as raw bytes.
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};

// A started child with pipes on its three standard streams. An unwaited child is killed and
// reaped when its owner ends, so no test leaves a stray process behind.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Sends `sig`. Windows, which has no signals, ends the child with exit code 128 + `sig`, and its
  // status then names `sig` as the signal that ended it. A child that has already exited and is
  // not yet waited for takes no signal and keeps its own status, as a zombie does.
  void kill(int sig) const;
  // Feeds the payload while draining both outputs, then waits for the exit without a time limit.
  // Throws std::system_error when the pipes cannot be served or the child cannot be waited for.
  RunResult wait();

 private:
  friend class Command;
  Child(pid_t pid, common::UniqueFd in, common::UniqueFd out, common::UniqueFd err,
        std::string payload);

  pid_t pid_;
#ifdef _WIN32
  void* process_ = nullptr;      // the child's process handle, owned
  mutable int killed_with_ = 0;  // the signal that kill() ended the child for
#endif
  common::UniqueFd in_, out_, err_;
  std::string payload_;
};

// A prepared child process. Preparing runs nothing; start() or run() does.
class Command {
 public:
  explicit Command(std::filesystem::path program);
  Command& arg(std::string a);
  // Changes apply in call order to the environment the suite has at start(), so a later change
  // of a name replaces every earlier one.
  Command& env(std::string name, std::string value);
  Command& env_remove(std::string name);
  // Without a payload the child's standard input is closed at once, with no data.
  Command& stdin_bytes(std::string payload);
  // The child's standard input is the file at `path`, opened at start(): the child reads it from
  // its first moment, with no wait() to feed it. Takes the place of a payload.
  Command& stdin_file(std::filesystem::path path);
  Command& cwd(std::filesystem::path dir);

  Child start() const;  // throws std::system_error on pipe or spawn failure
  RunResult run() const { return start().wait(); }

 private:
  std::vector<std::string> child_environment() const;

  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes_;
  std::optional<std::string> payload_;
  std::optional<std::filesystem::path> stdin_file_;
  std::optional<std::filesystem::path> cwd_;
};

// The environment of this process as NAME=value entries, in UTF-8, and a change of one of its
// variables (removed without a value). Throws std::system_error.
std::vector<std::string> environment_entries();
void set_environment_variable(const char* name, const std::optional<std::string>& value);

// A pseudo-terminal, for a standard input that is a terminal, as when kivo is run by hand. The
// controlling side stays open as long as the terminal does. Throws std::system_error, on Windows
// always (ENOTSUP): it has consoles, which no pipe can stand for.
struct PseudoTerminal {
  common::UniqueFd master;
  common::UniqueFd terminal;
};
PseudoTerminal open_pseudo_terminal();

// Path of an executable to test: the value of environment variable `override_var` when it is set
// and non-empty, else `built_path`. Throws std::runtime_error whose what() is the reason when the
// path is not an executable regular file.
std::filesystem::path locate_executable(const std::filesystem::path& built_path,
                                        const char* override_var);

}  // namespace testsupport
