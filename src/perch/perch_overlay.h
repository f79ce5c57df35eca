#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "perch/perch_index.h"

namespace kivo {

// What was learnt since the index was written, in a small file of its own beside it
// (ZOR_HOME/.perch-index.new), so that a perch that came costs a write of its size rather than of
// every perch's. It names the index by its seed and replaces its stamp, trust and digest; its
// perches are added to the index's. A rewrite of the index leaves it naming another seed, and so
// unused.
struct PerchOverlay {
  KivoholdStamp stamp;
  bool trusted = false;
  NameDigest listed;
  std::vector<std::pair<std::string, std::string>> perches;  // (name, session)
  std::vector<std::string> unsettled;
};

// The overlay in `file` for the index of seed `base_seed`; nullopt when missing, damaged, or for
// another index.
std::optional<PerchOverlay> read_perch_overlay(const std::filesystem::path& file,
                                               std::uint64_t base_seed);
// Replaces `file` as save_perch_index does; false when that failed.
bool save_perch_overlay(const std::filesystem::path& file, std::uint64_t base_seed,
                        const PerchOverlay& overlay);

inline constexpr const char* kPerchOverlayFile = ".perch-index.new";

}  // namespace kivo
