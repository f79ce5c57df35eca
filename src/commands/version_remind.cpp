#include "commands/version_remind.h"

#include <filesystem>
#include <system_error>

#include "announce/sentinel.h"
#include "perch/perch.h"
#include "sys/diagnostic.h"
#include "sys/file_io.h"
#include "sys/file_lock.h"

namespace kivo {
namespace fs = std::filesystem;

std::string announcement_channel(const fs::path& home) {
  std::error_code ec;
  return perch_system_runs(home / kPerchDir, ec) ? "the next stop of a session with a perch"
                                                 : "the next attended session start";
}

int run_version_remind(std::string_view version, const Environment& env, Diagnostics& err) {
  const auto wanted = SemVer::parse_argument(version);
  if (!wanted) {
    diagnose(err, shown(version) + " is not a valid semver version");
    return 1;
  }
  const auto home = env.data_home(err);
  if (!home) return 1;
  const SemVer own = env.own_version(err);
  try {
    make_directories(*home);
    auto lock = FileLock::exclusive(*home / kSentinelLockFile);
    const auto sentinel = *home / kSentinelFile;
    // The user asked for this version, so a sentinel that cannot be read is replaced all the
    // same; one that already holds it is left alone.
    std::optional<SentinelState> state;
    try {
      state = read_sentinel(sentinel);
    } catch (const std::system_error&) {
    }
    if (!state || !state->version || state->version->text() != wanted->text()) {
      write_sentinel(sentinel, *wanted);
    }
    // A version above the own one is kept as asked, but it mutes every notice up to it, and a
    // slip (99.0.0 for 0.2.0) would do so without a word.
    if (own < *wanted) {
      diagnose(err, wanted->text() + " is newer than this kivo (" + own.text() +
                        "): nothing is announced until a kivo above " + wanted->text() +
                        " runs; if that was a slip, run `kivo version-remind " + own.text() + "`");
    }
    // Say what was done: the next announcement depends on it, and the log keeps it.
    diagnose(err,
             "recorded " + wanted->text() + " as the last version seen in " + sentinel.string() +
                 "; " +
                 (*wanted < own ? announcement_channel(*home) + " announces the releases after it"
                                : "there is nothing newer to announce"));
    return 0;
  } catch (const std::exception& e) {
    diagnose(err, std::string("version-remind: ") + e.what());
    return 1;
  }
}

}  // namespace kivo
