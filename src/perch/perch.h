#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/diagnostic.h"
#include "sys/platform.h"

namespace kivo {

// A kivo's perch: a directory under ZOR_HOME/kivohold holding `ready` and a record `info.json`.
struct Perch {
  std::string kivohold;  // the kivohold it is in, as the platform's calls take a name (utf8_name)
  std::string kivo_id;   // the directory's name
  std::string mode;      // the record's "mode", empty when it has none
  // kivohold / kivo_id, made when asked: a quiet stop needs the perch's name and mode only, and a
  // path parses what it is made of.
  std::filesystem::path dir() const;
};

// Which perch serves a session when several claim it: among the ready perches whose record's
// "session_id" is the session's, one whose recorded process ("pid") is alive (it exists, even if
// it belongs to another user) wins over one whose process has ended or that records none; among
// equals, the smallest directory name (bytewise). So an announcement goes to a perch that someone
// drains rather than to a stale one left by a process that died, and the same layout always gives
// the same answer. A perch of a dead process still serves when no live one claims the session.

// The ready perch under `kivohold` for `session_id`, chosen by the rule above, by a full scan:
// every record in kivohold is read. A ready perch whose record cannot be read or parsed is
// reported on `err` and skipped. The session id is only compared, never used in a path. The
// hooks ask find_perch (perch_index/perch_lookup.h), which answers the same through an index
// without reading every record; this scan is what it is tested against.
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
// In each perch: the marker that it is ready, and its record.
inline constexpr const char* kPerchReadyFile = "ready";
inline constexpr const char* kPerchRecordFile = "info.json";

// What a perch's record says, as far as choosing a perch goes.
struct PerchRecord {
  std::optional<std::string> session;  // "session_id"
  std::string mode;                    // "mode", empty when it has none
  long long pid = 0;                   // "pid", 0 when none is recorded
};

// A record file's identity as one read of it found it: a rewrite in place or by rename moves its
// change time (and a rename its inode), so an unchanged stamp says the record reads the same.
// All zero when not known, which no file has.
struct RecordStamp {
  std::uint64_t ino = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t size = 0;
  friend bool operator==(const RecordStamp&, const RecordStamp&) = default;
};

// The stamp of a record from its stat data.
RecordStamp record_stamp_of(const platform::FileStat& st);

// What one entry of kivohold is.
struct PerchState {
  enum class Kind {
    not_a_perch,  // not a directory
    unready,      // no `ready` yet
    unsettled,    // ready, but its record is missing, unreadable or names no session
    foreign,      // ready, but its directory or its record is not the served user's: it never
                  // counts, whatever session it claims (`record` says which, `refusal` why)
    ready,
  };
  Kind kind = Kind::not_a_perch;
  PerchRecord record;
  RecordStamp stamp;    // of the record as read, when there was one to read
  std::string refusal;  // foreign: whose the directory or the record is
};

// The state of the entry `name` of `kivohold`, open as the directory `hold`. Problems with the
// record of a ready perch go to `err` unless it is null. A perch counts only when its directory
// and its record belong to the user kivo runs for (served_user of kivohold's data home), as ssh's
// StrictModes asks of a home: in a kivohold that others may write to, anyone could otherwise
// claim a session and have its news and its spool.
PerchState perch_state(int hold, const std::filesystem::path& kivohold, std::string_view name,
                       Diagnostics* err);

// The state of the ready perch `name` as `record` says, without reading the record, when the
// record still has the stamp `stamp` that it had when it said so (one faccessat and two fstatat:
// `ready`, the record, the directory's owner); nullopt when it may have changed (or `stamp` is
// all zero), and then perch_state reads it.
// `kivohold` is its name, as the platform's calls take it (platform::utf8_name).
std::optional<PerchState> perch_state_unchanged(int hold, std::string_view kivohold,
                                                std::string_view name, const RecordStamp& stamp,
                                                PerchRecord record);

// Says on `err` that the perch `name` does not count, when `state` is foreign and claims
// `session_id`: a claim of another session is no concern of this stop.
void report_foreign_claim(const PerchState& state, const std::filesystem::path& kivohold,
                          std::string_view name, std::string_view session_id, Diagnostics& err);

// A ready perch that claims a session and does not count (PerchState::Kind::foreign).
struct RefusedPerch {
  std::filesystem::path dir;
  std::string session;
  std::string refusal;  // whose the directory or the record is
};

// Every refused perch under `kivohold`, by name, for `kivo status`: a stop says why it passes one
// by only when it reads that record, and a session whose only claim is refused never gets its
// news, so the person who asks is told each time. Problems listing kivohold go to `err`.
std::vector<RefusedPerch> refused_perches(const std::filesystem::path& kivohold, Diagnostics& err);

// Says on `err` that `kivohold` (named as platform::utf8_name gives it), of mode `mode`, may be
// written by other users without the sticky bit, so that any of them can rename or replace the
// perches of another.
void report_open_kivohold(std::string_view kivohold, unsigned mode, Diagnostics& err);

// The perches that claim one session, and the rule above that picks one of them.
class PerchCandidates {
 public:
  void offer(std::string_view name, const PerchRecord& record);
  bool empty() const { return candidates_.empty(); }
  // Whether none is left that may serve: no candidate, or each records a process that has ended.
  // A perch that records no process is taken as it is.
  bool all_ended() const;
  // The perch of the rule above in the kivohold named `kivohold` (platform::utf8_name).
  std::optional<Perch> chosen(std::string_view kivohold) const;

 private:
  struct Candidate {
    std::string name;
    std::string mode;
    long long pid;
  };
  std::vector<Candidate> candidates_;
};

// Reports on `err` that `kivohold` cannot be listed, for `error`.
void report_unlistable(const std::filesystem::path& kivohold, int error, Diagnostics& err);

// Calls `each` with every entry of the stream `dir` (a listing of `kivohold`) that may be a
// perch: links are followed, as for any path, and the file system may not tell the type at all.
// A failed read is reported on `err` and ends the listing.
template <typename Each>
void for_each_possible_perch(DIR* dir, const std::filesystem::path& kivohold, Diagnostics& err,
                             Each&& each) {
  using platform::EntryType;
  while (true) {
    const auto entry = platform::next_entry(dir);
    if (!entry) {
      if (errno != 0) report_unlistable(kivohold, errno, err);
      return;
    }
    if (entry->type != EntryType::directory && entry->type != EntryType::unknown &&
        entry->type != EntryType::symlink) {
      continue;
    }
    each(*entry);
  }
}

}  // namespace kivo
