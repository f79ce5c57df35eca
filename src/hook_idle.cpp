#include "hook_idle.h"

#include "announcement.h"
#include "diagnostic.h"
#include "echo_commune.h"
#include "file_io.h"
#include "file_lock.h"
#include "payload.h"
#include "perch.h"
#include "sentinel.h"
#include "spool.h"
#include "version_changelog.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

enum class VersionCheck {
  quiet,      // nothing to announce; the sentinel is (now) current
  announced,  // a version-change message was enqueued
  failed,     // an announcement was due but could not be delivered; try again next stop
};

VersionCheck check_version(const fs::path& home, const Perch& perch, const Environment& env,
                           std::ostream& err) {
  const SemVer own = env.own_version(err);
  const fs::path sentinel = home / kSentinelFile;
  // Every turn ends here, so the common case (sentinel current, or a downgrade) takes no lock.
  if (decide_announcement(read_sentinel(sentinel), own) == Announcement::quiet) {
    return VersionCheck::quiet;
  }

  auto lock = FileLock::exclusive(home / kSentinelLockFile);
  // Re-read under the lock: a concurrent hook may have announced this upgrade meanwhile.
  const SentinelState state = read_sentinel(sentinel);
  switch (decide_announcement(state, own)) {
    case Announcement::quiet:
      return VersionCheck::quiet;
    case Announcement::first_record:
      write_sentinel(sentinel, own);  // first install or unusable record: start from here
      return VersionCheck::quiet;
    case Announcement::announce:
      break;
  }

  const std::string body = version_change_body(*state.version, own, env.plugin_dir(), err);
  // The key names this very sentinel file: after a kill between the commit and the rewrite the
  // next stop finds the same file and must not announce again, while a sentinel rewritten since
  // (by an announcement or by version-remind) is a new transition.
  const std::string key =
      "version-change " + state.version->text() + " -> " + own.text() + " @ " + state.identity;
  try {
    Spool::open(perch.dir / kSpoolFile).enqueue_once(key, kVersionChangeFrom, body);
  } catch (const std::exception& e) {
    diagnose(err, std::string(e.what()) + "; the update stays unannounced until the next stop");
    return VersionCheck::failed;
  }
  try {
    write_sentinel(sentinel, own);
  } catch (const std::exception& e) {
    diagnose(err, std::string(e.what()) + "; the update was announced but may be announced again");
  }
  return VersionCheck::announced;
}

void hook_idle(const Environment& env, std::istream& in, std::ostream& err,
               const fs::path& self_exe) {
  const StopPayload payload = read_stop_payload(in, err);
  if (payload.stop_hook_active) return;
  if (env.in_echo_commune()) return;  // the echo commune's own stop: stand down

  const auto home = env.data_home(err);
  if (!home) return;
  // One stat on the path every turn takes: a missing home is the quiet first run, anything but a
  // directory is a mistake worth a line.
  std::error_code ec;
  if (const auto type = fs::status(*home, ec).type();
      type != fs::file_type::not_found && type != fs::file_type::directory && !ec) {
    diagnose(err, "ZOR_HOME " + home->string() + " is not a directory; nothing to do");
    return;
  }
  const fs::path kivohold = *home / kPerchDir;
  const auto perch = find_perch(kivohold, payload.session_id, err);
  if (!perch) return;  // nowhere to deliver: leave the sentinel for a stop that has a perch

  // The echo commune runs only after a quiet stop: an announcement (or one that failed and is
  // due again) ends the hook, so the user's next turn starts with the news, not the commune.
  if (check_version(*home, *perch, env, err) != VersionCheck::quiet) return;
  spawn_echo_commune_if_live(self_exe, kivohold, *perch, err);
}

}  // namespace

int run_hook_idle(const Environment& env, std::istream& in, std::ostream& err,
                  const fs::path& self_exe) {
  try {
    hook_idle(env, in, err, self_exe);
  } catch (const std::exception& e) {
    diagnose(err, std::string("hook-idle: ") + e.what());
  } catch (...) {
    diagnose(err, "hook-idle: unexpected failure");
  }
  return 0;
}

}  // namespace kivo
