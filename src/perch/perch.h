#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sys/diagnostic.h"

namespace kivo {

// A kivo's perch: a directory under ZOR_HOME/kivohold holding `ready` and a record `info.json`.
struct Perch {
  std::filesystem::path dir;
  std::string kivo_id;  // the directory's name
  std::string mode;     // the record's "mode", empty when it has none
};

// Which perch serves a session when several claim it: among the ready perches whose record's
// "session_id" is the session's, one whose recorded process ("pid") is alive (it exists, even if
// it belongs to another user) wins over one whose process has ended or that records none; among
// equals, the smallest directory name (bytewise). So an announcement goes to a perch that someone
// drains rather than to a stale one left by a process that died, and the same layout always gives
// the same answer. A perch of a dead process still serves when no live one claims the session.

// The ready perch under `kivohold` for `session_id`, chosen by the rule above. The perch index
// beside `kivohold` (in its parent, ZOR_HOME; see perch_index.h) answers without reading every
// record: while kivohold's stamp is unchanged no perch came or went, so its answer is complete,
// for a session that has no perch too. Perches that were not ready, or whose record could not be
// read or named no session, are looked at again on every call; the perches it answers with are
// checked in full (ready, record, session, and the process when there are several). Anything it
// gets wrong leads to a new listing of kivohold, which reads only the records of perches it does
// not know yet; a listing that added one name is learnt into the index's overlay, anything else
// rewrites the index. A perch's record is taken to keep its session once the perch is ready, and
// a perch directory made again under a name that was there is taken for the same perch: either
// is noticed by a stop of its former session or once the names in kivohold change otherwise.
// The session id is only compared, never used in a path.
std::optional<Perch> find_perch(const std::filesystem::path& kivohold, std::string_view session_id,
                                Diagnostics& err);

// The full scan behind find_perch, without the index: every record in kivohold is read. A ready
// perch whose record cannot be read or parsed is reported on `err` and skipped.
std::optional<Perch> scan_perches(const std::filesystem::path& kivohold,
                                  std::string_view session_id, Diagnostics& err);

// Whether a perch system runs on this machine: anything at all at `kivohold` says so (a
// directory, and even a file or a dangling link, which only such a system leaves), and so does a
// `kivohold` that cannot be inspected (`ec` set). The Stop hook and the spool then own the
// announcement; without one the SessionStart hook carries it to the user.
bool perch_system_runs(const std::filesystem::path& kivohold, std::error_code& ec);

// Whether `name` names one directory entry: not empty, not "." or "..", no '/' or NUL.
bool is_plain_component(std::string_view name);

inline constexpr const char* kPerchDir = "kivohold";

}  // namespace kivo
