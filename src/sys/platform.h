#pragma once
// What differs between the systems kivo runs on, behind one interface chosen at build time:
// platform_linux.cpp on Linux, platform_posix.cpp on macOS and any other POSIX system,
// platform_win32.cpp on Windows. The POSIX layer also builds on Linux (KIVO_PLATFORM=posix), where
// it takes none of Linux's own calls, so that the macOS code paths run through the whole suite on
// a machine without a Mac. On Windows a descriptor is one of the C runtime's, over the handle the
// layer opened, so that read(2), write(2) and close(2) work on it as on POSIX.
#ifndef _WIN32
#include <dirent.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
// The Windows layer's listing of a directory, closed by closedir (common/dir_stream.h).
struct DIR;
// The mode bits that Windows' C runtime has no name for: Windows has neither a sticky bit nor
// symbolic links in a mode, and the layer sets neither.
#ifndef S_ISVTX
#define S_ISVTX 01000
#endif
#ifndef S_IFLNK
#define S_IFLNK 0120000
#endif
#ifndef S_ISLNK
#define S_ISLNK(mode) (((mode)&S_IFMT) == S_IFLNK)
#endif
#endif

namespace kivo::platform {

// The layer built in: "linux", "posix" or "win32".
extern const char* const kName;

// Who owns a file, as kivo compares owners: the user id on POSIX; on Windows, where a file's
// owner is a SID that kivo does not compare, always 0.
#ifdef _WIN32
using UserId = unsigned;
#else
using UserId = uid_t;
#endif
// The effective user (geteuid).
UserId current_user();

#ifndef _WIN32

// SIGALRM at `first` and every `then` after it, until its end, so that a blocking call of the
// thread that made it (flock has no timeout of its own) returns EINTR. The handler does nothing
// and stays installed, without SA_RESTART: a stray signal costs an EINTR. Linux aims a timer at
// the calling thread; the POSIX layer has the process's one interval timer, which it lends to
// one Alarm at a time (a second waits for the first to end), and its handler passes a signal
// that lands on another thread on to the waiting one. Throws std::system_error.
class Alarm {
 public:
  Alarm(std::chrono::nanoseconds first, std::chrono::nanoseconds then);
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm();

 private:
  void* timer_ = nullptr;  // the layer's own handle
};
#endif

// A file's status as fstat(2) gives it: struct stat where there is one. Windows' own has no
// nanoseconds, no change time and no file number (st_ino is 0), so its layer fills one of its own
// with the fields kivo reads, named as POSIX names them.
#ifdef _WIN32
struct FileStat {
  std::uint64_t st_dev = 0;  // the volume's serial number
  std::uint64_t st_ino = 0;  // the file's id on that volume (FileIdInfo)
  unsigned st_mode = 0;      // S_IFREG, S_IFDIR, S_IFLNK or S_IFIFO, and 0644 or 0755
  unsigned st_nlink = 0;
  UserId st_uid = 0;
  UserId st_gid = 0;
  std::int64_t st_size = 0;
  timespec st_mtim{};  // the last write
  timespec st_ctim{};  // the last change of the content or the attributes (ChangeTime)
};
#else
using FileStat = struct ::stat;
#endif

// A file's last modification and status change, to the nanosecond where the file system keeps
// them (st_mtim on Linux, st_mtimespec on macOS; Windows stamps them in ticks of its clock's,
// about 15.6 ms).
timespec modified_time(const FileStat& st);
timespec changed_time(const FileStat& st);

// The earliest wall-clock time a file system can stamp on a change made from now on. Linux stamps
// files from its coarse clock, which this reads; elsewhere it is the exact clock less 10 ms, the
// longest tick of a clock that a file system stamps from (on Windows, that clock's tick of 15.6
// ms).
timespec timestamp_floor();

// Whether the file system holding `fd` stamps changes at the resolution of timestamp_floor()'s
// clock (ext4, XFS, btrfs, tmpfs and the like on Linux); false where it cannot say, and a caller
// then allows for coarse times.
bool keeps_fine_times(int fd);

// The mmap flag that faults a mapping's pages in at once (MAP_POPULATE), or 0 where there is none.
int populate_flag();

// A descriptor of the directory at `path` that serves only to look names up in it: O_PATH on
// Linux, a read-only open elsewhere. -1 with errno on failure.
int open_directory_for_lookup(const std::filesystem::path& path);

// A short absolute name for `name` inside the directory open at `dir_fd`, valid while it stays
// open: `/proc/self/fd/<dir_fd>/<name>` on Linux with /proc mounted, nullopt without /proc and
// elsewhere, where a file can only be named by its full path.
std::optional<std::string> name_through_descriptor(int dir_fd, std::string_view name);
bool has_descriptor_names();  // whether name_through_descriptor gives names here

// The running executable, to start it again: /proc/self/exe on Linux with /proc mounted (it
// survives a rename of the binary), otherwise the path the system recorded at exec (macOS) or
// `argv0` made absolute, looked up on PATH when it has no slash.
std::filesystem::path executable_path(const char* argv0);

// Makes what was written to `fd` survive a crash or power loss: fsync on Linux; on macOS fsync
// leaves the data in the drive's cache, so F_FULLFSYNC, with fsync where the file system refuses
// it. 0, or -1 with errno.
int sync_durably(int fd);
// The same for the data alone, where the file's size and times need not be on disk yet (a record
// rewritten in place at its length): fdatasync on Linux, as sync_durably elsewhere.
int sync_data_durably(int fd);

// Fills `size` bytes at `out` from the system's random source, which needs no /dev (an empty one
// in a container): getrandom on Linux, arc4random_buf on macOS, getentropy elsewhere. libc++'s
// std::random_device reads /dev/urandom, and without it a run could make no token and no
// temporary. Throws std::system_error.
void random_bytes(void* out, std::size_t size);

// Asks that the calling process, a child just forked, be killed when its parent ends: Linux's
// PR_SET_PDEATHSIG. False where there is no such request; the parent's bounded wait is then all.
bool die_with_parent();

// A descriptor that turns readable when the child `pid` ends (Linux's pidfd_open), or -1 where
// there is none (before Linux 5.3, elsewhere): the caller then polls waitpid.
int process_exit_descriptor(int pid);

// Files and directories. The calls below are the POSIX calls of the same name made the same way on
// every system (a descriptor never passes to a child, an open never takes a terminal or waits on
// a FIFO), so that a system without them needs only this layer. Each returns as its POSIX call
// does: a descriptor or 0, or -1 with errno.

#ifdef _WIN32
// Windows has neither: the values are the layer's own, outside the C runtime's O_ flags.
inline constexpr int kCurrentDirectory = -100;
inline constexpr int kNoFollow = 0x1000000;
#else
// Names relative to the working directory, for the calls that take a directory's descriptor.
inline constexpr int kCurrentDirectory = AT_FDCWD;
// For open_file: refuse a symbolic link in the last component (O_NOFOLLOW).
inline constexpr int kNoFollow = O_NOFOLLOW;
#endif

// The longest name of one directory entry, in bytes (NAME_MAX).
inline constexpr std::size_t kMaxNameBytes = 255;
// `path` as the calls below take a name relative to a directory: its bytes where paths are
// bytes, UTF-8 where the system's paths are of another form.
std::string utf8_name(const std::filesystem::path& path);
// The path of the name `name` (as utf8_name gives it).
std::filesystem::path path_of_name(std::string_view name);
// The name of `name` inside the directory named `dir`, as utf8_name(dir / name) gives it for a
// relative `name`: built as a string, since a path parses what it is made of, and a quiet stop
// needs its data home's names only to open them.
std::string name_in(std::string_view dir, std::string_view name);
// `path` in the form that lifts the system's own limit on a path's length, for a library that
// opens it by its name (SQLite): on Windows, past MAX_PATH, the full path behind \\?\; nullopt
// where the path needs no other form (POSIX, a short path).
std::optional<std::filesystem::path> extended_path(const std::filesystem::path& path);

// openat(2) with `flags` of O_RDONLY, O_WRONLY, O_RDWR, O_CREAT, O_EXCL, O_TRUNC, O_APPEND and
// kNoFollow, and O_CLOEXEC, O_NOCTTY and O_NONBLOCK added; O_NONBLOCK changes nothing for a
// regular file.
int open_file(int dir_fd, const char* name, int flags, unsigned mode = 0);
int open_file(const std::filesystem::path& path, int flags, unsigned mode = 0);
// A descriptor of the directory at `path`, to list, sync or name files relative to.
int open_directory(const std::filesystem::path& path);
int open_directory_named(const char* name);  // the directory `name`, as utf8_name gives it
// pread(2), one call: the bytes read, 0 at the end, -1 with errno.
std::ptrdiff_t read_at(int fd, char* out, std::size_t size, std::uint64_t offset);

// fstat, fstatat (`follow`: through a symbolic link in the last component) and stat.
int status_of(int fd, FileStat& st);
int status_at(int dir_fd, const char* name, FileStat& st, bool follow = true);
int status_of(const std::filesystem::path& path, FileStat& st);
// Whether `name` exists below the directory open at `dir_fd` (faccessat with F_OK); false with
// errno when it does not.
bool exists_at(int dir_fd, const char* name);

// unlink(2), unlinkat(2) and mkdir(2).
int remove_file(const std::filesystem::path& path);
int remove_file_at(int dir_fd, const char* name);
int make_directory(const std::filesystem::path& path, unsigned mode);
// rename(2): `to` is replaced at once, a reader sees the old file or the new one.
int replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Run by root (euid 0), the one user that may give files away; whether `st` is the effective
// user's own file; fchown to the owner and group of `like`; fchmod.
bool running_as_root();
bool owned_by_current_user(const FileStat& st);
int give_to_owner_of(int fd, const FileStat& like);
int set_permissions(int fd, unsigned mode);

// What a directory entry is, as far as the listing tells (d_type): `unknown` where the file
// system does not say, and the caller must look.
enum class EntryType { directory, regular, symlink, other, unknown };
struct DirEntry {
  const char* name;  // valid until the next read of the same stream
  EntryType type;
  std::uint64_t inode;  // d_ino: the file's number within its file system
};
// The next entry of `dir` other than "." and "..": nullopt at the end with errno 0, or on a
// failed read with errno saying why.
std::optional<DirEntry> next_entry(DIR* dir);
// opendir(3), and a stream of the directory open at `dir_fd` on a descriptor of its own, so that
// the caller's stays as it is. nullptr with errno on failure.
DIR* open_directory_stream(const std::filesystem::path& path);
DIR* open_directory_stream(int dir_fd);
// The descriptor under the stream (dirfd), valid while it is open.
int stream_descriptor(DIR* dir);

// Memory of `size` zeroed bytes with its pages in place at once where the system can
// (populate_flag), or nullptr; freed by unmap_memory with the same size.
void* map_memory(std::size_t size);
void unmap_memory(void* memory, std::size_t size);

// The exclusive lock of the file open at `fd` (flock(2), one per open file), taken at once or not
// at all. 0, or -1 with errno: EWOULDBLOCK while another holds it, EBADF where the lock wants a
// descriptor open for writing (NFS takes flock for a byte-range lock).
int try_lock_exclusive(int fd);
// The same lock, waiting at most `wait` for it (zero: one try), queued in the kernel so that it
// passes to a waiter the moment it is free: ETIMEDOUT when another held it all that time.
// Throws std::system_error when it cannot set the timer that bounds the wait.
int lock_exclusive(int fd, std::chrono::milliseconds wait);

// Waits at most `timeout` (zero: not at all) for input on `fd`, as poll(2) for POLLIN: 1 when a
// read would not block, with `writer_gone` set when no writer is left (POLLHUP: every read returns
// at once, data or the end), 0 when nothing came, -1 with errno.
int wait_for_input(int fd, std::chrono::milliseconds timeout, bool& writer_gone);
// Whether `fd` is a terminal (isatty).
bool is_terminal(int fd);

// Whether the descriptor `fd` is closed (fcntl(2) gives EBADF).
bool is_closed(int fd);
// Which of the standard streams (0, 1, 2) are closed, as is_closed would say of each.
std::array<bool, 3> closed_standard_streams();
// A descriptor of the null device (/dev/null) opened with `flags`; the reading end of a pipe whose
// writer is closed, which reads as the end of input; dup2(2).
int open_null_device(int flags);
int open_ended_pipe();
int duplicate_to(int fd, int target);

// Makes the standard descriptors pass bytes as they are, so that kivo reads and writes the same
// bytes on every system: on Windows the C runtime opens them in text mode, which writes each \n
// as \r\n and reads a \x1a as the end of input; POSIX has no such mode. Call after the closed
// ones are reopened.
#ifdef _WIN32
void use_binary_standard_streams();
#else
inline void use_binary_standard_streams() {}
#endif

// A write to a pipe nobody reads or past the file size limit fails with EPIPE or EFBIG instead
// of ending the process (SIGPIPE and SIGXFSZ ignored, where there are such signals).
void ignore_write_signals();

// Whether the process `pid` exists, under any user.
bool process_alive(long long pid);

// The environment of this process, as NAME=value entries, and one variable's value, in UTF-8.
std::vector<std::string> environment_entries();
std::optional<std::string> environment_variable(const char* name);
// The values of `names`, one slot each in `values` (which start empty), as environment_variable
// gives them: in one pass over the environment, where a lookup per name makes one pass each.
void environment_variables(std::span<const char* const> names,
                           std::span<std::optional<std::string>> values);
// The variable that names the user's home: HOME, or on Windows, which sets none unless asked,
// USERPROFILE where HOME is unset.
const char* home_variable();
#ifdef _WIN32
// The command line's arguments in UTF-8: the C runtime's argv holds them in the ANSI code page.
std::vector<std::string> utf8_arguments();
#endif
// Whether a backslash separates the components of a path, as on Windows, beside the slash.
#ifdef _WIN32
inline constexpr bool kBackslashSeparates = true;
#else
inline constexpr bool kBackslashSeparates = false;
#endif

// How a child of run_child ended: exited with 0, ended otherwise (it could not start the
// program, it failed, a signal ended it), was killed for running over, or never started.
enum class ChildEnd { clean, unclean, overran, not_started };
// Runs `program` with `args` (the first the name it sees as its own) and `env` as its whole
// environment, its standard input and output on the null device and its standard error this
// process's, to be killed when this process ends where the system can ask for that
// (die_with_parent). Waits at most `wait` for it, and kills it when it runs over. not_started
// comes with errno.
ChildEnd run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, std::chrono::milliseconds wait);

}  // namespace kivo::platform
