#include "hooks/announce_once.h"

#include <optional>
#include <system_error>

#include "announce/announce_intent.h"
#include "announce/announce_policy.h"
#include "announce/announce_settings.h"
#include "announce/last_announcement.h"
#include "announce/sentinel.h"
#include "announce/version_block.h"
#include "perch/spool.h"
#include "sys/diagnostic.h"
#include "sys/file_lock.h"
#include "sys/platform.h"
#include "sys/served_user.h"
#include "sys/wait_budget.h"

// Exactly once, whatever moment a run ends at. Under the sentinel's lock an announcement goes:
//   1. the sentinel's replacement is written into its temporary;
//   2. into a spool: the intent record (old -> new, the sentinel's identity, the spool and the
//      key) is written to the data home and synced;
//   3. the message is delivered: committed durably with its key, or printed;
//   4. the replacement is renamed in place, unsynced.
// A run that ends before 3 has told nothing; what it wrote is swept, or a record that names no
// commit. After 3 the intent record names a transition from the sentinel as it was: the next run
// of any session, under the lock, finds it while the sentinel is still that one (killed, rename
// failed, or the rename lost in a power loss) and asks the spool it names for the key. Found,
// the transition was told and that run moves the sentinel on; not found (the commit never
// happened), it announces. A record whose sentinel has moved on is done with, and stays until the
// next announcement rewrites it. So nothing is lost, and no session repeats what another one told.
// A printed notice has no spool to ask: a run ended between 3 and 4 shows it again.
namespace kivo {
namespace fs = std::filesystem;

namespace {

// The key of one transition from one state of the sentinel: after a run ended between commit and
// rename the next one finds the same file, while a sentinel rewritten since (by an announcement or
// by version-remind) is a new transition.
std::string transition_key(const SemVer& from, const SemVer& to, const std::string& identity) {
  return "version-change " + from.text() + " -> " + to.text() + " @ " + identity;
}

// Where the intent record names the spool: relative to the home, so that a home reached by
// another path or restored elsewhere still finds it.
std::string spool_in_home(const fs::path& home, const fs::path& spool) {
  const fs::path relative = spool.lexically_relative(home);
  if (relative.empty() || *relative.begin() == "..") return spool.string();
  return relative.string();
}

// Whether the spool that `intent` names holds its key. What cannot be shown committed (no spool,
// an unreadable one) counts as not announced: told twice rather than never.
bool committed(const fs::path& home, const AnnounceIntent& intent, Diagnostics& err) {
  const fs::path spool = home / intent.spool;
  std::error_code ec;
  if (!fs::exists(spool, ec)) return false;
  try {
    return Spool::open(spool, served_user(home)).holds(intent.key);
  } catch (const SpoolBusy&) {
    throw;  // asked again once the spool is free
  } catch (const std::exception& e) {
    diagnose(err, std::string(e.what()) +
                      "; cannot tell whether the update was announced there, so it is announced");
    return false;
  }
}

// For `kivo changelog`: what was told last. Only a reminder, so a failure costs a line.
void remember_announcement(const fs::path& home, const AnnouncedRange& range, Diagnostics& err) {
  try {
    record_last_announcement(home, range);
  } catch (const std::exception& e) {
    diagnose(err, std::string(e.what()) + "; `kivo changelog` cannot show what was announced");
  }
}

// What a run that ended after its commit left, finished (see the top of this file): true when
// the sentinel was moved on. Throws std::system_error when it must be moved on and cannot be.
bool settle_intent(const fs::path& home, const fs::path& sentinel, const SentinelState& state,
                   Diagnostics& err) {
  const auto intent = read_announce_intent(home, err);
  if (!intent || intent->sentinel_identity != state.identity) return false;
  if (!committed(home, *intent, err)) return false;
  write_sentinel(sentinel, intent->new_version);
  remember_announcement(home, {intent->old_version, intent->new_version}, err);
  return true;
}

}  // namespace

AnnounceOutcome announce_once(const std::string& home_name, const Environment& env,
                              Diagnostics& err, std::string_view next_try,
                              const DeliverVersionChange& deliver, const Perch* perch,
                              bool attended) {
  const SemVer own = env.own_version(err);
  // Every turn ends here, so the common case (sentinel current, or a downgrade) takes no lock
  // and reads no settings; a release below the user's level, or one that waits for a person,
  // takes no lock either, so every run until then stays as cheap as a settings read. The policy
  // decided here decides under the lock too: news that a version-remind makes meanwhile is held
  // back (or told) by the same rule.
  const SentinelState seen = read_sentinel_named(
      platform::name_in(home_name, kSentinelFile).c_str(), SentinelDetail::version_only);
  if (decide_announcement(seen, own) == Announcement::quiet) return AnnounceOutcome::quiet;
  const fs::path home = platform::path_of_name(home_name);
  const AnnouncePolicy policy = resolve_announce_settings(env, home, err).policy(attended);
  if (decide_announcement(seen, own, policy) == Announcement::quiet) return AnnounceOutcome::quiet;
  const fs::path sentinel = home / kSentinelFile;
  // Whatever keeps the news from its channel leaves the sentinel as it was for the next try.
  const auto left_for_next_try = [&](const std::exception& e) {
    diagnose(err, std::string(e.what()) + "; the update stays unannounced until " +
                      std::string(next_try));
    return AnnounceOutcome::failed;
  };

  const platform::UserId user = served_user(home);
  // Everything under the sentinel's lock; throws SpoolBusy, having changed nothing that the next
  // round does not redo, when a spool it needs is held by another connection.
  const auto under_lock = [&]() -> AnnounceOutcome {
    // Re-read under the lock: a concurrent hook may have announced this upgrade meanwhile, or a
    // run that ended early may have left one half done.
    SentinelState state = read_sentinel(sentinel);
    try {
      if (settle_intent(home, sentinel, state, err)) state = read_sentinel(sentinel);
    } catch (const std::system_error& e) {
      diagnose(err, std::string(e.what()) + "; the update was announced, and " +
                        std::string(next_try) + " records it");
      return AnnounceOutcome::failed;
    }
    switch (decide_announcement(state, own, policy)) {
      case Announcement::quiet:
        return AnnounceOutcome::quiet;
      case Announcement::record_silently:
        write_sentinel(sentinel, own);  // first install, unusable record or announcements off
        return AnnounceOutcome::quiet;
      case Announcement::announce:
        break;
    }

    const fs::path spool = perch ? perch->dir() / kSpoolFile : fs::path();
    // A spool that is refused (another user's, a link to nowhere, not a database) is refused before
    // anything is written for it, and one that a peer holds locked (its header unreadable) is
    // waited for before an intent record names it.
    std::optional<Spool> into;
    if (!spool.empty()) {
      try {
        into.emplace(Spool::open(spool, user));
      } catch (const SpoolBusy&) {
        throw;
      } catch (const std::exception& e) {
        return left_for_next_try(e);
      }
    }
    const VersionChange change{*state.version, own, state.identity,
                               version_change_body(*state.version, own, env.plugin_dir(), err),
                               transition_key(*state.version, own, state.identity)};
    // Steps 1 and 2: a home that is full or read-only fails here, before anything is told, rather
    // than after, where every later run would tell it again.
    std::optional<SentinelReplacement> replacement;
    try {
      // Unsynced: a rename that a crash takes back leaves the sentinel the intent record names.
      replacement.emplace(prepare_sentinel(sentinel, own, Durability::cache));
      if (!spool.empty()) {
        write_announce_intent(
            home, {*state.version, own, state.identity, spool_in_home(home, spool), change.key});
      }
    } catch (const std::system_error& e) {
      return left_for_next_try(e);
    }
    try {
      if (into) {
        into->enqueue_once(change.key, kVersionChangeFrom, change.body);
      } else {
        deliver(change);
      }
    } catch (const SpoolBusy&) {
      throw;  // not committed (another held its lock): the next round asks and tells it
    } catch (const std::exception& e) {
      // The intent record stays: a commit can fail after it took effect, so the next run asks.
      return left_for_next_try(e);
    }
    try {
      replacement->commit();
    } catch (const std::exception& e) {
      diagnose(err, std::string(e.what()) + "; the update was announced, and " +
                        (spool.empty() ? "may be announced again"
                                       : std::string(next_try) + " records it"));
    }
    remember_announcement(home, {change.old_version, own}, err);
    return AnnounceOutcome::announced;
  };

  // The sentinel's lock is shared by every session: under it no spool is waited for (a spool
  // that another connection holds throws SpoolBusy at once). The lock is let go, the spool waited
  // for from the run's budget, and the whole taken up again; a stuck spool costs this run one
  // bounded wait and no other session any.
  constexpr int kRounds = 4;
  for (int round = 1;; ++round) {
    std::optional<FileLock> lock;
    try {
      lock.emplace(FileLock::exclusive(home / kSentinelLockFile));
    } catch (const std::system_error& e) {
      return left_for_next_try(e);
    }
    try {
      return under_lock();
    } catch (const SpoolBusy& busy) {
      lock.reset();
      if (round == kRounds) return left_for_next_try(busy);
      try {
        Spool::wait_until_free(busy.spool(), user, budgeted_wait(kLockWait));
      } catch (const std::exception& e) {
        return left_for_next_try(e);
      }
    }
  }
}

}  // namespace kivo
