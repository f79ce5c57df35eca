#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "sys/platform.h"

namespace kivo {

// What read_file_at found.
struct FileRead {
  enum class Status { ok, missing, too_large, failed };
  Status status = Status::ok;
  std::string data;              // the content, when ok
  const char* action = nullptr;  // when failed: "cannot open", "cannot read", ...
  int error = 0;                 // when failed: the errno value
  platform::FileStat stat{};     // of the file opened, when ok or too_large
  std::string describe(const std::filesystem::path& shown) const;  // "<action> <shown>: <error>"
};

// The regular file `name`, relative to the directory `dir_fd` (or platform::kCurrentDirectory), at
// most `max_bytes`. One read sized from the file's length, and no path walk beyond `name`: the
// perch scan calls this once per perch. ENOENT is `missing`. A file whose length is over the bound
// is `too_large` before any byte is read; a FIFO or a device is refused without waiting on it.
FileRead read_file_at(int dir_fd, const char* name, std::size_t max_bytes);
// The same for a whole path.
FileRead read_file(const std::filesystem::path& path, std::size_t max_bytes);

struct BoundedRead {
  std::string data;
  bool too_large = false;  // the source held more than the bound; `data` is then empty
  // For a file: device, inode, modification time and size as read. Any rewrite by rename or in
  // place changes it, so it tells one state of a file from a later one.
  std::string identity;
};

// Reads the regular file at `path`, keeping at most `max_bytes`. nullopt when nothing is there
// (ENOENT). Any other failure (a directory, no permission, not a regular file, I/O error)
// throws std::system_error naming the path.
std::optional<BoundedRead> read_file_bounded(const std::filesystem::path& path,
                                             std::size_t max_bytes);
// BoundedRead's identity of the file `st` describes.
std::string file_identity(const platform::FileStat& st);

// Makes a write that would raise SIGPIPE (a pipe that nobody reads) or SIGXFSZ (past a file-size
// limit) fail with EPIPE or EFBIG instead of killing kivo: every caller reports or survives a
// failed write. Once per process. write_whole calls it before it writes, so that a hook that
// writes nothing needs no signal set-up; whatever writes by other means (SQLite) calls it first.
void ignore_write_signals();

// Opens `path` as open(2) does with O_NONBLOCK and O_NOCTTY added, so that a FIFO or a terminal
// planted there cannot hang the run, and refuses anything but a regular file. O_NONBLOCK changes
// nothing for a regular file. Invalid on failure, errno saying why: EINVAL for something other
// than a regular file (open(2) itself never gives it for these flags).
common::UniqueFd open_regular(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Run as root on a directory that another user owns (`sudo kivo ...` in a user's home, a root
// stop), gives the file open at `fd`, which kivo made in that directory, to the directory's owner
// and group: the user's own runs must still be able to lock, rewrite and drain it. Nothing
// otherwise; best effort. `dir_fd` may be an O_PATH descriptor.
void give_to_directory_owner(int fd, int dir_fd);
void give_to_directory_owner(int fd, const std::filesystem::path& dir);

// Creates `path` and each missing parent with `mode` (umask still applied), so that a umask of
// 000 leaves no directory of kivo's open to every local user. Throws
// std::filesystem::filesystem_error as std::filesystem::create_directories does; a directory
// already there is left as it is.
void make_directories(const std::filesystem::path& path, mode_t mode = 0700);

// Writes all of `data` to `fd`, finishing off short writes and retrying after EINTR. False when
// a write fails (errno says why); what was written by then stays written.
bool write_whole(int fd, std::string_view data);

// Whether a replaced file must survive a crash (fsync of the file and its directory) or is a
// cache that a crash may lose.
enum class Durability { durable, cache };

// A replacement of a file, written and waiting for its rename: what can fail for want of space or
// permission has failed by the time one exists, so a caller may act on it (tell the user) and
// only then put it in place. Dropped uncommitted, it removes its temporary.
class PreparedFile {
 public:
  PreparedFile(PreparedFile&& other) noexcept;
  PreparedFile& operator=(PreparedFile&&) = delete;
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;
  ~PreparedFile();

  // Renames the temporary over the file, then (durable) fsyncs the directory. Once: throws
  // std::system_error, after which the temporary is gone.
  void commit();

 private:
  friend PreparedFile prepare_file_replacement(const std::filesystem::path&, std::string_view,
                                               Durability, std::optional<mode_t>);
  PreparedFile(std::filesystem::path path, std::filesystem::path tmp, Durability durability)
      : path_(std::move(path)), tmp_(std::move(tmp)), durability_(durability) {}
  std::filesystem::path path_, tmp_;  // tmp_ empty once renamed or removed
  Durability durability_;
};

// Fsyncs the directory `dir`, so that the entries made in it survive a crash. Throws
// std::system_error.
void sync_directory(const std::filesystem::path& dir);

// The first half of write_file_atomic: the temporary `.tmp-<name>-<number>` beside `path`,
// created, given the permission bits of the file it replaces (or `mode`, when set, whatever they
// were: a file that names sessions stays its owner's alone), written and (durable) fsynced.
// Throws std::system_error, leaving nothing behind.
PreparedFile prepare_file_replacement(const std::filesystem::path& path, std::string_view content,
                                      Durability durability = Durability::durable,
                                      std::optional<mode_t> mode = std::nullopt);

// Replaces `path` with `content` so that a reader sees the old file or the new one, never a
// part: a fresh temporary `.tmp-<name>-<number>` in the same directory, written, fsynced, renamed
// over `path`, then the directory fsynced (no syncs for a cache). The new file keeps the
// permission bits of the one it replaces, or takes `mode` when set. The temporary is removed on
// failure. Throws std::system_error.
void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       Durability durability = Durability::durable,
                       std::optional<mode_t> mode = std::nullopt);

// Removes from `dir` the temporaries of write_file_atomic that a kill between their creation and
// their rename left behind: regular files of this user named like one, last modified more than
// `min_age` ago, long after any live writer would have renamed them. Best effort: whatever
// cannot be listed or removed stays. Callers hold the lock of the files they write in `dir`.
void sweep_stale_temporaries(const std::filesystem::path& dir,
                             std::chrono::seconds min_age = std::chrono::minutes(1));

}  // namespace kivo
