// Children for the tests on Windows, started with CreateProcessW on three anonymous pipes. The
// child's ends are made inheritable only for the moment of its start, under one lock, so that a
// child started by another thread at the same time inherits none of them and every pipe ends
// when its own child does.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/throw_errno.h"
#include "common/windows_text.h"
#include "support/child_process.h"

namespace testsupport {
namespace {

using common::narrow;
using common::throw_errno;
using common::UniqueFd;
using common::widen;

[[noreturn]] void throw_last_error(const std::string& what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

struct Pipe {
  HANDLE read = nullptr, write = nullptr;
};

Pipe make_pipe() {
  Pipe pipe;
  if (!::CreatePipe(&pipe.read, &pipe.write, nullptr, 1 << 16)) throw_last_error("CreatePipe");
  return pipe;
}

int descriptor(HANDLE handle, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    throw_errno(EMFILE, "_open_osfhandle");
  }
  return fd;
}

HANDLE handle_of(const UniqueFd& fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd.get()));
}

// Reads `fd` to its end into `sink`.
void drain(UniqueFd& fd, std::string& sink) {
  char buffer[65536];
  DWORD n = 0;
  while (::ReadFile(handle_of(fd), buffer, sizeof buffer, &n, nullptr) && n > 0) {
    sink.append(buffer, n);
  }
  fd.reset();
}

// Writes `payload` to `fd` and closes it. A child that stopped reading is not an error: the rest
// of the payload is dropped.
void feed(UniqueFd& fd, const std::string& payload) {
  std::size_t written = 0;
  while (written < payload.size()) {
    DWORD n = 0;
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(payload.size() - written, 1 << 16));
    if (!::WriteFile(handle_of(fd), payload.data() + written, chunk, &n, nullptr)) break;
    written += n;
  }
  fd.reset();
}

std::mutex& start_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) return "signal: " + std::to_string(*signal) + " (TerminateProcess)";
  return "no exit status";
}

Child::~Child() {
  if (process_ == nullptr) return;
  ::TerminateProcess(process_, 137);
  ::WaitForSingleObject(process_, INFINITE);
  ::CloseHandle(process_);
}

void Child::kill(int sig) const {
  if (::TerminateProcess(process_, static_cast<UINT>(128 + sig))) {
    killed_with_ = sig;
    return;
  }
  // Windows refuses to end a process that has exited; POSIX signals a zombie without a word.
  const DWORD error = ::GetLastError();
  if (::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return;
  throw std::system_error(static_cast<int>(error), std::system_category(),
                          "TerminateProcess " + std::to_string(pid_));
}

RunResult Child::wait() {
  RunResult result;
  // Both outputs drained and the input fed at once, a thread each, so that no pipe fills up.
  std::thread feeder;
  if (in_.valid() && payload_.empty()) in_.reset();
  if (in_.valid()) feeder = std::thread([this] { feed(in_, payload_); });
  std::thread errors([this, &result] { drain(err_, result.err); });
  if (out_.valid()) drain(out_, result.out);
  errors.join();
  if (feeder.joinable()) feeder.join();
  if (::WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) {
    throw_last_error("wait for " + std::to_string(pid_));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_, &code))
    throw_last_error("exit code of " + std::to_string(pid_));
  ::CloseHandle(std::exchange(process_, nullptr));
  pid_ = -1;
  if (killed_with_ != 0 && code == static_cast<DWORD>(128 + killed_with_)) {
    result.status.signal = killed_with_;
  } else {
    result.status.code = static_cast<int>(code);
  }
  return result;
}

std::vector<std::string> environment_entries() { return common::environment_entries(); }

void set_environment_variable(const char* name, const std::optional<std::string>& value) {
  // The C runtime keeps a copy of the environment: _wputenv_s changes it and the system's.
  const std::wstring wide_name = widen(name);
  const std::wstring wide_value = value ? widen(*value) : std::wstring();
  if (::_wputenv_s(wide_name.c_str(), wide_value.c_str()) != 0) {
    throw_errno(errno, std::string(value ? "set" : "remove") + " environment variable " + name);
  }
}

Child Command::start() const {
  std::wstring line;
  common::append_quoted(line, program_.native());
  for (const auto& a : args_) common::append_quoted(line, widen(a));
  std::wstring block = common::environment_block(child_environment());

  const std::lock_guard<std::mutex> starting(start_lock());
  Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
  if (stdin_file_) {
    // The file instead of the pipe's end: the pipe stays, unread, and ends with the parent's end.
    ::CloseHandle(in.read);
    in.read = ::CreateFileW(stdin_file_->c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in.read == INVALID_HANDLE_VALUE) {
      ::CloseHandle(in.write);
      ::CloseHandle(out.read);
      ::CloseHandle(out.write);
      ::CloseHandle(err.read);
      ::CloseHandle(err.write);
      throw_last_error("open " + stdin_file_->string());
    }
  }
  UniqueFd parent_in(descriptor(in.write, 0)), parent_out(descriptor(out.read, _O_RDONLY)),
      parent_err(descriptor(err.read, _O_RDONLY));
  for (HANDLE h : {in.read, out.write, err.write}) {
    ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  STARTUPINFOW startup = common::startup_on(in.read, out.write, err.write);
  PROCESS_INFORMATION started{};
  const std::wstring cwd = cwd_ ? cwd_->native() : std::wstring();
  // No console at all, not a hidden one: for a hidden console wine starts a headless conhost
  // for each child, and with a file for stdin the child hung in that start and never ran.
  BOOL ok = FALSE;
  DWORD error = 0;
  // ERROR_INTERNAL_ERROR is wine's word for a child that died in its loader before its own code
  // ran (seen once in about 1,280 starts of a full test run), so starting it again cannot run
  // the program twice. Any other failure is the test's to see.
  constexpr int kStartAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    ok = ::CreateProcessW(program_.c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS, block.data(),
                          cwd_ ? cwd.c_str() : nullptr, &startup, &started);
    error = ::GetLastError();
    if (ok || error != ERROR_INTERNAL_ERROR || attempt == kStartAttempts) break;
    std::fprintf(stderr, "test support: %s died before it started (attempt %d); starting again\n",
                 program_.string().c_str(), attempt);
    ::Sleep(static_cast<DWORD>(50 * attempt));
  }
  for (HANDLE h : {in.read, out.write, err.write}) ::CloseHandle(h);
  if (!ok) {
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            "spawn " + program_.string());
  }
  ::CloseHandle(started.hThread);
  if (!payload_) parent_in.reset();
  Child child(static_cast<pid_t>(started.dwProcessId), std::move(parent_in), std::move(parent_out),
              std::move(parent_err), payload_.value_or(""));
  child.process_ = started.hProcess;
  return child;
}

std::filesystem::path locate_executable(const std::filesystem::path& built_path,
                                        const char* override_var) {
  std::filesystem::path path = built_path;
  if (const auto chosen = std::getenv(override_var); chosen != nullptr && *chosen != '\0') {
    path = chosen;
  }
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) throw std::runtime_error(path.string() + ": " + ec.message());
  // Windows runs any regular file it can read; it has no execute bit to check.
  if (!std::filesystem::is_regular_file(status)) {
    throw std::runtime_error(path.string() + " is not an executable file");
  }
  return path;
}

PseudoTerminal open_pseudo_terminal() {
  throw_errno(ENOTSUP, "cannot open a pseudo-terminal: Windows has none");
}

}  // namespace testsupport
