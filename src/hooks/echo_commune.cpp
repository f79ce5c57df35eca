#include "hooks/echo_commune.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "sys/diagnostic.h"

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

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

void spawn_echo_commune_if_live(const fs::path& self_exe, const fs::path& kivohold,
                                const Perch& perch, Diagnostics& err) {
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

  // The host reads our stdout; the child gets none of it, and no stdin either.
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

  pid_t pid = 0;
  if (int rc =
          posix_spawn(&pid, self_exe.c_str(), actions.get(), nullptr, argv.data(), envp.data());
      rc != 0) {
    diagnose(err, "cannot start the echo commune: " + std::string(std::strerror(rc)));
    return;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      diagnose(err, "cannot wait for the echo commune: " + std::string(std::strerror(errno)));
      return;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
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
  UniqueFd fd(
      ::open((perch / kMoreDoneMarker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) {
    diagnose(err, "echo-commune: cannot create " + (perch / kMoreDoneMarker).string() + ": " +
                      std::strerror(errno));
    return 1;
  }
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
