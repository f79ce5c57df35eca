#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "perch_index/perch_index.h"
#include "sys/platform.h"

namespace kivo {

// What was learnt since the index was written, in a small file of its own beside it
// (ZOR_HOME/.perch-index.new), so that a perch that came costs a write of its size rather than of
// every perch's, and one that went costs a write of a hash. It names the index by its seed and
// replaces its stamp, trust, digest and the time the records were checked; its perches are added
// to the index's and its removed entries taken away. A rewrite of the index leaves it naming
// another seed, and so unused.
struct PerchOverlay {
  struct Perch {
    std::string name;
    std::string session;
    std::uint64_t inode = 0;
    RecordStamp record;  // as in PerchIndex::Entry; every check looks at all of the overlay's
    long long pid = 0;
    bool watched = true;
    std::string mode;
    friend bool operator==(const Perch&, const Perch&) = default;
  };
  struct Unsettled {
    std::string name;
    std::uint64_t inode = 0;
    friend bool operator==(const Unsettled&, const Unsettled&) = default;
  };

  KivoholdStamp stamp;
  bool trusted = false;
  NameDigest listed;
  std::int64_t checked_at = 0;
  std::vector<Perch> perches;
  std::vector<Unsettled> unsettled;
  // The entries of the index that have gone, by NameDigest::hash of name and inode: the index's
  // perches and unsettled perches with these hashes no longer count.
  std::vector<std::uint64_t> removed;

  friend bool operator==(const PerchOverlay&, const PerchOverlay&) = default;
};

// The overlay in `file` for the index of seed `base_seed`; nullopt when missing, damaged, or for
// another index.
// `file` as the platform's calls take a name (platform::utf8_name).
std::optional<PerchOverlay> read_perch_overlay(const char* file, std::uint64_t base_seed);
inline std::optional<PerchOverlay> read_perch_overlay(const std::filesystem::path& file,
                                                      std::uint64_t base_seed) {
  return read_perch_overlay(platform::utf8_name(file).c_str(), base_seed);
}
// Replaces `file` as save_perch_index does; false when that failed.
bool save_perch_overlay(const std::filesystem::path& file, std::uint64_t base_seed,
                        const PerchOverlay& overlay);

// Makes `index` (the base, read whole) say what it and `overlay` say together: its entries that
// the overlay removed go, the overlay's are added, and its stamp, trust, digest and time of check
// replace the index's. No record is read: the overlay was as sure as the index it names.
void fold_overlay(PerchIndex& index, const PerchOverlay& overlay);

inline constexpr const char* kPerchOverlayFile = ".perch-index.new";
// Overlays hold at most this many entries; beyond, a change rewrites the index whole, the overlay
// folded in. Every stop reads the overlay whole and the checks look at each of its perches, so it
// is kept small: a rewrite every few changes costs less than a large overlay on every stop.
inline constexpr std::size_t kMaxOverlayEntries = 16;

}  // namespace kivo
