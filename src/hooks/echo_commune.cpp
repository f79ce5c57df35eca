#include "hooks/echo_commune.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/throw_errno.h"
#include "common/unique_fd.h"
#include "sys/diagnostic.h"
#include "sys/file_io.h"
#include "sys/platform.h"
#include "sys/wait_budget.h"

namespace kivo {

using common::UniqueFd;
namespace fs = std::filesystem;

namespace {

// The current environment with KIVO_ECHO_COMMUNE replaced by "1".
std::vector<std::string> guarded_environment() {
  std::vector<std::string> env;
  for (std::string& entry : platform::environment_entries()) {
    if (entry.starts_with(kEchoCommuneVariable) && entry.size() > kEchoCommuneVariable.size() &&
        entry[kEchoCommuneVariable.size()] == '=') {
      continue;
    }
    env.push_back(std::move(entry));
  }
  env.push_back(std::string(kEchoCommuneVariable) + "=1");
  return env;
}

}  // namespace

void spawn_echo_commune_if_live(const fs::path& self_exe, const Perch& perch, Diagnostics& err,
                                std::chrono::milliseconds wait) {
  spawn_echo_commune_if_live([&] { return self_exe; }, perch, err, wait);
}

void spawn_echo_commune_if_live(const FindExecutable& find_self, const Perch& perch,
                                Diagnostics& err, std::chrono::milliseconds wait) {
  if (perch.mode != "live" || !is_plain_component(perch.kivo_id)) return;
  const std::string psyche_id = perch.kivo_id + "-psyche";
  std::error_code ec;
  if (!fs::exists(platform::path_of_name(perch.kivohold) / psyche_id / "ready", ec)) return;

  // The stop's one budget: the person's turn waits for this wait as for the locks before it.
  wait = budgeted_wait(wait);
  if (wait.count() <= 0) {
    diagnose(err, "no time left in this stop for the echo commune for " + psyche_id +
                      "; it runs at the next quiet stop");
    return;
  }

  const fs::path self_exe = find_self();
  const std::vector<std::string> args = {self_exe.string(), "echo-commune", psyche_id};
  using platform::ChildEnd;
  switch (platform::run_child(self_exe, args, guarded_environment(), wait)) {
    case ChildEnd::clean:
      return;
    case ChildEnd::not_started:
      diagnose(err, "cannot start the echo commune: " + common::errno_text(errno));
      return;
    case ChildEnd::overran:
      diagnose(err, "the echo commune for " + psyche_id + " did not finish within " +
                        std::to_string(wait.count()) + " ms; stopped it");
      return;
    case ChildEnd::unclean:
      diagnose(err, "the echo commune for " + psyche_id + " did not finish cleanly");
      return;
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
  const UniqueFd fd =
      open_regular(perch / kMoreDoneMarker, O_WRONLY | O_CREAT | platform::kNoFollow, 0644);
  if (!fd.valid()) {
    diagnose(err, "echo-commune: cannot create " + (perch / kMoreDoneMarker).string() + ": " +
                      (errno == EINVAL ? "not a regular file" : common::errno_text(errno)));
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
