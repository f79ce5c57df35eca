#include "commands/version_remind.h"

#include <filesystem>

#include "announce/sentinel.h"
#include "sys/diagnostic.h"
#include "sys/file_io.h"
#include "sys/file_lock.h"

namespace kivo {

int run_version_remind(std::string_view version, const Environment& env, Diagnostics& err) {
  const auto wanted = SemVer::parse(version);
  if (!wanted) {
    diagnose(err, shown(version) + " is not a valid semver version");
    return 1;
  }
  const auto home = env.data_home(err);
  if (!home) return 1;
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
    // Say what was done: the next announcement depends on it, and the log keeps it.
    diagnose(err, "recorded " + wanted->text() + " as the last version seen in " +
                      sentinel.string() + "; the next stop announces the releases after it");
    return 0;
  } catch (const std::exception& e) {
    diagnose(err, std::string("version-remind: ") + e.what());
    return 1;
  }
}

}  // namespace kivo
