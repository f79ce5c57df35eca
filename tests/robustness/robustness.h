#pragma once

// What the robustness tables need beyond the shared fixture layer: hostile bytes and snapshots of
// a whole home.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "support/child_process.h"
#include "support/kivo_home.h"

// Inside testsupport, so that the fixture layer's names need no using declarations here.
namespace testsupport::robustness {

namespace fs = std::filesystem;

// The build's platform layer is Windows': for rows that cannot apply there and faults it shows.
inline constexpr bool kWindows = std::string_view(KIVO_PLATFORM_LAYER) == "win32";

// This process's id, as a perch's record names its process.
pid_t this_pid();

// `size` bytes from a generator seeded with `seed`: the same bytes on every run.
std::string random_bytes(std::size_t size, unsigned seed);

// Every entry below `root` (relative path -> kind and content hash), links not followed, so that
// two snapshots differ exactly when something was created, removed or rewritten. Paths for which
// `skip` holds are left out.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const fs::path& root, const std::function<bool(const fs::path&)>& skip = {});

}  // namespace testsupport::robustness
