#pragma once

#include "announce/announce_level.h"
#include "announce/semver.h"
#include "announce/sentinel.h"

namespace kivo {

// What the user chose about announcements (see announce_settings.h for where it comes from), and
// whether anyone is there to be told.
struct AnnouncePolicy {
  bool enabled = true;
  AnnounceLevel level = AnnounceLevel::patch;
  // False where the channel would tell a session nobody attends, and the user did not ask for
  // announcements there: the news waits for a session a person sees.
  bool attended = true;
};

// What a stop does about the sentinel, given what it holds, kivo's own version and the policy.
enum class Announcement {
  quiet,            // nothing to do: the sentinel is current or newer (a downgrade keeps the
                    // newest news told), the release is below the level (the sentinel stays,
                    // so the next announcement covers every release since the last one told),
                    // or nobody attends (the sentinel stays for the first session a person does,
                    // even while announcements are off: that session records it)
  record_silently,  // nothing usable is recorded, or announcements are off: record the own
                    // version without a word, so turning them on later replays no old news
  announce,         // an older version is recorded: tell the user what changed since
};

// No policy is less quiet than the default one: a caller may decide with the default first (a
// current sentinel, a downgrade) and read the user's settings only when that is not quiet.
Announcement decide_announcement(const SentinelState& state, const SemVer& own,
                                 const AnnouncePolicy& policy = {});

}  // namespace kivo
