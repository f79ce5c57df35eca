#pragma once

#include <cstddef>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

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

// Reads `in` to its end but keeps at most `max_bytes`: the rest is drained and dropped, so a
// writer on the other end of a pipe never meets a closed pipe.
BoundedRead read_stream_bounded(std::istream& in, std::size_t max_bytes);

// Replaces `path` with `content` so that a reader sees the old file or the new one, never a
// part: a fresh temporary in the same directory, written, fsynced, renamed over `path`, then the
// directory fsynced. The temporary is removed on failure. Throws std::system_error.
void write_file_atomic(const std::filesystem::path& path, std::string_view content);

}  // namespace kivo
