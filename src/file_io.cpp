#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "common/unique_fd.h"

namespace kivo {

using common::UniqueFd;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what, const fs::path& path) {
  throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot write", path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void fsync_or_throw(int fd, const fs::path& path) {
  if (::fsync(fd) != 0) throw_errno(errno, "cannot sync", path);
}

// Removes the temporary unless the rename took it over.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

}  // namespace

std::optional<BoundedRead> read_file_bounded(const fs::path& path, std::size_t max_bytes) {
  // O_NONBLOCK keeps a FIFO planted at the path from hanging the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno(errno, "cannot open", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno(errno, "cannot stat", path);
  if (S_ISDIR(st.st_mode)) throw_errno(EISDIR, "cannot read", path);
  if (!S_ISREG(st.st_mode)) throw_errno(EINVAL, "not a regular file:", path);

  BoundedRead result;
  result.identity = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                    ":" + std::to_string(st.st_size);
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot read", path);
    }
    if (n == 0) break;
    if (result.data.size() + static_cast<std::size_t>(n) > max_bytes) {
      return BoundedRead{{}, true, std::move(result.identity)};
    }
    result.data.append(buf, static_cast<std::size_t>(n));
  }
  return result;
}

BoundedRead read_stream_bounded(std::istream& in, std::size_t max_bytes) {
  BoundedRead result;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    auto n = static_cast<std::size_t>(in.gcount());
    if (!result.too_large && result.data.size() + n <= max_bytes) {
      result.data.append(buf, n);
    } else {
      result.too_large = true;
      result.data.clear();
    }
  }
  return result;
}

void write_file_atomic(const fs::path& path, std::string_view content) {
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::random_device rd;
  fs::path tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    tmp = dir / (".tmp-" + path.filename().string() + "-" + std::to_string(rd()));
    fd = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.valid() && errno != EEXIST) throw_errno(errno, "cannot create", tmp);
  }
  if (!fd.valid()) throw_errno(EEXIST, "cannot create", tmp);
  TempFile guard(tmp);

  write_all(fd.get(), content, tmp);
  fsync_or_throw(fd.get(), tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno(errno, "cannot rename over", path);
  guard.release();

  // The rename is durable only once the directory entry is.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) throw_errno(errno, "cannot open", dir);
  fsync_or_throw(dir_fd.get(), dir);
}

}  // namespace kivo
