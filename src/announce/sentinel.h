#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "announce/semver.h"
#include "sys/file_io.h"

namespace kivo {

// What the sentinel `last-seen-version.json` says about the last version the user was told of.
struct SentinelState {
  enum class Kind { absent, malformed, version };
  Kind kind = Kind::absent;
  std::optional<SemVer> version;  // set only for Kind::version
  // What tells this state of the sentinel from every later one, whatever the file system's
  // timestamps: the token kivo writes into each sentinel, or, in a sentinel without one (written
  // by hand or by another tool), the file's device, inode, modification time and size (see
  // BoundedRead). Empty when absent.
  std::string identity;
};

// Reads the sentinel at `path`. A file that is not JSON, not an object, without a string
// "version" or with one that is not a semantic version is malformed. Throws std::system_error
// when the file exists but cannot be read, or is larger than any sentinel kivo writes: the
// caller must then leave it be, since it cannot tell what the file holds.
// How much of it: the identity too, or only the kind and the version, for a decision that keys
// nothing on the identity (which is then left empty), as every stop's first look before the lock.
enum class SentinelDetail { whole, version_only };
SentinelState read_sentinel(const std::filesystem::path& path,
                            SentinelDetail detail = SentinelDetail::whole);
// The same for the sentinel named `name` as the platform's calls take it (platform::utf8_name):
// every stop reads the sentinel, and a path would be parsed only to be opened.
SentinelState read_sentinel_named(const char* name, SentinelDetail detail);

// Writes {"version":"X","token":"<fresh random token>"} atomically, keeping the file's
// permission bits, then sweeps the stale temporaries of killed writers from its directory. The
// token sets each rewrite apart from every other, also within one timestamp tick and on a reused
// inode. It is synced unless `durability` says a crash may lose it. The caller holds
// kSentinelLockFile. Throws std::system_error.
void write_sentinel(const std::filesystem::path& path, const SemVer& version,
                    Durability durability = Durability::durable);

// write_sentinel in two halves, for a caller that tells the user in between: the record is
// written into its temporary first, so that a full or read-only home fails before anything is
// told, and commit() renames it in place (see PreparedFile).
class SentinelReplacement {
 public:
  // Throws std::system_error; the temporary is then gone.
  void commit();

 private:
  friend SentinelReplacement prepare_sentinel(const std::filesystem::path&, const SemVer&,
                                              Durability);
  SentinelReplacement(std::filesystem::path path, PreparedFile file)
      : path_(std::move(path)), file_(std::move(file)) {}
  std::filesystem::path path_;
  PreparedFile file_;
};
SentinelReplacement prepare_sentinel(const std::filesystem::path& path, const SemVer& version,
                                     Durability durability);

// The sentinel inside ZOR_HOME, and the lock that every reader-then-writer of it holds.
inline constexpr const char* kSentinelFile = "last-seen-version.json";
inline constexpr const char* kSentinelLockFile = ".last-seen-version.lock";

}  // namespace kivo
