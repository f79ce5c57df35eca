#include "raw_child.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <map>
#include <mutex>

#include "common/windows_text.h"
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <system_error>

namespace testsupport::robustness {
namespace {

std::vector<std::string> hook_environment(const KivoHome& box) {
  const std::string home = box.path().string();
  std::vector<std::string> env = {"ZOR_HOME=" + home, "HOME=" + home, "CLAUDE_PLUGIN_ROOT=" + home,
                                  "ZOR_OVERRIDE_PKG_VERSION=" + std::string(kNewVersion),
                                  "PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

#ifdef _WIN32
// The process handles of the children started here, by id, until wait_for takes them.
std::mutex& started_lock() {
  static std::mutex lock;
  return lock;
}
std::map<pid_t, HANDLE>& started() {
  static std::map<pid_t, HANDLE> handles;
  return handles;
}
#endif

}  // namespace

#ifdef _WIN32
pid_t start_kivo(const KivoHome& box, const std::vector<std::string>& args, int in, int out,
                 int err) {
  std::wstring line;
  common::append_quoted(line, kivo_under_test().native());
  for (const auto& a : args) common::append_quoted(line, common::widen(a));
  std::wstring block = common::environment_block(hook_environment(box));
  HANDLE streams[3];
  int at = 0;
  for (const int fd : {in, out, err}) {
    streams[at] = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    // Only the child's own three handles are passed on, whatever else is inheritable now.
    ::SetHandleInformation(streams[at++], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> list_bytes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_bytes.data());
  STARTUPINFOEXW startup{};
  startup.StartupInfo = common::startup_on(streams[0], streams[1], streams[2]);
  startup.StartupInfo.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  const bool ok = ::InitializeProcThreadAttributeList(list, 1, 0, &size) &&
                  ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, streams,
                                              sizeof streams, nullptr, nullptr) &&
                  (startup.lpAttributeList = list,
                   ::CreateProcessW(
                       kivo_under_test().c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                       block.data(), nullptr, &startup.StartupInfo, &child));
  const DWORD error = ::GetLastError();
  if (size != 0) ::DeleteProcThreadAttributeList(list);
  if (!ok) throw std::system_error(static_cast<int>(error), std::system_category(), "spawn kivo");
  ::CloseHandle(child.hThread);
  const auto pid = static_cast<pid_t>(child.dwProcessId);
  const std::lock_guard<std::mutex> guard(started_lock());
  started()[pid] = child.hProcess;
  return pid;
}

int wait_for(pid_t pid) {
  HANDLE process = nullptr;
  {
    const std::lock_guard<std::mutex> guard(started_lock());
    process = started().at(pid);
    started().erase(pid);
  }
  DWORD code = 0;
  const bool ok = ::WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 &&
                  ::GetExitCodeProcess(process, &code);
  const DWORD error = ::GetLastError();
  ::CloseHandle(process);
  if (!ok) throw std::system_error(static_cast<int>(error), std::system_category(), "wait");
  return static_cast<int>(code);
}
#else
pid_t start_kivo(const KivoHome& box, const std::vector<std::string>& args, int in, int out,
                 int err) {
  std::vector<std::string> env = hook_environment(box);
  std::vector<std::string> argv_text = {kivo_under_test().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  return status;
}
#endif

}  // namespace testsupport::robustness
