// The Windows layer of platform.h. A descriptor is the C runtime's, over a handle this layer
// opened with CreateFileW, so that read, write and close work on it as on POSIX; everything else
// goes to the handle (_get_osfhandle). Names are UTF-8 inside kivo and UTF-16 at the system,
// made absolute with the \\?\ prefix when long, so that a path past MAX_PATH still opens. Every
// file is opened sharing read, write and delete: a replacement by rename succeeds only while no
// reader keeps a file open without FILE_SHARE_DELETE.
//
// Divisions: errors and names; status; files and directories; listings; locks; input;
// processes; the rest.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, which they need.
#include <bcrypt.h>
#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/dir_stream.h"
#include "common/throw_errno.h"
#include "common/windows_text.h"
#include "sys/platform.h"

namespace kivo::platform {

const char* const kName = "win32";

// ---- Errors and names ----

namespace {

// errno for what GetLastError() says, as the POSIX call in the same place would have set it.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_LOCK_VIOLATION:
      return EWOULDBLOCK;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_NOT_SUPPORTED:
      return ENOTSUP;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    default:
      return EIO;
  }
}

// -1 with errno from GetLastError().
int fail() {
  errno = errno_of(::GetLastError());
  return -1;
}

int fail_with(int error) {
  errno = error;
  return -1;
}

using common::narrow;
using common::widen;

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// `path` as CreateFileW and its kin take it: backslashes only (the host hands kivo paths with
// both), and a long one made absolute behind \\?\, where the system parses nothing and
// MAX_PATH does not apply.
std::wstring system_path(std::wstring path) {
  std::replace(path.begin(), path.end(), L'/', L'\\');
  if (path.size() < 240 || path.starts_with(L"\\\\?\\")) return path;
  const DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  const DWORD got = ::GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  full.resize(got);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring system_path(const std::filesystem::path& path) { return system_path(path.native()); }

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// The full name of the file or directory open at `handle`, \\?\ and all; empty with errno set.
std::wstring name_of(HANDLE handle) {
  std::wstring name(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetFinalPathNameByHandleW(handle, name.data(),
                                                static_cast<DWORD>(name.size()), VOLUME_NAME_DOS);
    if (n == 0) {
      fail();
      return {};
    }
    if (n < name.size()) {
      name.resize(n);
      return name;
    }
    name.resize(n + 1);
  }
}

// `name` relative to the directory open at `dir_fd` (or the working directory), or itself when
// absolute, as openat(2) takes it; empty with errno set when the directory has no name.
std::wstring path_at(int dir_fd, const char* name) {
  std::wstring wide = widen(name);
  const std::filesystem::path as_path(wide);
  if (dir_fd == kCurrentDirectory || as_path.has_root_path()) return system_path(std::move(wide));
  const HANDLE dir = handle_of(dir_fd);
  if (dir == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return {};
  }
  std::wstring full = name_of(dir);
  if (full.empty()) return {};
  if (!is_separator(full.back())) full += L'\\';
  full += wide;
  return system_path(std::move(full));
}

// A C runtime descriptor that owns `handle`; closes it and fails on a full table.
int descriptor_of(HANDLE handle, int crt_flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), crt_flags);
  if (fd < 0) {
    ::CloseHandle(handle);
    return fail_with(EMFILE);
  }
  return fd;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

std::string utf8_name(const std::filesystem::path& path) { return narrow(path.native()); }
std::filesystem::path path_of_name(std::string_view name) { return widen(name); }
std::string name_in(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  return out.append(name);
}

std::optional<std::filesystem::path> extended_path(const std::filesystem::path& path) {
  std::wstring system = system_path(path);
  if (!system.starts_with(L"\\\\?\\")) return std::nullopt;
  return std::filesystem::path(std::move(system));
}

// ---- Status ----

namespace {

// 100 ns ticks since 1601 as a timespec since 1970.
timespec to_timespec(LONGLONG ticks) {
  constexpr LONGLONG kEpochTicks = 116'444'736'000'000'000LL;
  const LONGLONG since_epoch = ticks - kEpochTicks;
  LONGLONG sec = since_epoch / 10'000'000;
  LONGLONG rest = since_epoch % 10'000'000;
  if (rest < 0) {
    rest += 10'000'000;
    --sec;
  }
  return {static_cast<time_t>(sec), static_cast<long>(rest * 100)};
}

bool is_link_tag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

int status_of_handle(HANDLE handle, FileStat& st) {
  st = FileStat{};
  switch (::GetFileType(handle)) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_PIPE:
      st.st_mode = S_IFIFO | 0600;
      return 0;
    case FILE_TYPE_CHAR:
      st.st_mode = S_IFCHR | 0600;
      return 0;
    default:
      if (::GetLastError() != NO_ERROR) return fail();
      st.st_mode = S_IFCHR | 0600;
      return 0;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandle(handle, &info) ||
      !::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    return fail();
  }
  // st_ino of the C runtime is 0; the file's id is what tells one file from another.
  FILE_ID_INFO id{};
  if (::GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    st.st_dev = id.VolumeSerialNumber;
    std::memcpy(&st.st_ino, id.FileId.Identifier, sizeof st.st_ino);
  } else {
    st.st_dev = info.dwVolumeSerialNumber;
    st.st_ino = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }
  const DWORD attributes = info.dwFileAttributes;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      ::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
      is_link_tag(tag.ReparseTag)) {
    st.st_mode = S_IFLNK | 0777;
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    st.st_mode = S_IFDIR | 0755;
  } else {
    st.st_mode = S_IFREG | ((attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644);
  }
  st.st_nlink = info.nNumberOfLinks;
  st.st_size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                         info.nFileSizeLow);
  st.st_mtim = to_timespec(basic.LastWriteTime.QuadPart);
  st.st_ctim = to_timespec(basic.ChangeTime.QuadPart);
  return 0;
}

// A handle to read the status of what is at `path`, whatever it is and whoever has it open.
HANDLE open_for_status(const std::wstring& path, bool follow) {
  return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                       nullptr);
}

int status_of_path(const std::wstring& path, FileStat& st, bool follow) {
  if (path.empty()) return -1;
  const HANDLE handle = open_for_status(path, follow);
  if (handle == INVALID_HANDLE_VALUE) return fail();
  const int result = status_of_handle(handle, st);
  const int error = errno;
  ::CloseHandle(handle);
  errno = error;
  return result;
}

}  // namespace

timespec modified_time(const FileStat& st) { return st.st_mtim; }
timespec changed_time(const FileStat& st) { return st.st_ctim; }

timespec timestamp_floor() {
  // The exact clock less 16 ms: Windows stamps files from a clock that moves in ticks of about
  // 15.6 ms, and wine from Linux's coarse clock, which lags by up to a tick of the kernel's.
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  const LONGLONG ticks = (static_cast<LONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return to_timespec(ticks - 160'000);
}

// NTFS keeps 100 ns but stamps in ticks of 15.6 ms, coarser than timestamp_floor can tell.
bool keeps_fine_times(int) { return false; }

int populate_flag() { return 0; }

int status_of(int fd, FileStat& st) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return fail_with(EBADF);
  return status_of_handle(handle, st);
}

int status_at(int dir_fd, const char* name, FileStat& st, bool follow) {
  return status_of_path(path_at(dir_fd, name), st, follow);
}

int status_of(const std::filesystem::path& path, FileStat& st) {
  return status_of_path(system_path(path), st, true);
}

bool exists_at(int dir_fd, const char* name) {
  const std::wstring path = path_at(dir_fd, name);
  if (path.empty()) return false;
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  fail();
  return false;
}

// ---- Files and directories ----

UserId current_user() { return 0; }
// Windows has no user who may give files away, and kivo compares no owners there.
bool running_as_root() { return false; }
bool owned_by_current_user(const FileStat&) { return true; }
int give_to_owner_of(int, const FileStat&) { return 0; }

// The one permission bit Windows keeps is whether the owner may write: the read-only attribute.
int set_permissions(int fd, unsigned mode) {
  const HANDLE handle = handle_of(fd);
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) return fail();
  const DWORD before = basic.FileAttributes;
  if ((mode & 0200) != 0) {
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  } else {
    basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  }
  if (basic.FileAttributes == before) return 0;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) ? 0 : fail();
}

namespace {

int open_path(const std::wstring& path, int flags) {
  if (path.empty()) return -1;
  const int access_mode = flags & (O_RDONLY | O_WRONLY | O_RDWR);
  DWORD access = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  if (access_mode == O_RDONLY || access_mode == O_RDWR) access |= GENERIC_READ;
  if ((flags & O_APPEND) != 0) {
    // Appends only: the system puts each write at the end, whoever else appends meanwhile.
    access |= FILE_APPEND_DATA;
  } else if (access_mode != O_RDONLY) {
    access |= GENERIC_WRITE;
  }
  DWORD disposition = OPEN_EXISTING;
  if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) {
    disposition = CREATE_NEW;
  } else if ((flags & O_CREAT) != 0) {
    disposition = (flags & O_TRUNC) != 0 ? CREATE_ALWAYS : OPEN_ALWAYS;
  } else if ((flags & O_TRUNC) != 0) {
    disposition = TRUNCATE_EXISTING;
  }
  const bool no_follow = (flags & kNoFollow) != 0;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
  if (no_follow) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  const HANDLE handle =
      ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, attributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // A directory opened for writing: POSIX says EISDIR.
    const DWORD found = ::GetFileAttributesW(path.c_str());
    if (error == ERROR_ACCESS_DENIED && found != INVALID_FILE_ATTRIBUTES &&
        (found & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return fail_with(EISDIR);
    }
    return fail_with(errno_of(error));
  }
  if (no_follow) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_link_tag(tag.ReparseTag)) {
      ::CloseHandle(handle);
      return fail_with(ELOOP);
    }
  }
  int crt_flags = _O_BINARY;
  if (access_mode == O_RDONLY) crt_flags |= _O_RDONLY;
  if ((flags & O_APPEND) != 0) crt_flags |= _O_APPEND;
  return descriptor_of(handle, crt_flags);
}

HANDLE open_directory_handle(const std::wstring& path) {
  const HANDLE handle =
      ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    fail();
    return handle;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::CloseHandle(handle);
    errno = ENOTDIR;
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

}  // namespace

int open_file(int dir_fd, const char* name, int flags, unsigned) {
  return open_path(path_at(dir_fd, name), flags);
}

int open_file(const std::filesystem::path& path, int flags, unsigned) {
  return open_path(system_path(path), flags);
}

int open_directory(const std::filesystem::path& path) {
  const HANDLE handle = open_directory_handle(system_path(path));
  if (handle == INVALID_HANDLE_VALUE) return -1;
  return descriptor_of(handle, _O_RDONLY | _O_BINARY);
}

int open_directory_named(const char* name) {
  const HANDLE handle = open_directory_handle(path_at(kCurrentDirectory, name));
  if (handle == INVALID_HANDLE_VALUE) return -1;
  return descriptor_of(handle, _O_RDONLY | _O_BINARY);
}

int open_directory_for_lookup(const std::filesystem::path& path) { return open_directory(path); }

std::optional<std::string> name_through_descriptor(int, std::string_view) { return std::nullopt; }
bool has_descriptor_names() { return false; }

std::ptrdiff_t read_at(int fd, char* out, std::size_t size, std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
  if (!::ReadFile(handle_of(fd), out, want, &got, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return fail();
  }
  return static_cast<std::ptrdiff_t>(got);
}

int remove_file(const std::filesystem::path& path) {
  return ::DeleteFileW(system_path(path).c_str()) ? 0 : fail();
}

int remove_file_at(int dir_fd, const char* name) {
  const std::wstring path = path_at(dir_fd, name);
  if (path.empty()) return -1;
  return ::DeleteFileW(path.c_str()) ? 0 : fail();
}

int make_directory(const std::filesystem::path& path, unsigned) {
  return ::CreateDirectoryW(system_path(path).c_str(), nullptr) ? 0 : fail();
}

namespace {

// FileRenameInfoEx of FILE_INFO_BY_HANDLE_CLASS, which MinGW's headers name only for a later
// _WIN32_WINNT than kivo builds for.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

enum class Renamed { done, failed, unsupported };

// Renames the file at `source` over `target` with POSIX semantics (Windows 10 1607 and later, on
// NTFS): the target is replaced even while other handles, opened sharing delete, hold it, and
// they go on reading the old file. `unsupported` where the system or the file system has no
// such rename; then GetLastError() is not kept.
Renamed rename_over_open_files(const std::wstring& source, const std::wstring& target) {
  const HANDLE handle =
      ::CreateFileW(source.c_str(), DELETE | GENERIC_WRITE | SYNCHRONIZE, kShareAll, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Renamed::failed;
  const std::size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, target.data(), name_bytes);
  Renamed result = Renamed::done;
  if (!::SetFileInformationByHandle(handle, kFileRenameInfoEx, info,
                                    static_cast<DWORD>(buffer.size()))) {
    const DWORD error = ::GetLastError();
    result = error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
                     error == ERROR_INVALID_FUNCTION
                 ? Renamed::unsupported
                 : Renamed::failed;
  } else {
    // Writes the renamed file's metadata through, as MOVEFILE_WRITE_THROUGH would.
    ::FlushFileBuffers(handle);
  }
  const DWORD error = ::GetLastError();
  ::CloseHandle(handle);
  ::SetLastError(error);
  return result;
}

}  // namespace

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::wstring source = system_path(from), target = system_path(to);
  // A reader that opened the file without FILE_SHARE_DELETE (an editor, a virus scanner) holds
  // the rename off for as long as it keeps the file, and so does any reader where there is no
  // POSIX rename (an older Windows, FAT, a network share): retried for a second before it fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto nap = std::chrono::milliseconds(1);
  bool posix_rename = true;
  while (true) {
    Renamed renamed = Renamed::unsupported;
    if (posix_rename) {
      renamed = rename_over_open_files(source, target);
      posix_rename = renamed != Renamed::unsupported;
    }
    if (renamed == Renamed::unsupported) {
      renamed = ::MoveFileExW(source.c_str(), target.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                    ? Renamed::done
                    : Renamed::failed;
    }
    if (renamed == Renamed::done) return 0;
    const DWORD error = ::GetLastError();
    const bool transient = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                           error == ERROR_LOCK_VIOLATION;
    if (!transient || std::chrono::steady_clock::now() >= deadline) {
      return fail_with(errno_of(error));
    }
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::milliseconds(50));
  }
}

int sync_durably(int fd) {
  const HANDLE handle = handle_of(fd);
  if (::FlushFileBuffers(handle)) return 0;
  // A directory has nothing to flush: its entries are the file system's journal's, and a
  // replacement is written through (replace_file). A handle opened for reading cannot flush,
  // and has written nothing.
  const DWORD error = ::GetLastError();
  BY_HANDLE_FILE_INFORMATION info{};
  if (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE) {
    if (::GetFileInformationByHandle(handle, &info)) return 0;
  }
  return fail_with(errno_of(error));
}

int sync_data_durably(int fd) { return sync_durably(fd); }

// ---- Listings ----

}  // namespace kivo::platform

// A directory's listing read through its handle in batches (FileIdBothDirectoryInfo), which give
// each entry's file id beside its name, and its descriptor, which owns the handle.
struct DIR {
  int fd = -1;
  bool restart = true;
  bool done = false;
  std::size_t at = 0;  // offset of the next entry in `batch`, or past its end
  std::size_t filled = 0;
  alignas(8) unsigned char batch[64 * 1024];
  std::string name;
};

int closedir(DIR* dir) {
  if (dir == nullptr) return -1;
  const int result = ::close(dir->fd);
  delete dir;
  return result;
}

namespace kivo::platform {

namespace {

DIR* stream_of(int fd) {
  if (fd < 0) return nullptr;
  DIR* dir = new (std::nothrow) DIR;
  if (dir == nullptr) {
    ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  dir->fd = fd;
  return dir;
}

EntryType type_of(const FILE_ID_BOTH_DIR_INFO& entry) {
  // For a reparse point the listing holds its tag where the size of its extended attributes
  // would be.
  if ((entry.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return is_link_tag(entry.EaSize) ? EntryType::symlink : EntryType::unknown;
  }
  if ((entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryType::directory;
  return EntryType::regular;
}

}  // namespace

std::optional<DirEntry> next_entry(DIR* dir) {
  while (true) {
    if (dir->at >= dir->filled) {
      if (dir->done) {
        errno = 0;
        return std::nullopt;
      }
      const bool got = ::GetFileInformationByHandleEx(
          handle_of(dir->fd),
          dir->restart ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo, dir->batch,
          sizeof dir->batch);
      dir->restart = false;
      if (!got) {
        const DWORD error = ::GetLastError();
        dir->done = true;
        if (error == ERROR_NO_MORE_FILES) {
          errno = 0;
        } else {
          errno = errno_of(error);
        }
        return std::nullopt;
      }
      dir->at = 0;
      dir->filled = sizeof dir->batch;
    }
    const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(dir->batch + dir->at);
    dir->at = entry->NextEntryOffset == 0 ? dir->filled : dir->at + entry->NextEntryOffset;
    const std::wstring_view wide(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
    if (wide == L"." || wide == L"..") continue;
    dir->name = narrow(wide);
    return DirEntry{dir->name.c_str(), type_of(*entry),
                    static_cast<std::uint64_t>(entry->FileId.QuadPart)};
  }
}

DIR* open_directory_stream(const std::filesystem::path& path) {
  return stream_of(open_directory(path));
}

DIR* open_directory_stream(int dir_fd) {
  // A handle of its own: a listing's position belongs to the handle.
  const HANDLE handle = handle_of(dir_fd);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return nullptr;
  }
  const std::wstring name = name_of(handle);
  if (name.empty()) return nullptr;
  const HANDLE own = open_directory_handle(name);
  if (own == INVALID_HANDLE_VALUE) return nullptr;
  return stream_of(descriptor_of(own, _O_RDONLY | _O_BINARY));
}

int stream_descriptor(DIR* dir) { return dir->fd; }

void* map_memory(std::size_t size) {
  return ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void unmap_memory(void* memory, std::size_t) { ::VirtualFree(memory, 0, MEM_RELEASE); }

// ---- Locks ----

namespace {

// The byte locked: far past any content, since Windows' locks are mandatory and a lock on the
// data would fail every other reader's read.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kLockOffsetLow = 0xFFFFFFFE;

}  // namespace

int try_lock_exclusive(int fd) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return fail_with(EBADF);
  OVERLAPPED at{};
  at.Offset = kLockOffsetLow;
  at.OffsetHigh = kLockOffsetHigh;
  if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return 0;
  }
  const DWORD error = ::GetLastError();
  return fail_with(error == ERROR_LOCK_VIOLATION ? EWOULDBLOCK : errno_of(error));
}

int lock_exclusive(int fd, std::chrono::milliseconds wait) {
  // Polled, 1 ms doubling to 10 ms between tries, not queued: an overlapped LockFileEx with a
  // timed wait and CancelIoEx would queue it, but wine reports such a request as done without
  // granting the lock (its OVERLAPPED never turns pending, and CancelIoEx finds nothing to
  // cancel), and the tests run under wine.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto nap = std::chrono::milliseconds(1);
  while (try_lock_exclusive(fd) != 0) {
    if (errno != EWOULDBLOCK) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail_with(ETIMEDOUT);
    std::this_thread::sleep_for(std::min(nap, left));
    nap = std::min(nap * 2, std::chrono::milliseconds(10));
  }
  return 0;
}

// ---- Input ----

namespace {

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

int wait_for_input(int fd, std::chrono::milliseconds timeout, bool& writer_gone) {
  writer_gone = false;
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return fail_with(EBADF);
  const DWORD type = ::GetFileType(handle);
  if (type == FILE_TYPE_PIPE) {
    // A pipe has no wait for data: it is peeked at until something is there or the time is up.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto nap = std::chrono::milliseconds(1);
    while (true) {
      DWORD available = 0;
      if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) {
        const DWORD error = ::GetLastError();
        // wine hands a process a Unix pipe that it cannot peek at: such a pipe is read at once,
        // the read waiting for its data as a POSIX one would.
        if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return 1;
        if (error != ERROR_BROKEN_PIPE) return fail_with(errno_of(error));
        writer_gone = true;
        return 1;
      }
      if (available > 0) return 1;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      std::this_thread::sleep_for(std::min(nap, left));
      nap = std::min(nap * 2, std::chrono::milliseconds(10));
    }
  }
  if (type == FILE_TYPE_CHAR && is_console(handle)) {
    const DWORD waited = ::WaitForSingleObject(handle, static_cast<DWORD>(timeout.count()));
    if (waited == WAIT_FAILED) return fail();
    return waited == WAIT_OBJECT_0 ? 1 : 0;
  }
  // A file or the null device: every read returns at once, data or the end.
  writer_gone = true;
  return 1;
}

bool is_terminal(int fd) {
  const HANDLE handle = handle_of(fd);
  return handle != INVALID_HANDLE_VALUE && is_console(handle);
}

bool is_closed(int fd) {
  const intptr_t handle = ::_get_osfhandle(fd);
  // -2: the runtime has the descriptor but the process was started without that stream.
  return handle == -1 || handle == -2 || handle == 0;
}

int open_null_device(int flags) { return open_path(L"NUL", flags); }

int open_ended_pipe() {
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) return fail();
  ::CloseHandle(write_end);
  return descriptor_of(read_end, _O_RDONLY | _O_BINARY);
}

int duplicate_to(int fd, int target) { return ::_dup2(fd, target) == 0 ? target : -1; }

// msvcrt.dll opens the standard descriptors in text mode as it loads, before any code of kivo's
// runs, and a later _fmode only reaches files opened after it (MinGW-w64's binmode.o, which would
// set it, is empty besides); so each is set here. A descriptor that is not open stays as it is.
void use_binary_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) (void)::_setmode(fd, _O_BINARY);
}

// Windows has neither SIGPIPE nor SIGXFSZ: a failed write fails with an error there already.
void ignore_write_signals() {}

// ---- Processes ----

bool process_alive(long long pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return false;
  const HANDLE process =
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;  // another user's
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return running;
}

std::vector<std::string> environment_entries() { return common::environment_entries(); }

std::optional<std::string> environment_variable(const char* name) {
  const std::wstring wide_name = widen(name);
  std::wstring value(256, L'\0');
  while (true) {
    ::SetLastError(NO_ERROR);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);
  }
}

void environment_variables(std::span<const char* const> names,
                           std::span<std::optional<std::string>> values) {
  for (std::size_t i = 0; i < names.size(); ++i) values[i] = environment_variable(names[i]);
}

std::vector<std::string> utf8_arguments() {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

const char* home_variable() {
  return ::GetEnvironmentVariableW(L"HOME", nullptr, 0) != 0 ? "HOME" : "USERPROFILE";
}

namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr) ::CloseHandle(h);
  }
};

HANDLE inheritable_null(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                       0, nullptr);
}

}  // namespace

ChildEnd run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, std::chrono::milliseconds wait) {
  std::wstring line;
  for (const auto& a : args) common::append_quoted(line, widen(a));
  std::wstring block = common::environment_block(env);

  // The job kills the child when its last handle closes: when this process ends, however it
  // ends, the child ends with it.
  const Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (job.h == nullptr) {
    fail();
    return ChildEnd::not_started;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  const Handle in(inheritable_null(GENERIC_READ)), out(inheritable_null(GENERIC_WRITE));
  Handle err;
  const HANDLE own_err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (own_err != nullptr && own_err != INVALID_HANDLE_VALUE) {
    HANDLE copy = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), own_err, ::GetCurrentProcess(), &copy, 0, TRUE,
                          DUPLICATE_SAME_ACCESS)) {
      err.h = copy;
    }
  }
  STARTUPINFOW startup = common::startup_on(in.h, out.h, err.h);
  PROCESS_INFORMATION started{};
  const std::wstring program_path = system_path(program);
  if (!::CreateProcessW(program_path.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                        block.data(), nullptr, &startup, &started)) {
    fail();
    return ChildEnd::not_started;
  }
  const Handle process(started.hProcess), thread(started.hThread);
  ::AssignProcessToJobObject(job.h, process.h);
  ::ResumeThread(thread.h);
  if (::WaitForSingleObject(process.h, static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.h, 1);
    ::WaitForSingleObject(process.h, INFINITE);
    return ChildEnd::overran;
  }
  DWORD code = 1;
  ::GetExitCodeProcess(process.h, &code);
  return code == 0 ? ChildEnd::clean : ChildEnd::unclean;
}

// Windows has no request of this kind; run_child's job does it for its children.
bool die_with_parent() { return false; }

int process_exit_descriptor(int) { return -1; }

// ---- The rest ----

std::filesystem::path executable_path(const char*) {
  std::wstring name(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return {};
    if (n < name.size()) {
      name.resize(n);
      return std::filesystem::path(name);
    }
    name.resize(name.size() * 2);
  }
}

void random_bytes(void* out, std::size_t size) {
  auto* at = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1U << 20));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, at, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      common::throw_errno(EIO, "cannot read random bytes");
    }
    at += chunk;
    size -= chunk;
  }
}

std::array<bool, 3> closed_standard_streams() { return {is_closed(0), is_closed(1), is_closed(2)}; }

}  // namespace kivo::platform
