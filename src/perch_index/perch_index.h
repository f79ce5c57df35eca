#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "perch/perch.h"
#include "sys/platform.h"

namespace kivo {

// kivohold's identity and times, as a listing of it found them. Creating or removing an entry
// changes the directory's modification and change times, so an unchanged stamp says that no perch
// came or went.
struct KivoholdStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;

  static KivoholdStamp of(const platform::FileStat& st);
  friend bool operator==(const KivoholdStamp&, const KivoholdStamp&) = default;
};

// A directory by its device and inode: ZOR_HOME as an index was written in.
struct DirIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const DirIdentity&, const DirIdentity&) = default;
};

// The entries of a listing of kivohold, as a count and a sum of their hashes, each of a name and
// the inode the listing gave it: the same for the same entries in any order. A listing that shows
// one entry more than the last one and whose sum moved by exactly that entry's hash added that
// entry and changed nothing else (short of a 64-bit hash collision), so it can be learnt without
// comparing every name. A name made again as another directory has another inode, so it moves the
// sum as a change would.
struct NameDigest {
  std::uint64_t count = 0;
  std::uint64_t sum = 0;

  std::uint64_t add(std::string_view name, std::uint64_t inode);  // returns the entry's hash
  std::uint64_t remove(std::string_view name, std::uint64_t inode);
  static std::uint64_t hash(std::string_view name, std::uint64_t inode);
  friend bool operator==(const NameDigest&, const NameDigest&) = default;
};

// Everything a listing of kivohold learnt: which ready perch names which session, and the perches
// that were not settled yet (no `ready`, or a record that could not be read or names no session),
// which every lookup checks again. Names and session ids are views into storage that the index
// owns, so it is neither copied nor moved.
class PerchIndex {
 public:
  struct Entry {
    std::string_view name;     // the perch's directory name
    std::string_view session;  // its record's session id
    std::uint64_t inode = 0;   // as the listing gave it; 0 when not known
    RecordStamp record;        // of its record when read; all zero when it may change unseen
    long long pid = 0;         // the record's "pid", 0 when none
    std::string_view mode;     // the record's "mode"
    // Looked at on every check: its writer lived when it was read, or it names none, or its
    // stamp could not be believed yet. The others wait for their slice (read_slice).
    bool watched = true;
  };

  PerchIndex() = default;
  PerchIndex(const PerchIndex&) = delete;
  PerchIndex& operator=(const PerchIndex&) = delete;

  KivoholdStamp stamp;
  // Whether `stamp` may be trusted: the directory had not changed for a while when it was listed.
  // A change in the same tick of the file system's clock as the listing would leave the stamp as
  // it was, so a listing made that soon after a change is repeated by the next lookup.
  bool trusted = false;
  NameDigest listed;  // of the listing that `stamp` belongs to
  // When the records were last all looked at (the coarse clock, in ns since the epoch; 0: never):
  // an answer of no perch, or of a perch whose process ended, is believed only for a while after
  // it (see perch_lookup.h).
  std::int64_t checked_at = 0;
  DirIdentity home;  // the data home that the index lies in
  std::vector<Entry> perches;
  std::vector<std::string_view> unsettled;
  std::vector<std::uint64_t> unsettled_inodes;  // beside `unsettled`, 0 when not known

  // A view of `text` that lives as long as the index.
  std::string_view keep(std::string_view text) { return owned_.emplace_back(text); }
  // Takes over the bytes of a file that views already point into.
  void adopt(std::shared_ptr<const char> bytes) { buffers_.push_back(std::move(bytes)); }

 private:
  std::deque<std::string> owned_;
  std::vector<std::shared_ptr<const char>> buffers_;
};

// A record as a check of an answer of no live perch looks at it: one fstatat, and for a watched
// one whether its writer still lives (pid; 0 in a slice, whose writers had ended).
struct WatchedRecord {
  std::string_view name;
  std::uint64_t inode = 0;  // the perch directory's, as listed
  RecordStamp record;
  long long pid = 0;
};

// The index file ZOR_HOME/.perch-index, read by key so that a lookup costs the same whatever the
// number of perches: a fixed header with kivohold's stamp and the unsettled perches, an
// open-addressed table of slots keyed by a hash of the session id, and one record per session
// listing its perches by name. Every part carries a check value seeded per file, so a torn,
// zeroed or foreign file is told apart from a valid one: such a file reads as none.
class PerchIndexReader {
 public:
  // The index in `file`; nullopt when it is missing or not a valid index.
  // `file` as the platform's calls take a name (platform::utf8_name).
  static std::optional<PerchIndexReader> open(const char* file);
  static std::optional<PerchIndexReader> open(const std::filesystem::path& file) {
    return open(platform::utf8_name(file).c_str());
  }

  const KivoholdStamp& stamp() const { return stamp_; }
  bool trusted() const { return trusted_; }
  const NameDigest& listed() const { return listed_; }
  std::int64_t checked_at() const { return checked_at_; }
  const DirIdentity& home() const { return home_; }
  std::uint64_t seed() const { return seed_; }
  const std::vector<std::string_view>& unsettled() const { return unsettled_; }
  // The records whose writer lived when they were read (or that name none): every one of them,
  // unless there were more than fit in the head, and then none (watched_complete() is false).
  const std::vector<WatchedRecord>& watched() const { return watched_; }
  bool watched_complete() const { return watched_complete_; }
  // The other perches' records fall into this many slices of a few each.
  std::uint32_t slice_count() const { return slice_count_; }

  // The records of slice `slice` (below slice_count()), their names as views into `bytes`; false
  // when that part of the file is not valid.
  bool read_slice(std::uint32_t slice, std::string& bytes, std::vector<WatchedRecord>& out) const;

  // The names of the ready perches remembered for `session`, smallest first; empty when none.
  // nullopt when the part of the file that answers turned out not to be valid. `inodes`, when
  // given, gets each name's inode.
  std::optional<std::vector<std::string>> perches_of(
      std::string_view session, std::vector<std::uint64_t>* inodes = nullptr) const;
  // The same perches as entries, their names and modes views into `bytes`; false when that part
  // of the file is not valid.
  bool entries_of(std::string_view session, std::string& bytes,
                  std::vector<PerchIndex::Entry>& out) const;

  // Whether one of the index's entries (a perch or an unsettled one) has `hash` (NameDigest::hash
  // of its name and inode); nullopt when that part of the file is not valid. Reads 8 bytes an
  // entry.
  std::optional<bool> holds_entry(std::uint64_t hash) const;

  // Reads the whole index into `into`. False (and `into` unusable) when the file is not valid.
  bool load_all(PerchIndex& into) const;

  // Lets go of the file, keeping what was read of it: for a stop about to replace the index,
  // since Windows refuses to rename over a file that a handle holds open. Every later read of a
  // part of the file then finds it not valid.
  void close_file() { fd_.reset(); }

 private:
  PerchIndexReader() = default;
  bool read_at(std::uint64_t offset, std::size_t size, std::string& out) const;

  common::UniqueFd fd_;
  std::vector<char> head_;  // the file's first bytes: header and unsettled names at least
  std::uint64_t size_ = 0;
  std::uint64_t seed_ = 0;
  std::uint64_t slots_at_ = 0;
  std::uint32_t slot_count_ = 0;
  std::uint64_t records_at_ = 0;
  KivoholdStamp stamp_;
  bool trusted_ = false;
  NameDigest listed_;
  std::int64_t checked_at_ = 0;
  DirIdentity home_;
  std::uint64_t entries_at_ = 0;
  std::uint64_t entry_count_ = 0;
  std::vector<std::string_view> unsettled_;
  std::vector<WatchedRecord> watched_;
  bool watched_complete_ = false;
  std::uint64_t sweep_at_ = 0;
  std::uint32_t slice_count_ = 0;
};

// Replaces `file` with `index` (a temporary and a rename; no fsync: a lost index costs one
// listing). False when that failed, which callers ignore: a read-only home must stay quiet.
bool save_perch_index(const std::filesystem::path& file, const PerchIndex& index);

inline constexpr const char* kPerchIndexFile = ".perch-index";

}  // namespace kivo
