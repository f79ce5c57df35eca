#include "perch/perch.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/dir_stream.h"
#include "common/throw_errno.h"
#include "common/unique_fd.h"
#include "sys/diagnostic.h"
#include "sys/file_io.h"
#include "sys/platform.h"
#include "sys/served_user.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxRecordBytes = 64 * 1024;
bool is_ready(int hold, std::string_view name) {
  return platform::exists_at(hold, (std::string(name) + "/" + kPerchReadyFile).c_str());
}

// For an entry that may be a perch.
bool is_directory(int hold, const platform::DirEntry& entry) {
  if (entry.type == platform::EntryType::directory) return true;
  platform::FileStat st{};
  return platform::status_at(hold, entry.name, st) == 0 && S_ISDIR(st.st_mode);
}

// The top-level fields of a record that kivo reads, collected while parsing: no document is built.
class RecordFields : public nlohmann::json::json_sax_t {
 public:
  PerchRecord fields;
  bool object = false;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t n) override {
    if (!at_top("pid")) return scalar();
    fields.pid = n > 0 && n <= INT32_MAX ? n : 0;
    return true;
  }
  bool number_unsigned(number_unsigned_t n) override {
    if (!at_top("pid")) return scalar();
    fields.pid = n > 0 && n <= INT32_MAX ? static_cast<long long>(n) : 0;
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& s) override {
    if (at_top("session_id")) {
      fields.session = std::move(s);
    } else if (at_top("mode")) {
      fields.mode = std::move(s);
    } else {
      return scalar();
    }
    return true;
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) object = true;
    return open();
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool at_top(std::string_view name) const { return depth_ == 1 && key_ == name; }
  // A later value under a key replaces an earlier one, as in a parsed document; a value of
  // another type leaves the field unset.
  bool scalar() {
    if (at_top("session_id")) fields.session.reset();
    if (at_top("mode")) fields.mode.clear();
    if (at_top("pid")) fields.pid = 0;
    return true;
  }
  bool open() {
    scalar();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::string key_;
};

// Why the ready perch `name`, whose record `record` names a session, does not count, or nothing:
// its record's owner is known from the read, its directory's costs one fstatat.
// `kivohold` is its path, or its name (platform::utf8_name), which becomes a path only to be shown.
const fs::path& path_of(const fs::path& kivohold) { return kivohold; }
fs::path path_of(std::string_view kivohold) { return platform::path_of_name(kivohold); }
platform::UserId served_user_above_either(const fs::path& kivohold) {
  return served_user_above(kivohold);
}
platform::UserId served_user_above_either(std::string_view kivohold) {
  return served_user_above_named(kivohold);
}

template <typename Kivohold>
std::string refusal_of(int hold, const Kivohold& kivohold, std::string_view name,
                       platform::UserId record_owner) {
  const platform::UserId user = served_user_above_either(kivohold);
  const auto whose = [&](const fs::path& what, platform::UserId owner) {
    return what.string() + " belongs to uid " + std::to_string(owner) + ", not to uid " +
           std::to_string(user) + " whom kivo runs for";
  };
  if (record_owner != user) return whose(path_of(kivohold) / name / kPerchRecordFile, record_owner);
  platform::FileStat dir{};
  if (platform::status_at(hold, std::string(name).c_str(), dir) != 0) {
    return (path_of(kivohold) / name).string() + ": " + common::errno_text(errno);
  }
  if (dir.st_uid != user) return whose(path_of(kivohold) / name, dir.st_uid);
  return {};
}

// The state of a ready perch from its record. Problems with it go to `err` unless it is null.
PerchState ready_perch_state(int hold, const fs::path& kivohold, std::string_view name,
                             Diagnostics* err, const FileRead& record) {
  PerchState state;
  state.kind = PerchState::Kind::unsettled;
  if (record.status == FileRead::Status::ok || record.status == FileRead::Status::too_large) {
    state.stamp = record_stamp_of(record.stat);
  }
  auto report = [&](const std::string& why) {
    if (err) diagnose(*err, "skipping perch: " + why);
  };
  const fs::path record_path = kivohold / name / kPerchRecordFile;
  switch (record.status) {
    case FileRead::Status::missing:
      return state;
    case FileRead::Status::failed:
      report(record.describe(record_path));
      return state;
    case FileRead::Status::too_large:
      report(record_path.string() + " is larger than 64 KiB");
      return state;
    case FileRead::Status::ok:
      break;
  }
  RecordFields fields;
  if (!nlohmann::json::sax_parse(record.data, &fields) || !fields.object) {
    report(record_path.string() + " is not a JSON object");
    return state;
  }
  state.record = std::move(fields.fields);
  if (!state.record.session) return state;
  state.refusal = refusal_of(hold, kivohold, name, record.stat.st_uid);
  state.kind = state.refusal.empty() ? PerchState::Kind::ready : PerchState::Kind::foreign;
  return state;
}

FileRead read_record(int hold, std::string_view name) {
  return read_file_at(hold, (std::string(name) + "/" + kPerchRecordFile).c_str(), kMaxRecordBytes);
}

// kivohold's stream, whose descriptor anchors every perch path, so that each costs only a walk
// below kivohold; none when there is no kivohold, which is no problem.
common::DirStream open_kivohold(const fs::path& kivohold, Diagnostics& err) {
  common::DirStream dir = common::DirStream(platform::open_directory_stream(kivohold));
  if (!dir && errno != ENOENT && errno != ENOTDIR) report_unlistable(kivohold, errno, err);
  return dir;
}

// The perch `name` when its record names `session_id` and it is ready. Problems with the record
// of a ready perch go to `err`. `ready` is tested last: most records belong to other sessions.
void match(int hold, const fs::path& kivohold, std::string_view name, std::string_view session_id,
           Diagnostics& err, PerchCandidates& candidates) {
  FileRead record = read_record(hold, name);
  if (record.status == FileRead::Status::missing) return;
  // Without any escape in the text a matching JSON string shows the id's bytes verbatim, so
  // most records of other sessions are passed over without parsing.
  if (record.status == FileRead::Status::ok && record.data.find('\\') == std::string::npos &&
      record.data.find(session_id) == std::string::npos) {
    return;
  }
  if (!is_ready(hold, name)) return;
  PerchState state = ready_perch_state(hold, kivohold, name, &err, record);
  report_foreign_claim(state, kivohold, name, session_id, err);
  if (state.kind == PerchState::Kind::ready && state.record.session == session_id) {
    candidates.offer(name, state.record);
  }
}

}  // namespace

RecordStamp record_stamp_of(const platform::FileStat& st) {
  const timespec changed = platform::changed_time(st);
  return {static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(changed.tv_sec) * 1'000'000'000 + changed.tv_nsec,
          static_cast<std::int64_t>(st.st_size)};
}

void report_unlistable(const fs::path& kivohold, int error, Diagnostics& err) {
  diagnose(err, "cannot list " + kivohold.string() + ": " + common::errno_text(error));
}

PerchState perch_state(int hold, const fs::path& kivohold, std::string_view name,
                       Diagnostics* err) {
  if (!platform::exists_at(hold, (std::string(name) + "/" + kPerchReadyFile).c_str())) {
    PerchState state;
    state.kind = errno == ENOTDIR ? PerchState::Kind::not_a_perch : PerchState::Kind::unready;
    return state;
  }
  return ready_perch_state(hold, kivohold, name, err, read_record(hold, name));
}

std::optional<PerchState> perch_state_unchanged(int hold, std::string_view kivohold,
                                                std::string_view name, const RecordStamp& stamp,
                                                PerchRecord record) {
  // The paths on the stack: this is the quiet stop's own perch.
  constexpr std::string_view kRecord = "/info.json";
  constexpr std::string_view kReady = "/ready";
  static_assert(kRecord.size() >= kReady.size());
  if (stamp == RecordStamp{} || !record.session || name.size() > platform::kMaxNameBytes) {
    return std::nullopt;
  }
  char path[platform::kMaxNameBytes + kRecord.size() + 1];
  std::memcpy(path, name.data(), name.size());
  std::memcpy(path + name.size(), kReady.data(), kReady.size());
  path[name.size() + kReady.size()] = '\0';
  if (!platform::exists_at(hold, path)) return std::nullopt;
  std::memcpy(path + name.size(), kRecord.data(), kRecord.size());
  path[name.size() + kRecord.size()] = '\0';
  platform::FileStat st{};
  if (platform::status_at(hold, path, st) != 0 || !S_ISREG(st.st_mode) ||
      record_stamp_of(st) != stamp) {
    return std::nullopt;
  }
  PerchState state;
  state.record = std::move(record);
  state.stamp = stamp;
  state.refusal = refusal_of(hold, kivohold, name, st.st_uid);
  state.kind = state.refusal.empty() ? PerchState::Kind::ready : PerchState::Kind::foreign;
  return state;
}

void report_foreign_claim(const PerchState& state, const fs::path& kivohold, std::string_view name,
                          std::string_view session_id, Diagnostics& err) {
  if (state.kind != PerchState::Kind::foreign || state.record.session != session_id) return;
  diagnose(err,
           "not using perch " + (kivohold / name).string() + " of this session: " + state.refusal);
}

void report_open_kivohold(std::string_view kivohold, unsigned mode, Diagnostics& err) {
  if ((mode & (S_IWGRP | S_IWOTH)) == 0 || (mode & S_ISVTX) != 0) return;
  diagnose(err, std::string(kivohold) +
                    " may be written by other users and lacks the sticky bit: any of them can "
                    "rename or replace another's perch (chmod +t it)");
}

void PerchCandidates::offer(std::string_view name, const PerchRecord& record) {
  candidates_.push_back({std::string(name), record.mode, record.pid});
}

bool PerchCandidates::all_ended() const {
  return std::all_of(candidates_.begin(), candidates_.end(), [](const Candidate& c) {
    return c.pid > 0 && !platform::process_alive(c.pid);
  });
}

std::optional<Perch> PerchCandidates::chosen(std::string_view kivohold) const {
  const Candidate* best = nullptr;
  bool best_alive = false;
  for (const auto& c : candidates_) {
    // With one candidate its process does not matter; otherwise alive first, then the name.
    const bool alive = candidates_.size() > 1 && platform::process_alive(c.pid);
    if (!best || (alive && !best_alive) || (alive == best_alive && c.name < best->name)) {
      best = &c;
      best_alive = alive;
    }
  }
  if (!best) return std::nullopt;
  return Perch{std::string(kivohold), best->name, best->mode};
}

fs::path Perch::dir() const { return platform::path_of_name(kivohold) / kivo_id; }

bool perch_system_runs(const fs::path& kivohold, std::error_code& ec) {
  return fs::symlink_status(kivohold, ec).type() != fs::file_type::not_found;
}

bool is_plain_component(std::string_view name) {
  // memchr twice: this runs for every name an index holds when it is read whole.
  return !name.empty() && name != "." && name != ".." &&
         std::memchr(name.data(), '/', name.size()) == nullptr &&
         (!platform::kBackslashSeparates ||
          std::memchr(name.data(), '\\', name.size()) == nullptr) &&
         std::memchr(name.data(), '\0', name.size()) == nullptr;
}

std::optional<Perch> scan_perches(const fs::path& kivohold, std::string_view session_id,
                                  Diagnostics& err) {
  if (session_id.empty()) return std::nullopt;
  const auto dir = open_kivohold(kivohold, err);
  if (!dir) return std::nullopt;
  if (platform::FileStat st{}; platform::status_of(platform::stream_descriptor(dir.get()), st) == 0)
    report_open_kivohold(platform::utf8_name(kivohold), st.st_mode, err);
  PerchCandidates candidates;
  for_each_possible_perch(dir.get(), kivohold, err, [&](const platform::DirEntry& entry) {
    const int hold = platform::stream_descriptor(dir.get());
    if (is_directory(hold, entry)) {
      match(hold, kivohold, entry.name, session_id, err, candidates);
    }
  });
  return candidates.chosen(platform::utf8_name(kivohold));
}

std::vector<RefusedPerch> refused_perches(const fs::path& kivohold, Diagnostics& err) {
  std::vector<RefusedPerch> refused;
  const auto dir = open_kivohold(kivohold, err);
  if (!dir) return refused;
  const int hold = platform::stream_descriptor(dir.get());
  for_each_possible_perch(dir.get(), kivohold, err, [&](const platform::DirEntry& entry) {
    if (!is_directory(hold, entry)) return;
    PerchState state = perch_state(hold, kivohold, entry.name, nullptr);
    if (state.kind != PerchState::Kind::foreign) return;
    refused.push_back(
        {kivohold / entry.name, std::move(*state.record.session), std::move(state.refusal)});
  });
  std::sort(refused.begin(), refused.end(),
            [](const RefusedPerch& a, const RefusedPerch& b) { return a.dir < b.dir; });
  return refused;
}

}  // namespace kivo
