#include "hooks/hook_idle.h"

#include "hooks/announce_once.h"
#include "hooks/echo_commune.h"
#include "hooks/hook_payload.h"
#include "perch/perch.h"
#include "perch_index/perch_lookup.h"
#include "sys/diagnostic.h"
#include "sys/platform.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

void hook_idle(const Environment& env, const HookPayload& payload, Diagnostics& err,
               const FindExecutable& find_self) {
  if (payload.stop_hook_active) return;
  if (env.in_echo_commune()) return;  // the echo commune's own stop: stand down

  // The data home and kivohold by their names: a quiet stop only opens what is in them, and a
  // path would parse each into its components first.
  const auto home = env.data_home_name(err);
  if (!home) return;
  const auto perch = find_perch_named(platform::name_in(*home, kPerchDir), payload.session_id, err);
  if (!perch) {
    // Nowhere to deliver: leave the sentinel for a stop that has a perch. A missing home is the
    // quiet first run, anything but a directory a mistake worth a line; a perch found answers
    // that without a stat.
    const fs::path home_path = platform::path_of_name(*home);
    std::error_code ec;
    if (const auto type = fs::status(home_path, ec).type();
        type != fs::file_type::not_found && type != fs::file_type::directory && !ec) {
      diagnose(err, "ZOR_HOME " + home_path.string() + " is not a directory; nothing to do");
    }
    return;
  }

  // The echo commune runs only after a quiet stop: an announcement (or one that failed and is
  // due again) ends the hook, so the user's next turn starts with the news, not the commune.
  // The change goes into the perch's spool, under the key that names this transition.
  if (announce_once(*home, env, err, "the next stop", {}, &*perch) != AnnounceOutcome::quiet) {
    return;
  }
  spawn_echo_commune_if_live(find_self, *perch, err);
}

}  // namespace

int run_hook_idle(const Environment& env, std::istream& in, Diagnostics& err,
                  const fs::path& self_exe) {
  return run_hook_idle(env, in, err, [&] { return self_exe; });
}

int run_hook_idle(const Environment& env, std::istream& in, Diagnostics& err,
                  const FindExecutable& find_self) {
  return run_hook_guarded("hook-idle", err,
                          [&] { hook_idle(env, read_hook_payload(in, err), err, find_self); });
}

int run_hook_idle(const Environment& env, int stdin_fd, Diagnostics& err,
                  const fs::path& self_exe) {
  return run_hook_idle(env, stdin_fd, err, [&] { return self_exe; });
}

int run_hook_idle(const Environment& env, int stdin_fd, Diagnostics& err,
                  const FindExecutable& find_self) {
  return run_hook_guarded("hook-idle", err, [&] {
    hook_idle(env, read_hook_payload(stdin_fd, err, {}, "hook-idle"), err, find_self);
  });
}

}  // namespace kivo
