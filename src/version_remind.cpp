#include "version_remind.h"

#include <filesystem>

#include "diagnostic.h"
#include "file_lock.h"
#include "sentinel.h"

namespace kivo {

int run_version_remind(std::string_view version, const Environment& env, std::ostream& err) {
  const auto wanted = SemVer::parse(version);
  if (!wanted) {
    diagnose(err, shown(version) + " is not a valid semver version");
    return 1;
  }
  const auto home = zor_home(env, err);
  if (!home) return 1;
  try {
    std::filesystem::create_directories(*home);
    auto lock = FileLock::exclusive(*home / kSentinelLockFile);
    const auto sentinel = *home / kSentinelFile;
    const SentinelState state = read_sentinel(sentinel);
    if (state.version && state.version->text() == wanted->text()) return 0;
    write_sentinel(sentinel, *wanted);
    return 0;
  } catch (const std::exception& e) {
    diagnose(err, std::string("version-remind: ") + e.what());
    return 1;
  }
}

}  // namespace kivo
