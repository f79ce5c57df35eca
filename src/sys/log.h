#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// The host drops a hook's standard error when it exits 0, so every diagnostic is also kept in
// ZOR_HOME/kivo.log, one line each: "<UTC time> <command> kivo: <message>". The log holds at most
// kLogMaxBytes; when a line would pass that, the file becomes kivo.log.1 (replacing the older
// generation) and a new one is started. Appends and rotation happen under the lock file
// .kivo.log.lock, so concurrent hooks write whole lines into files that stay under the cap.
// Nothing is opened before the first diagnostic, and a log that cannot be written is skipped
// without a word: it must never make a run fail or a quiet run less quiet. Once one line could
// not go in (the lock held by a stuck process, a log that is no regular file, a rotation that
// fails), the run's later lines skip the log, so a run waits for it once at the most; and a line
// that would take the log past its cap without a rotation is dropped.

// Sends the diagnostics of this process to the log in `home` (none when nullopt), under the
// name `command`. Only records the target: no file is touched here.
void set_log_target(const std::optional<std::filesystem::path>& home, std::string_view command);
// The same with the home found by `find_home` when the first line is written, and kept for the
// run: a run without diagnostics, as a quiet stop is, spends nothing on finding it.
void set_log_target_at_first_line(std::function<std::optional<std::filesystem::path>()> find_home,
                                  std::string_view command);

// Appends the line for `message` to the log, when a target is set. diagnose() calls it.
void append_to_log(std::string_view message);

// The last `count` lines of the log in `home`, older generation included, oldest first.
std::vector<std::string> read_log_tail(const std::filesystem::path& home, std::size_t count);

inline constexpr const char* kLogFile = "kivo.log";
inline constexpr const char* kOlderLogFile = "kivo.log.1";
inline constexpr const char* kLogLockFile = ".kivo.log.lock";
inline constexpr std::size_t kLogMaxBytes = 256 * 1024;

}  // namespace kivo
