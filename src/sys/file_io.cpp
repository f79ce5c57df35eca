#include "sys/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

#include "common/dir_stream.h"
#include "common/throw_errno.h"
#include "common/unique_fd.h"
#include "sys/platform.h"

namespace kivo {

using common::UniqueFd;
namespace fs = std::filesystem;

void ignore_write_signals() {
  static const bool ignored = [] {
    platform::ignore_write_signals();
    return true;
  }();
  (void)ignored;
}

bool write_whole(int fd, std::string_view data) {
  ignore_write_signals();
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // no progress and no error: do not spin on it
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

using common::throw_errno;

constexpr std::string_view kTempPrefix = ".tmp-";

void write_all(int fd, std::string_view data, const fs::path& path) {
  if (!write_whole(fd, data)) throw_errno(errno, "cannot write " + path.string());
}

void fsync_or_throw(int fd, const fs::path& path) {
  if (platform::sync_durably(fd) != 0) throw_errno(errno, "cannot sync " + path.string());
}

FileRead with_status(FileRead::Status status) {
  FileRead read;
  read.status = status;
  return read;
}

FileRead failure(const char* action, int error) {
  FileRead read = with_status(FileRead::Status::failed);
  read.action = action;
  read.error = error;
  return read;
}

}  // namespace

UniqueFd open_regular(const fs::path& path, int flags, mode_t mode) {
  UniqueFd fd(platform::open_file(path, flags, mode));
  if (!fd.valid()) return fd;
  platform::FileStat st{};
  if (platform::status_of(fd.get(), st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = S_ISREG(st.st_mode) ? errno : EINVAL;
    fd.reset();
    errno = error;
  }
  return fd;
}

namespace {

void give_to(int fd, const platform::FileStat& dir) {
  if (dir.st_uid == 0) return;
  platform::FileStat st{};
  if (platform::status_of(fd, st) != 0 || (st.st_uid == dir.st_uid && st.st_gid == dir.st_gid)) {
    return;
  }
  if (platform::give_to_owner_of(fd, dir) != 0) {
    // Best effort: the file stays root's, as it would have without this step.
  }
}

}  // namespace

void give_to_directory_owner(int fd, int dir_fd) {
  platform::FileStat dir{};
  if (platform::running_as_root() && platform::status_of(dir_fd, dir) == 0) give_to(fd, dir);
}

void give_to_directory_owner(int fd, const fs::path& dir_path) {
  platform::FileStat dir{};
  if (platform::running_as_root() &&
      platform::status_of(dir_path.empty() ? fs::path(".") : dir_path, dir) == 0) {
    give_to(fd, dir);
  }
}

void make_directories(const fs::path& path, mode_t mode) {
  // Worded as std::filesystem::create_directories words its failures.
  const auto fail = [&path](int error) {
    throw fs::filesystem_error("cannot create directories", path,
                               std::error_code(error, common::errno_category()));
  };
  if (path.empty() || platform::make_directory(path, mode) == 0) return;
  const int error = errno;
  if (error == EEXIST) {
    if (!fs::is_directory(path)) fail(ENOTDIR);
    return;
  }
  const fs::path parent = path.parent_path();
  if (error != ENOENT || parent.empty() || parent == path) fail(error);
  make_directories(parent, mode);
  if (platform::make_directory(path, mode) != 0 && errno != EEXIST) fail(errno);
}

std::string FileRead::describe(const fs::path& shown) const {
  return std::string(action ? action : "cannot read") + " " + shown.string() + ": " +
         common::errno_text(error);
}

namespace {

FileRead read_open_file(const UniqueFd& fd, std::size_t max_bytes) {
  if (!fd.valid()) {
    if (errno == ENOENT) return with_status(FileRead::Status::missing);
    return failure("cannot open", errno);
  }
  platform::FileStat st{};
  if (platform::status_of(fd.get(), st) != 0) return failure("cannot stat", errno);
  if (S_ISDIR(st.st_mode)) return failure("cannot read", EISDIR);
  if (!S_ISREG(st.st_mode)) return failure("not a regular file:", EINVAL);
  // Refused by its length, a sparse file of a gigabyte costs no read and no memory.
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    FileRead too_large = with_status(FileRead::Status::too_large);
    too_large.stat = st;
    return too_large;
  }

  FileRead read;
  read.stat = st;
  // One byte more than the length tells a file that grew meanwhile from one read to its end.
  const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  read.data.resize(std::min(size, max_bytes) + 1);
  std::size_t used = 0;
  while (true) {
    if (used == read.data.size()) {
      if (used > max_bytes) {
        FileRead too_large = with_status(FileRead::Status::too_large);
        too_large.stat = st;
        return too_large;
      }
      read.data.resize(std::min(2 * used, max_bytes + 1));
    }
    ssize_t n = ::read(fd.get(), read.data.data() + used, read.data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("cannot read", errno);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // A regular file reads short only at its end.
    if (used < read.data.size() && used >= size) break;
  }
  read.data.resize(used);
  return read;
}

}  // namespace

// The open never blocks (platform::open_file): a FIFO planted at the path cannot hang it.
FileRead read_file_at(int dir_fd, const char* name, std::size_t max_bytes) {
  return read_open_file(UniqueFd(platform::open_file(dir_fd, name, O_RDONLY)), max_bytes);
}

FileRead read_file(const fs::path& path, std::size_t max_bytes) {
  return read_open_file(UniqueFd(platform::open_file(path, O_RDONLY)), max_bytes);
}

std::optional<BoundedRead> read_file_bounded(const fs::path& path, std::size_t max_bytes) {
  FileRead read = read_file(path, max_bytes);
  switch (read.status) {
    case FileRead::Status::missing:
      return std::nullopt;
    case FileRead::Status::failed:
      throw_errno(read.error, std::string(read.action) + " " + path.string());
    case FileRead::Status::too_large:
    case FileRead::Status::ok:
      break;
  }
  return BoundedRead{std::move(read.data), read.status == FileRead::Status::too_large,
                     file_identity(read.stat)};
}

std::string file_identity(const platform::FileStat& st) {
  const timespec mtime = platform::modified_time(st);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(mtime.tv_sec) + "." + std::to_string(mtime.tv_nsec) + ":" +
         std::to_string(st.st_size);
}

PreparedFile::PreparedFile(PreparedFile&& other) noexcept
    : path_(std::move(other.path_)), tmp_(std::move(other.tmp_)), durability_(other.durability_) {
  other.tmp_.clear();
}

PreparedFile::~PreparedFile() {
  if (!tmp_.empty()) platform::remove_file(tmp_);
}

PreparedFile prepare_file_replacement(const fs::path& path, std::string_view content,
                                      Durability durability, std::optional<mode_t> mode) {
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  fs::path tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    std::uint32_t number = 0;
    platform::random_bytes(&number, sizeof number);
    tmp =
        dir / (std::string(kTempPrefix) + path.filename().string() + "-" + std::to_string(number));
    fd = UniqueFd(platform::open_file(tmp, O_WRONLY | O_CREAT | O_EXCL, 0644));
    if (!fd.valid() && errno != EEXIST) throw_errno(errno, "cannot create " + tmp.string());
  }
  if (!fd.valid()) throw_errno(EEXIST, "cannot create " + tmp.string());
  PreparedFile prepared(path, tmp, durability);  // removes the temporary should a step fail
  give_to_directory_owner(fd.get(), dir);
  // A user who made the file private keeps it private: the replacement takes its bits.
  if (platform::FileStat old{};
      !mode && platform::status_of(path, old) == 0 && S_ISREG(old.st_mode)) {
    mode = old.st_mode & 0777;
  }
  if (mode && platform::set_permissions(fd.get(), *mode) != 0) {
    throw_errno(errno, "cannot set the mode of " + tmp.string());
  }
  write_all(fd.get(), content, tmp);
  if (durability == Durability::durable) fsync_or_throw(fd.get(), tmp);
  return prepared;
}

void PreparedFile::commit() {
  const fs::path tmp = std::move(tmp_);
  tmp_.clear();
  if (platform::replace_file(tmp, path_) != 0) {
    const int err = errno;
    platform::remove_file(tmp);
    throw_errno(err, "cannot rename over " + path_.string());
  }
  // The rename is durable only once the directory entry is.
  if (durability_ == Durability::durable) {
    sync_directory(path_.parent_path().empty() ? fs::path(".") : path_.parent_path());
  }
}

void sync_directory(const fs::path& dir) {
  UniqueFd dir_fd(platform::open_directory(dir));
  if (!dir_fd.valid()) throw_errno(errno, "cannot open " + dir.string());
  fsync_or_throw(dir_fd.get(), dir);
}

void write_file_atomic(const fs::path& path, std::string_view content, Durability durability,
                       std::optional<mode_t> mode) {
  prepare_file_replacement(path, content, durability, mode).commit();
}

namespace {

// `.tmp-<name>-<number>`, the shape write_file_atomic gives its temporaries.
bool is_temporary_name(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos || dash < kTempPrefix.size() + 1 || dash + 1 == name.size() ||
      name.size() - dash - 1 > 10) {
    return false;
  }
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dash) + 1, name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void sweep_stale_temporaries(const fs::path& dir, std::chrono::seconds min_age) {
  const common::DirStream listing(platform::open_directory_stream(dir));
  if (!listing) return;
  const int dir_fd = platform::stream_descriptor(listing.get());
  const auto now = std::chrono::system_clock::now();
  while (const auto entry = platform::next_entry(listing.get())) {
    if (!is_temporary_name(entry->name)) continue;
    platform::FileStat st{};
    if (platform::status_at(dir_fd, entry->name, st, /*follow=*/false) != 0) continue;
    if (!S_ISREG(st.st_mode) || !platform::owned_by_current_user(st)) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(platform::modified_time(st).tv_sec) +
            std::chrono::nanoseconds(platform::modified_time(st).tv_nsec)));
    if (now - modified > min_age) platform::remove_file_at(dir_fd, entry->name);
  }
}

}  // namespace kivo
