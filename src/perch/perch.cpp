#include "perch/perch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/unique_fd.h"
#include "perch/perch_index.h"
#include "sys/diagnostic.h"
#include "sys/file_io.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxRecordBytes = 64 * 1024;
// Whole-second timestamps (FAT keeps two) do not move for a change within the same two seconds.
constexpr std::int64_t kCoarseMarginNs = 2'100'000'000;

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
Look look_ready(const fs::path& kivohold, std::string_view name, Diagnostics* err,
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

Look look_at(int hold, const fs::path& kivohold, std::string_view name, Diagnostics* err) {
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
std::optional<DirStream> open_kivohold(const fs::path& kivohold, Diagnostics& err) {
  DIR* dir = ::opendir(kivohold.c_str());
  if (!dir) {
    if (errno != ENOENT && errno != ENOTDIR) diagnose(err, cannot_list(kivohold, errno));
    return std::nullopt;
  }
  return std::optional<DirStream>(std::in_place, dir);
}

// Calls `each` with the name of every entry of `dir` that may be a perch.
template <typename Each>
void list(const DirStream& dir, const fs::path& kivohold, Diagnostics& err, Each&& each) {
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

// The index as a stop reads it: the file and, over it, the overlay of what was learnt since.
struct IndexView {
  const PerchIndexReader& base;
  const PerchOverlay* overlay;

  const HoldStamp& stamp() const { return overlay ? overlay->stamp : base.stamp(); }
  bool trusted() const { return overlay ? overlay->trusted : base.trusted(); }
  const NameDigest& listed() const { return overlay ? overlay->listed : base.listed(); }
};

// The index's answer for `session_id` when kivohold has not changed since it was written. Its
// perches are checked in full and its unsettled perches looked at again; nullopt when any of that
// disagrees with the index, which then needs a refresh.
std::optional<std::optional<Perch>> answer_from_index(int hold, const fs::path& kivohold,
                                                      std::string_view session_id,
                                                      const IndexView& index) {
  auto names = index.base.perches_of(session_id);
  if (!names) return std::nullopt;
  auto settled = [&](std::string_view name) {
    return look_at(hold, kivohold, name, nullptr).kind != Look::Kind::ready;
  };
  for (const auto name : index.base.unsettled()) {
    if (!settled(name)) return std::nullopt;
  }
  if (index.overlay) {
    for (const auto& name : index.overlay->unsettled) {
      if (!settled(name)) return std::nullopt;
    }
    for (const auto& [name, session] : index.overlay->perches) {
      if (session == session_id) names->push_back(name);
    }
  }
  Choice choice;
  for (const auto& name : *names) {
    Look look = look_at(hold, kivohold, name, nullptr);
    if (look.kind != Look::Kind::ready || look.record.session != session_id) return std::nullopt;
    choice.offer(name, std::move(look.record));
  }
  return choice.chosen(kivohold);
}

// The entries of kivohold that may be perches, with their digest. Names are kept one after
// another, each after its length, so that a listing of many costs few allocations.
struct Listing {
  std::string names;
  std::vector<std::uint64_t> hashes;  // NameDigest::hash of each, in listing order
  NameDigest digest;

  template <typename Each>
  void for_each(Each&& each) const {
    for (std::size_t at = 0; at < names.size();) {
      const auto length = static_cast<unsigned char>(names[at]);
      each(std::string_view(names).substr(at + 1, length));
      at += 1 + length;
    }
  }
};

// False (reported) when kivohold cannot be listed. `expected` sizes the buffers up front.
bool list_kivohold(int hold, const fs::path& kivohold, std::size_t expected, Diagnostics& err,
                   Listing& listing) {
  // kivohold's stream on a descriptor of its own, so `hold` stays as it is.
  const int own = ::openat(hold, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = own >= 0 ? ::fdopendir(own) : nullptr;
  if (!dir) {
    diagnose(err, cannot_list(kivohold, errno));
    if (own >= 0) ::close(own);
    return false;
  }
  listing.hashes.reserve(expected);
  listing.names.reserve(expected * 24);
  const DirStream stream(dir);
  list(stream, kivohold, err, [&](const dirent& entry) {
    const std::string_view name = entry.d_name;  // at most NAME_MAX (255) bytes
    const char length = static_cast<char>(static_cast<unsigned char>(name.size()));
    listing.names.append(&length, 1).append(name);
    listing.hashes.push_back(listing.digest.add(name));
  });
  return true;
}

// Whether a listing that starts now may be trusted while kivohold keeps `stamp`: a change after
// it must move the stamp, so the stamp has to be older than any time a later change can get. Finer
// timestamps come from the kernel's coarse clock, so it is enough for that clock to have moved on
// past the stamp; whole-second ones need a margin. Read before the listing.
bool trusted_now(const HoldStamp& stamp) {
  auto ns = [](std::int64_t sec, std::int64_t nsec) { return sec * 1'000'000'000 + nsec; };
  const std::int64_t changed =
      std::max(ns(stamp.mtime_sec, stamp.mtime_nsec), ns(stamp.ctime_sec, stamp.ctime_nsec));
  struct timespec now {};
  if (stamp.mtime_nsec == 0 && stamp.ctime_nsec == 0) {
    ::clock_gettime(CLOCK_REALTIME, &now);
    return ns(now.tv_sec, now.tv_nsec) - changed > kCoarseMarginNs;
  }
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return ns(now.tv_sec, now.tv_nsec) > changed;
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

// Overlays hold at most this many perches; the next change then rewrites the index whole.
constexpr std::size_t kMaxOverlayPerches = 64;

// Learns a listing that differs from the index's last one by at most one added name, without
// reading the index whole: that name's perch (if it is one) goes into the overlay, with the new
// stamp. nullopt when the listing changed otherwise, or the index disagrees with kivohold.
std::optional<std::optional<Perch>> learn_from_listing(
    int hold, const fs::path& kivohold, const HoldStamp& stamp, bool trusted,
    std::string_view session_id, const IndexView& index, const Listing& listing,
    const fs::path& overlay_file, Diagnostics& err) {
  PerchOverlay overlay = index.overlay ? *index.overlay : PerchOverlay{};
  const NameDigest& before = index.listed();
  if (listing.digest != before) {
    if (listing.digest.count != before.count + 1 ||
        overlay.perches.size() + overlay.unsettled.size() >= kMaxOverlayPerches) {
      return std::nullopt;
    }
    const std::uint64_t added = listing.digest.sum - before.sum;
    if (std::count(listing.hashes.begin(), listing.hashes.end(), added) != 1) return std::nullopt;
    std::optional<std::string_view> name;
    std::size_t i = 0;
    listing.for_each([&](std::string_view each) {
      if (listing.hashes[i++] == added) name = each;
    });
    Look look = look_at(hold, kivohold, *name, &err);
    if (look.kind == Look::Kind::not_a_perch) return std::nullopt;
    if (look.kind == Look::Kind::ready) {
      overlay.perches.emplace_back(*name, *look.record.session);
    } else {
      overlay.unsettled.emplace_back(*name);
    }
  }
  overlay.stamp = stamp;
  overlay.trusted = trusted;
  overlay.listed = listing.digest;
  auto answer = answer_from_index(hold, kivohold, session_id, IndexView{index.base, &overlay});
  if (!answer) return std::nullopt;
  save_perch_overlay(overlay_file, index.base.seed(), overlay);  // a failed write: a new listing
  return answer;
}

// Brings the whole index up to date with kivohold, rewrites it when anything changed, and
// answers from it. With a listing, every entry of kivohold is compared with the index and only
// the perches it does not know are read; without, only the unsettled perches and those of
// `session_id` are looked at again.
std::optional<Perch> refresh(int hold, const fs::path& kivohold, const HoldStamp& stamp,
                             bool trusted, std::string_view session_id,
                             const std::optional<IndexView>& view, const Listing* listing,
                             const fs::path& index_file, const fs::path& overlay_file,
                             Diagnostics& err) {
  auto index = std::make_unique<PerchIndex>();
  bool changed = false;
  if (!view || !view->base.load_all(*index)) {
    index = std::make_unique<PerchIndex>();
    changed = true;
  } else if (view->overlay) {
    for (const auto& [name, session] : view->overlay->perches) {
      index->perches.push_back({index->keep(name), index->keep(session)});
    }
    for (const auto& name : view->overlay->unsettled) index->unsettled.push_back(index->keep(name));
    index->stamp = view->stamp();
    index->trusted = view->trusted();
    index->listed = view->listed();
    changed = true;  // the overlay is folded in
  }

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
    listing->for_each(keep_or_reconsider);
    changed |= known_seen != before.all().size();
    changed |=
        index->stamp != stamp || index->trusted != trusted || index->listed != listing->digest;
    index->stamp = stamp;
    index->trusted = trusted;
    index->listed = listing->digest;
  } else {
    for (const auto& [name, said] : before.all()) keep_or_reconsider(name);
  }

  index->perches = std::move(perches);
  index->unsettled = std::move(unsettled);
  // A failed write costs the next stop a listing.
  if (changed && save_perch_index(index_file, *index) && view && view->overlay) {
    ::unlink(overlay_file.c_str());  // names the old index's seed: no use any more
  }
  return choice.chosen(kivohold);
}

// The perch `name` when its record names `session_id` and it is ready. Problems with the record
// of a ready perch go to `err`. `ready` is tested last: most records belong to other sessions.
void match(int hold, const fs::path& kivohold, std::string_view name, std::string_view session_id,
           Diagnostics& err, Choice& choice) {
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
                                  Diagnostics& err) {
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
                                Diagnostics& err) {
  if (session_id.empty()) return std::nullopt;
  common::UniqueFd hold(::open(kivohold.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!hold.valid() || ::fstat(hold.get(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) diagnose(err, cannot_list(kivohold, errno));
    return std::nullopt;
  }
  const HoldStamp stamp = HoldStamp::of(st);
  const fs::path home = kivohold.parent_path();
  const fs::path index_file = home / kPerchIndexFile;
  const fs::path overlay_file = home / kPerchOverlayFile;
  const auto reader = PerchIndexReader::open(index_file);
  const auto overlay = reader ? read_perch_overlay(overlay_file, reader->seed()) : std::nullopt;
  std::optional<IndexView> view;
  if (reader) view.emplace(IndexView{*reader, overlay ? &*overlay : nullptr});

  if (view && view->trusted() && view->stamp() == stamp) {
    if (auto answer = answer_from_index(hold.get(), kivohold, session_id, *view)) return *answer;
    return refresh(hold.get(), kivohold, stamp, true, session_id, view, nullptr, index_file,
                   overlay_file, err);
  }
  const bool trusted = trusted_now(stamp);
  Listing listing;
  // Room for as many names as the directory's size could hold: reserved, not touched, so a guess
  // too large costs nothing, while growing by copies would fault in every page twice over.
  const std::size_t expected = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) / 16 + 64;
  if (!list_kivohold(hold.get(), kivohold, expected, err, listing)) return std::nullopt;
  if (view) {
    if (auto answer = learn_from_listing(hold.get(), kivohold, stamp, trusted, session_id, *view,
                                         listing, overlay_file, err)) {
      return *answer;
    }
  }
  return refresh(hold.get(), kivohold, stamp, trusted, session_id, view, &listing, index_file,
                 overlay_file, err);
}

}  // namespace kivo
