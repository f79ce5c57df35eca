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

// The ready perch under `kivohold` whose record's "session_id" equals `session_id`; among
// several, the one with the smallest directory name. A record that cannot be read or parsed is
// reported on `err` and skipped. The session id is only compared, never used in a path.
std::optional<Perch> find_perch(const std::filesystem::path& kivohold, std::string_view session_id,
                                std::ostream& err);

// Whether `name` names one directory entry: not empty, not "." or "..", no '/' or NUL.
bool is_plain_component(std::string_view name);

inline constexpr const char* kPerchDir = "kivohold";

}  // namespace kivo
