#pragma once

// What one stop's lookup works with: the place it looks in (LookupSite), the index as the stop
// reads it (IndexView), and a listing of kivohold (KivoholdListing).

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "perch_index/perch_index.h"
#include "perch_index/perch_overlay.h"
#include "sys/diagnostic.h"

namespace kivo {

// kivohold open as `hold`, the stamp it had when opened, the session looked for, and the index's
// files beside kivohold (in ZOR_HOME).
class LookupSite {
 public:
  // `kivohold_dir` names kivohold as the platform's calls take a name (platform::utf8_name);
  // `kivohold_path` is its path when the caller has one, else null.
  LookupSite(int hold_fd, std::string_view kivohold_dir, const std::filesystem::path* kivohold_path,
             const KivoholdStamp& kivohold_stamp, std::string_view session,
             Diagnostics& diagnostics);

  int hold;
  std::string_view kivohold_name;
  // kivohold's path, for listings, writes and what is said: made from its name when first asked,
  // since a quiet stop answers without one.
  const std::filesystem::path& kivohold() const;
  KivoholdStamp stamp;
  std::string_view session_id;
  Diagnostics& err;
  // The index's files as the platform's calls take a name (UTF-8 where paths are of another
  // form): built as strings, since every stop opens them and a path parses what it is made of.
  std::string index_file;
  std::string overlay_file;
  // The same as paths, for the writes.
  std::filesystem::path index_path() const;
  std::filesystem::path overlay_path() const;
  std::int64_t started_at;  // this lookup's start, on the coarse clock

  // Of kivohold's file system's timestamps, in ns; 0 for the kernel's tick. Asked when needed.
  std::int64_t granularity_ns() const;
  // ZOR_HOME's identity, asked when a listing is made.
  DirIdentity home() const;
  // Whether a record's change time `ctime_ns` may hide a change made after a check (or a read)
  // at `checked_at`.
  bool may_have_changed_since(std::int64_t ctime_ns, std::int64_t checked_at) const;

 private:
  mutable std::optional<std::int64_t> granularity_ns_;
  const std::filesystem::path* given_path_;
  mutable std::optional<std::filesystem::path> made_path_;
};

// The index as a stop reads it: the file and, over it, the overlay of what was learnt since.
struct IndexView {
  const PerchIndexReader& base;
  const PerchOverlay* overlay;

  const KivoholdStamp& stamp() const { return overlay ? overlay->stamp : base.stamp(); }
  bool trusted() const { return overlay ? overlay->trusted : base.trusted(); }
  const NameDigest& listed() const { return overlay ? overlay->listed : base.listed(); }
  std::int64_t checked_at() const { return overlay ? overlay->checked_at : base.checked_at(); }
  // Whether the overlay says that the index's entry `name` with `inode` has gone.
  bool removed(std::string_view name, std::uint64_t inode) const;
};

// The entries of kivohold that may be perches, with their inodes and digest. Names are kept one
// after another, each after its length, so that a listing of many costs few allocations.
struct KivoholdListing {
  std::string names;
  std::vector<std::uint64_t> hashes;  // NameDigest::hash of each, in listing order
  std::vector<std::uint64_t> inodes;  // d_ino of each
  NameDigest digest;

  // Calls `each(name, inode, hash)` for every entry.
  template <typename Each>
  void for_each(Each&& each) const {
    std::size_t i = 0;
    for (std::size_t at = 0; at < names.size(); ++i) {
      const auto length = static_cast<unsigned char>(names[at]);
      each(std::string_view(names).substr(at + 1, length), inodes[i], hashes[i]);
      at += 1 + length;
    }
  }

  // Lists the site's kivohold. False (reported) when it cannot be listed. `expected` sizes the
  // buffers up front.
  bool read(const LookupSite& site, std::size_t expected);
};

// What a refresh records of kivohold as it found it: the stamp, its trust and the digest of the
// listing that the stamp belongs to.
struct ListedState {
  KivoholdStamp stamp;
  bool trusted = false;
  NameDigest listed;
};

// Whether `hashes` (an overlay's removed entries, a few) holds `hash`.
bool has_hash(const std::vector<std::uint64_t>& hashes, std::uint64_t hash);

}  // namespace kivo
