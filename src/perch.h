#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kivo {

// A kivo's perch: a directory under ZOR_HOME/kivohold holding `ready` and a record `info.json`.
struct Perch {
  std::filesystem::path dir;
  std::string kivo_id;  // the directory's name
  std::string mode;     // the record's "mode", empty when it has none
};

// The ready perch under `kivohold` whose record's "session_id" equals `session_id`. The perch
// index beside `kivohold` (in its parent, ZOR_HOME) is tried first; a remembered perch that still
// checks out is returned as is. Otherwise scan_perches decides, and the index learns its answer.
// The session id is only compared, never used in a path.
std::optional<Perch> find_perch(const std::filesystem::path& kivohold, std::string_view session_id,
                                std::ostream& err);

// The full scan behind find_perch, without the index: among several matching perches, the one
// with the smallest directory name. A ready perch whose record cannot be read or parsed is
// reported on `err` and skipped.
std::optional<Perch> scan_perches(const std::filesystem::path& kivohold,
                                  std::string_view session_id, std::ostream& err);

// Whether a perch system runs on this machine: anything at all at `kivohold` says so (a
// directory, and even a file or a dangling link, which only such a system leaves), and so does a
// `kivohold` that cannot be inspected (`ec` set). The Stop hook and the spool then own the
// announcement; without one the SessionStart hook carries it to the user.
bool perch_system_runs(const std::filesystem::path& kivohold, std::error_code& ec);

// Whether `name` names one directory entry: not empty, not "." or "..", no '/' or NUL.
bool is_plain_component(std::string_view name);

inline constexpr const char* kPerchDir = "kivohold";

}  // namespace kivo
