#include "hooks/announce_once.h"

#include <optional>
#include <system_error>

#include "announce/announce_policy.h"
#include "announce/announce_settings.h"
#include "announce/last_announcement.h"
#include "announce/sentinel.h"
#include "announce/version_block.h"
#include "sys/diagnostic.h"
#include "sys/file_lock.h"

namespace kivo {
namespace fs = std::filesystem;

AnnounceOutcome announce_once(const fs::path& home, const Environment& env, Diagnostics& err,
                              std::string_view next_try, const DeliverVersionChange& deliver) {
  const SemVer own = env.own_version(err);
  const fs::path sentinel = home / kSentinelFile;
  // Every turn ends here, so the common case (sentinel current, or a downgrade) takes no lock
  // and reads no settings; a release below the user's level takes no lock either, so every stop
  // until a release at that level stays as cheap as a settings read.
  const SentinelState seen = read_sentinel(sentinel);
  if (decide_announcement(seen, own) == Announcement::quiet) return AnnounceOutcome::quiet;
  const AnnouncePolicy policy = resolve_announce_settings(env, home, err).policy();
  if (decide_announcement(seen, own, policy) == Announcement::quiet) return AnnounceOutcome::quiet;
  // Whatever keeps the news from its channel leaves the sentinel as it was for the next try.
  const auto left_for_next_try = [&](const std::exception& e) {
    diagnose(err, std::string(e.what()) + "; the update stays unannounced until " +
                      std::string(next_try));
    return AnnounceOutcome::failed;
  };

  std::optional<FileLock> lock;
  try {
    lock.emplace(FileLock::exclusive(home / kSentinelLockFile));
  } catch (const std::system_error& e) {
    return left_for_next_try(e);
  }
  // Re-read under the lock: a concurrent hook may have announced this upgrade meanwhile.
  const SentinelState state = read_sentinel(sentinel);
  switch (decide_announcement(state, own, policy)) {
    case Announcement::quiet:
      return AnnounceOutcome::quiet;
    case Announcement::record_silently:
      write_sentinel(sentinel, own);  // first install, unusable record or announcements off
      return AnnounceOutcome::quiet;
    case Announcement::announce:
      break;
  }

  const VersionChange change{*state.version, own, state.identity,
                             version_change_body(*state.version, own, env.plugin_dir(), err)};
  try {
    deliver(change);
  } catch (const std::exception& e) {
    return left_for_next_try(e);
  }
  try {
    // Not synced. A perch's spool commits the announcement key with the message, so a sentinel
    // that a crash takes back still has its key recorded and is only moved on by the next stop;
    // a session start's notice is at worst shown again. A torn sentinel reads as malformed and is
    // recorded afresh. Nothing is lost either way.
    write_sentinel(sentinel, own, Durability::cache);
  } catch (const std::exception& e) {
    diagnose(err, std::string(e.what()) + "; the update was announced but may be announced again");
  }
  try {
    record_last_announcement(home, {change.old_version, own});  // for `kivo changelog`
  } catch (const std::exception& e) {
    diagnose(err, std::string(e.what()) + "; `kivo changelog` cannot show what was announced");
  }
  return AnnounceOutcome::announced;
}

}  // namespace kivo
