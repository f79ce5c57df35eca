#include "perch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/unique_fd.h"
#include "diagnostic.h"
#include "file_io.h"
#include "perch_index.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxRecordBytes = 64 * 1024;
// A listing made this soon after kivohold's last change is not trusted: a change within the same
// tick of the file system's clock would not move the stamp. Timestamps in whole seconds (FAT
// keeps two) get a margin above two seconds; finer ones, which come from the kernel's coarse
// clock, a margin well above its tick.
constexpr std::int64_t kCoarseMarginNs = 2'100'000'000;
constexpr std::int64_t kFineMarginNs = 50'000'000;

// An open directory stream. Its descriptor anchors every perch path, so that each costs only a
// walk below kivohold.
class DirStream {
 public:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() {
    if (dir_) ::closedir(dir_);
  }
  DIR* get() const { return dir_; }
  int fd() const { return ::dirfd(dir_); }

 private:
  DIR* dir_;
};

std::string cannot_list(const fs::path& kivohold, int error) {
  return "cannot list " + kivohold.string() + ": " + std::strerror(error);
}

bool is_ready(int hold, std::string_view name) {
  return ::faccessat(hold, (std::string(name) + "/ready").c_str(), F_OK, 0) == 0;
}

// Links are followed, as for any path; the file system may not tell the type at all.
bool may_be_directory(const dirent& entry) {
  return entry.d_type == DT_DIR || entry.d_type == DT_UNKNOWN || entry.d_type == DT_LNK;
}

bool is_directory(int hold, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (!may_be_directory(entry)) return false;
  struct stat st {};
  return ::fstatat(hold, entry.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// The top-level fields of a record that kivo reads, collected while parsing: no document is built.
class RecordFields : public nlohmann::json::json_sax_t {
 public:
  std::optional<std::string> session;
  std::string mode;
  long long pid = 0;  // 0: none recorded
  bool object = false;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t n) override {
    if (!at_top("pid")) return scalar();
    pid = n > 0 && n <= INT32_MAX ? n : 0;
    return true;
  }
  bool number_unsigned(number_unsigned_t n) override {
    if (!at_top("pid")) return scalar();
    pid = n > 0 && n <= INT32_MAX ? static_cast<long long>(n) : 0;
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& s) override {
    if (at_top("session_id")) {
      session = std::move(s);
    } else if (at_top("mode")) {
      mode = std::move(s);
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
    if (at_top("session_id")) session.reset();
    if (at_top("mode")) mode.clear();
    if (at_top("pid")) pid = 0;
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

// Whether the process `pid` exists; EPERM says it does, under another user.
bool process_alive(long long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// What one entry of kivohold is, as far as choosing a perch goes.
struct Look {
  enum class Kind {
    not_a_perch,  // not a directory
    unready,      // no `ready` yet
    unsettled,    // ready, but its record is missing, unreadable or names no session
    ready,
  };
  Kind kind = Kind::not_a_perch;
  RecordFields record;
};

// Reads the record of a ready perch. Problems with it go to `err` unless it is null.
Look look_ready(const fs::path& kivohold, std::string_view name, std::ostream* err,
                FileRead record) {
  Look look;
  look.kind = Look::Kind::unsettled;
  auto report = [&](const std::string& why) {
    if (err) diagnose(*err, "skipping perch: " + why);
  };
  const fs::path shown = kivohold / name / "info.json";
  switch (record.status) {
    case FileRead::Status::missing:
      return look;
    case FileRead::Status::failed:
      report(record.describe(shown));
      return look;
    case FileRead::Status::too_large:
      report(shown.string() + " is larger than 64 KiB");
      return look;
    case FileRead::Status::ok:
      break;
  }
  if (!nlohmann::json::sax_parse(record.data, &look.record) || !look.record.object) {
    look.record = RecordFields{};
    report(shown.string() + " is not a JSON object");
    return look;
  }
  if (look.record.session) look.kind = Look::Kind::ready;
  return look;
}

FileRead read_record(int hold, std::string_view name) {
  return read_file_at(hold, (std::string(name) + "/info.json").c_str(), kMaxRecordBytes);
}

Look look_at(int hold, const fs::path& kivohold, std::string_view name, std::ostream* err) {
  if (::faccessat(hold, (std::string(name) + "/ready").c_str(), F_OK, 0) != 0) {
    Look look;
    look.kind = errno == ENOTDIR ? Look::Kind::not_a_perch : Look::Kind::unready;
    return look;
  }
  return look_ready(kivohold, name, err, read_record(hold, name));
}

// The perches that claim one session, and the rule that picks one of them.
class Choice {
 public:
  void offer(std::string_view name, RecordFields&& record) {
    candidates_.push_back({std::string(name), std::move(record.mode), record.pid});
  }
  bool empty() const { return candidates_.empty(); }

  std::optional<Perch> chosen(const fs::path& kivohold) const {
    const Candidate* best = nullptr;
    bool best_alive = false;
    for (const auto& c : candidates_) {
      // With one candidate its process does not matter; otherwise alive first, then the name.
      const bool alive = candidates_.size() > 1 && process_alive(c.pid);
      if (!best || (alive && !best_alive) || (alive == best_alive && c.name < best->name)) {
        best = &c;
        best_alive = alive;
      }
    }
    if (!best) return std::nullopt;
    return Perch{kivohold / best->name, best->name, best->mode};
  }

 private:
  struct Candidate {
    std::string name;
    std::string mode;
    long long pid;
  };
  std::vector<Candidate> candidates_;
};

// kivohold's stream; none when there is no kivohold, which is no problem.
std::optional<DirStream> open_kivohold(const fs::path& kivohold, std::ostream& err) {
  DIR* dir = ::opendir(kivohold.c_str());
  if (!dir) {
    if (errno != ENOENT && errno != ENOTDIR) diagnose(err, cannot_list(kivohold, errno));
    return std::nullopt;
  }
  return std::optional<DirStream>(std::in_place, dir);
}

// Calls `each` with the name of every entry of `dir` that may be a perch.
template <typename Each>
void list(const DirStream& dir, const fs::path& kivohold, std::ostream& err, Each&& each) {
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) diagnose(err, cannot_list(kivohold, errno));
      return;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !may_be_directory(*entry)) continue;
    each(*entry);
  }
}

// The index's answer for `session_id` when kivohold has not changed since it was written. Its
// perches are checked in full and its unsettled perches looked at again; nullopt when any of that
// disagrees with the index, which then needs a refresh.
std::optional<std::optional<Perch>> answer_from_index(int hold, const fs::path& kivohold,
                                                      std::string_view session_id,
                                                      const PerchIndexReader& reader) {
  const auto names = reader.perches_of(session_id);
  if (!names) return std::nullopt;
  for (const auto name : reader.unsettled()) {
    if (look_at(hold, kivohold, name, nullptr).kind == Look::Kind::ready) return std::nullopt;
  }
  Choice choice;
  for (const auto& name : *names) {
    Look look = look_at(hold, kivohold, name, nullptr);
    if (look.kind != Look::Kind::ready || look.record.session != session_id) return std::nullopt;
    choice.offer(name, std::move(look.record));
  }
  return choice.chosen(kivohold);
}

bool trusted_now(const HoldStamp& stamp) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t margin =
      stamp.mtime_nsec == 0 && stamp.ctime_nsec == 0 ? kCoarseMarginNs : kFineMarginNs;
  auto ns = [](std::int64_t sec, std::int64_t nsec) { return sec * 1'000'000'000 + nsec; };
  const std::int64_t changed =
      std::max(ns(stamp.mtime_sec, stamp.mtime_nsec), ns(stamp.ctime_sec, stamp.ctime_nsec));
  return ns(now.tv_sec, now.tv_nsec) - changed > margin;
}

// What an index said of each name: the session of a ready perch, or none for an unsettled one.
// Looked up once per entry of a listing, so a flat table rather than a node per name.
class KnownNames {
 public:
  using Said = std::optional<std::string_view>;

  explicit KnownNames(const PerchIndex& index) {
    said_.reserve(index.perches.size() + index.unsettled.size());
    for (const auto& entry : index.perches) said_.emplace_back(entry.name, entry.session);
    for (const auto name : index.unsettled) said_.emplace_back(name, std::nullopt);
    std::size_t size = 16;
    while (size < 2 * said_.size()) size *= 2;
    slots_.assign(size, kEmpty);
    for (std::uint32_t i = 0; i < said_.size(); ++i) {
      std::size_t at = slot_of(said_[i].first);
      while (slots_[at] != kEmpty) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = i;
    }
  }

  // The name as the index holds it and what it said, or null when it did not know the name.
  const std::pair<std::string_view, Said>* find(std::string_view name) const {
    for (std::size_t at = slot_of(name); slots_[at] != kEmpty;
         at = (at + 1) & (slots_.size() - 1)) {
      if (said_[slots_[at]].first == name) return &said_[slots_[at]];
    }
    return nullptr;
  }
  const std::vector<std::pair<std::string_view, Said>>& all() const { return said_; }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  std::size_t slot_of(std::string_view name) const {
    return std::hash<std::string_view>{}(name) & (slots_.size() - 1);
  }
  std::vector<std::pair<std::string_view, Said>> said_;
  std::vector<std::uint32_t> slots_;
};

// Brings the index up to date with kivohold and answers from it. With `listing` every entry of
// kivohold is compared with the index and only the perches it does not know are read; without,
// only the index's unsettled perches and those of `session_id` are looked at again. The index is
// rewritten when anything in it changed.
std::optional<Perch> refresh(int hold, const fs::path& kivohold, const HoldStamp& stamp,
                             std::string_view session_id, const PerchIndexReader* reader,
                             const fs::path& index_file, std::ostream& err) {
  auto index = std::make_unique<PerchIndex>();
  bool changed = false;
  if (!reader || !reader->load_all(*index)) {
    index = std::make_unique<PerchIndex>();
    changed = true;
  }
  const bool listing = changed || !index->trusted || index->stamp != stamp;

  const KnownNames before(*index);

  std::vector<PerchIndex::Entry> perches;
  std::vector<std::string_view> unsettled;
  perches.reserve(before.all().size() + 1);
  Choice choice;
  std::size_t known_seen = 0;
  auto reconsider = [&](std::string_view name, const std::optional<std::string_view>* was) {
    Look look = look_at(hold, kivohold, name, &err);
    if (look.kind == Look::Kind::not_a_perch) {
      changed |= was != nullptr;
      return;
    }
    const std::string_view kept = was ? name : index->keep(name);
    if (look.kind != Look::Kind::ready) {
      changed |= !was || was->has_value();
      unsettled.push_back(kept);
      return;
    }
    const std::string_view session = *look.record.session;
    changed |= !was || *was != session;
    perches.push_back({kept, was && *was == session ? **was : index->keep(session)});
    if (session == session_id) choice.offer(name, std::move(look.record));
  };
  auto keep_or_reconsider = [&](std::string_view name) {
    const auto* it = before.find(name);
    if (!it) return reconsider(name, nullptr);
    ++known_seen;
    if (it->second && *it->second != session_id) {
      perches.push_back({it->first, *it->second});
    } else {
      reconsider(it->first, &it->second);
    }
  };

  if (listing) {
    // kivohold's stream on a descriptor of its own, so `hold` stays as it is.
    const int own = ::openat(hold, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = own >= 0 ? ::fdopendir(own) : nullptr;
    if (!dir) {
      diagnose(err, cannot_list(kivohold, errno));
      if (own >= 0) ::close(own);
      return std::nullopt;
    }
    const DirStream stream(dir);
    list(stream, kivohold, err, [&](const dirent& entry) { keep_or_reconsider(entry.d_name); });
    changed |= known_seen != before.all().size();
    const bool trusted = trusted_now(stamp);
    changed |= index->stamp != stamp || index->trusted != trusted;
    index->stamp = stamp;
    index->trusted = trusted;
  } else {
    for (const auto& [name, said] : before.all()) keep_or_reconsider(name);
  }

  index->perches = std::move(perches);
  index->unsettled = std::move(unsettled);
  if (changed)
    save_perch_index(index_file, *index);  // a failed write costs the next stop a listing
  return choice.chosen(kivohold);
}

// The perch `name` when its record names `session_id` and it is ready. Problems with the record
// of a ready perch go to `err`. `ready` is tested last: most records belong to other sessions.
void match(int hold, const fs::path& kivohold, std::string_view name, std::string_view session_id,
           std::ostream& err, Choice& choice) {
  FileRead record = read_record(hold, name);
  if (record.status == FileRead::Status::missing) return;
  // Without any escape in the text a matching JSON string shows the id's bytes verbatim, so
  // most records of other sessions are passed over without parsing.
  if (record.status == FileRead::Status::ok && record.data.find('\\') == std::string::npos &&
      record.data.find(session_id) == std::string::npos) {
    return;
  }
  if (!is_ready(hold, name)) return;
  Look look = look_ready(kivohold, name, &err, std::move(record));
  if (look.kind == Look::Kind::ready && look.record.session == session_id) {
    choice.offer(name, std::move(look.record));
  }
}

}  // namespace

bool perch_system_runs(const fs::path& kivohold, std::error_code& ec) {
  return fs::symlink_status(kivohold, ec).type() != fs::file_type::not_found;
}

bool is_plain_component(std::string_view name) {
  // memchr twice: this runs for every name an index holds when it is read whole.
  return !name.empty() && name != "." && name != ".." &&
         std::memchr(name.data(), '/', name.size()) == nullptr &&
         std::memchr(name.data(), '\0', name.size()) == nullptr;
}

std::optional<Perch> scan_perches(const fs::path& kivohold, std::string_view session_id,
                                  std::ostream& err) {
  if (session_id.empty()) return std::nullopt;
  const auto dir = open_kivohold(kivohold, err);
  if (!dir) return std::nullopt;
  Choice choice;
  list(*dir, kivohold, err, [&](const dirent& entry) {
    if (is_directory(dir->fd(), entry)) {
      match(dir->fd(), kivohold, entry.d_name, session_id, err, choice);
    }
  });
  return choice.chosen(kivohold);
}

std::optional<Perch> find_perch(const fs::path& kivohold, std::string_view session_id,
                                std::ostream& err) {
  if (session_id.empty()) return std::nullopt;
  common::UniqueFd hold(::open(kivohold.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!hold.valid() || ::fstat(hold.get(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) diagnose(err, cannot_list(kivohold, errno));
    return std::nullopt;
  }
  const HoldStamp stamp = HoldStamp::of(st);
  const fs::path index_file = kivohold.parent_path() / kPerchIndexFile;
  const auto reader = PerchIndexReader::open(index_file);
  if (reader && reader->trusted() && reader->stamp() == stamp) {
    if (auto answer = answer_from_index(hold.get(), kivohold, session_id, *reader)) return *answer;
  }
  return refresh(hold.get(), kivohold, stamp, session_id, reader ? &*reader : nullptr, index_file,
                 err);
}

}  // namespace kivo
