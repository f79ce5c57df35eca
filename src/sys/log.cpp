#include "sys/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "common/unique_fd.h"
#include "sys/file_io.h"
#include "sys/file_lock.h"
#include "sys/platform.h"

namespace kivo {
namespace fs = std::filesystem;
using common::UniqueFd;

namespace {

// A line longer than this is cut: one diagnostic must never take a good part of the log.
constexpr std::size_t kMaxMessageBytes = 4096;

// How long one line waits for the log's lock. Others hold it for one append, so a lock held
// longer is stuck; one wait per run at most, since the log is then given up on (unavailable).
constexpr std::chrono::milliseconds kLogLockWait{500};

struct LogTarget {
  fs::path home;                                       // empty: no log
  std::function<std::optional<fs::path>()> find_home;  // the home, while not asked yet
  std::string command;
  UniqueFd fd;               // kivo.log, opened at the first line
  bool unavailable = false;  // a line failed: the rest of the run skips the log
};

LogTarget& target() {
  static LogTarget t;
  return t;
}

std::string utc_timestamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  ::gmtime_r(&now.tv_sec, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     now.tv_nsec / 1000000);
}

std::string log_line(std::string_view command, std::string_view message) {
  std::string line = utc_timestamp() + " " + std::string(command) + " kivo: ";
  for (char c : message.substr(0, kMaxMessageBytes)) line += c == '\n' || c == '\r' ? ' ' : c;
  line += '\n';
  return line;
}

UniqueFd open_log(const fs::path& home) {
  UniqueFd fd =
      open_regular(home / kLogFile, O_WRONLY | O_APPEND | O_CREAT | platform::kNoFollow, 0600);
  if (fd.valid()) give_to_directory_owner(fd.get(), home);
  return fd;
}

// Under the log lock: makes `fd` the file now at kivo.log, rotated first when `incoming` more
// bytes would take it past the cap. False when the line cannot go in within the cap: a rotation
// that fails (kivo.log.1 a directory, a home that is not writable) drops the line rather than
// let the log grow.
bool prepare(LogTarget& t, std::size_t incoming) {
  platform::FileStat at_path{};
  platform::FileStat opened{};
  const fs::path path = t.home / kLogFile;
  // Another process may have rotated since this one opened the file.
  if (!t.fd.valid() || platform::status_of(path, at_path) != 0 ||
      platform::status_of(t.fd.get(), opened) != 0 || at_path.st_ino != opened.st_ino ||
      at_path.st_dev != opened.st_dev) {
    t.fd = open_log(t.home);
    if (!t.fd.valid() || platform::status_of(t.fd.get(), opened) != 0) return false;
  }
  if (static_cast<std::size_t>(opened.st_size) + incoming <= kLogMaxBytes || opened.st_size == 0) {
    return true;
  }
  if (platform::replace_file(path, t.home / kOlderLogFile) != 0) return false;
  t.fd = open_log(t.home);
  return t.fd.valid();
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  // Twice the cap: a generation is never larger than that, even one a user has appended to.
  const FileRead read = read_file(path, 2 * kLogMaxBytes);
  if (read.status != FileRead::Status::ok) return lines;
  std::string_view rest = read.data;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    lines.emplace_back(rest.substr(0, eol));
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 1);
  }
  return lines;
}

}  // namespace

void set_log_target(const std::optional<fs::path>& home, std::string_view command) {
  LogTarget& t = target();
  // Every hook starts here with no home: an empty path left as it is runs no path code.
  if (home) {
    t.home = *home;
  } else if (!t.home.empty()) {
    t.home = fs::path();
  }
  t.find_home = nullptr;
  t.command.assign(command);
  t.fd.reset();
  t.unavailable = false;
}

void set_log_target_at_first_line(std::function<std::optional<fs::path>()> find_home,
                                  std::string_view command) {
  set_log_target(std::nullopt, command);
  target().find_home = std::move(find_home);
}

void append_to_log(std::string_view message) {
  LogTarget& t = target();
  if (t.find_home) {
    t.home = t.find_home().value_or(fs::path());
    t.find_home = nullptr;
  }
  if (t.home.empty() || t.unavailable) return;
  try {
    const std::string line = log_line(t.command, message);
    auto lock = FileLock::exclusive(t.home / kLogLockFile, kLogLockWait);
    // O_APPEND: one write puts the line at the end in one piece; a short write is finished off.
    t.unavailable = !prepare(t, line.size()) || !write_whole(t.fd.get(), line);
  } catch (const std::exception&) {
    // No log is no reason to fail: the diagnostic has gone to standard error already.
    t.unavailable = true;
  }
}

std::vector<std::string> read_log_tail(const fs::path& home, std::size_t count) {
  std::vector<std::string> lines = lines_of(home / kOlderLogFile);
  for (auto& line : lines_of(home / kLogFile)) lines.push_back(std::move(line));
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
  return lines;
}

}  // namespace kivo
