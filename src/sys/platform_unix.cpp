// The calls of platform.h that Linux and the other POSIX systems make alike: the files and
// directories, memory and processes that a system without POSIX needs a layer of its own for.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "sys/platform.h"

namespace kivo::platform {

int open_file(int dir_fd, const char* name, int flags, unsigned mode) {
  return ::openat(dir_fd, name, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                  static_cast<mode_t>(mode));
}

int open_file(const std::filesystem::path& path, int flags, unsigned mode) {
  return open_file(kCurrentDirectory, path.c_str(), flags, mode);
}

int open_directory(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::ptrdiff_t read_at(int fd, char* out, std::size_t size, std::uint64_t offset) {
  return ::pread(fd, out, size, static_cast<off_t>(offset));
}

int status_of(int fd, FileStat& st) { return ::fstat(fd, &st); }

int status_at(int dir_fd, const char* name, FileStat& st, bool follow) {
  return ::fstatat(dir_fd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

int status_of(const std::filesystem::path& path, FileStat& st) { return ::stat(path.c_str(), &st); }

bool exists_at(int dir_fd, const char* name) { return ::faccessat(dir_fd, name, F_OK, 0) == 0; }

int remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()); }

int remove_file_at(int dir_fd, const char* name) { return ::unlinkat(dir_fd, name, 0); }

int make_directory(const std::filesystem::path& path, unsigned mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode));
}

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str());
}

bool running_as_root() { return ::geteuid() == 0; }

bool owned_by_current_user(const FileStat& st) { return st.st_uid == ::geteuid(); }

int give_to_owner_of(int fd, const FileStat& like) {
  return ::fchown(fd, like.st_uid, like.st_gid);
}

int set_permissions(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }

namespace {
EntryType type_of(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return EntryType::directory;
    case DT_REG:
      return EntryType::regular;
    case DT_LNK:
      return EntryType::symlink;
    case DT_UNKNOWN:
      return EntryType::unknown;
    default:
      return EntryType::other;
  }
}
}  // namespace

std::optional<DirEntry> next_entry(DIR* dir) {
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) return std::nullopt;
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    return DirEntry{name, type_of(entry->d_type), static_cast<std::uint64_t>(entry->d_ino)};
  }
}

DIR* open_directory_stream(const std::filesystem::path& path) { return ::opendir(path.c_str()); }

DIR* open_directory_stream(int dir_fd) {
  const int own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return nullptr;
  DIR* stream = ::fdopendir(own);
  if (stream == nullptr) {
    const int error = errno;
    ::close(own);
    errno = error;
  }
  return stream;
}

int stream_descriptor(DIR* dir) { return ::dirfd(dir); }

void* map_memory(std::size_t size) {
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | populate_flag(), -1, 0);
  return map == MAP_FAILED ? nullptr : map;
}

void unmap_memory(void* memory, std::size_t size) { ::munmap(memory, size); }

bool process_alive(long long pid) {
  if (pid <= 0) return false;
  // EPERM says it exists, under another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace kivo::platform
