#include "hook_idle.h"

#include <nlohmann/json.hpp>

#include "announcement.h"
#include "diagnostic.h"
#include "echo_commune.h"
#include "file_io.h"
#include "file_lock.h"
#include "perch.h"
#include "sentinel.h"
#include "spool.h"
#include "version_changelog.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPayloadBytes = 1024 * 1024;

enum class VersionCheck {
  quiet,      // nothing to announce; the sentinel is (now) current
  announced,  // a version-change message was enqueued
  failed,     // an announcement was due but could not be delivered; try again next stop
};

// Garbage, a non-object or an empty input all count as the empty payload.
nlohmann::json read_payload(std::istream& in, std::ostream& err) {
  auto read = read_stream_bounded(in, kMaxPayloadBytes);
  if (read.too_large) diagnose(err, "hook payload larger than 1 MiB; ignoring it");
  auto payload = nlohmann::json::parse(read.data, nullptr, /*allow_exceptions=*/false);
  if (payload.is_object()) return payload;
  if (!read.too_large && read.data.find_first_not_of(" \t\r\n") != std::string::npos) {
    diagnose(err, "hook payload is not a JSON object; ignoring it");
  }
  return nlohmann::json::object();
}

std::string string_field(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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
  const nlohmann::json payload = read_payload(in, err);
  if (auto active = payload.find("stop_hook_active");
      active != payload.end() && *active == nlohmann::json(true)) {
    return;
  }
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
  const auto perch = find_perch(kivohold, string_field(payload, "session_id"), err);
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
