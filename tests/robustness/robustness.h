#pragma once

// What the robustness tables need beyond the shared fixture layer: hostile bytes and snapshots of
// a whole home.
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "support/child_process.h"
#include "support/kivo_home.h"

// Inside testsupport, so that the fixture layer's names need no using declarations here.
namespace testsupport::robustness {

namespace fs = std::filesystem;

// `size` bytes from a generator seeded with `seed`: the same bytes on every run.
std::string random_bytes(std::size_t size, unsigned seed);

// Every entry below `root` (relative path -> kind and content hash), links not followed, so that
// two snapshots differ exactly when something was created, removed or rewritten. Paths for which
// `skip` holds are left out.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const fs::path& root, const std::function<bool(const fs::path&)>& skip = {});

}  // namespace testsupport::robustness
