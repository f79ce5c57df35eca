// The index's freshness protocol. Divisions, in order:
//   time                       the clocks, a file system's timestamp granularity, trust
//   what an index said         a flat table of names, looked up once per listed entry
//   the listing of kivohold    names and inodes with their digest
//   IndexLookup                find_perch, then the three ways to an answer: from the index as
//                              it is, by learning one added or removed entry into the overlay,
//                              by a refresh (with a check of the records when an answer is stale)
#include "perch/perch_index_freshness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/dir_stream.h"
#include "common/unique_fd.h"
#include "sys/platform.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

// Whole-second timestamps (FAT keeps two) do not move for a change within the same two seconds.
constexpr std::int64_t kWholeSecondsNs = 2'100'000'000;
// Where the file system does not say how fine its times are (FUSE, exFAT's 10 ms, network file
// systems), they are taken to be that coarse.
constexpr std::int64_t kUnknownGranularityNs = 2'000'000'000;
// How long an answer of no perch, or of a perch whose process ended, is believed after the records
// were all checked; with a stop's own time it keeps a perch that came unseen within 3 seconds.
constexpr std::int64_t kStaleAfterNs = 2'000'000'000;
// Unsettled perches looked at again on every lookup at the most; more wait for a check of the
// records, which an answer of no live perch asks for every two seconds.
constexpr std::size_t kUnsettledPerLookup = 64;
// Overlays hold at most this many entries; the next change then rewrites the index whole.
constexpr std::size_t kMaxOverlayEntries = 64;

std::int64_t ns_of(std::int64_t sec, std::int64_t nsec) { return sec * 1'000'000'000 + nsec; }

std::int64_t now_ns(clockid_t clock) {
  struct timespec now {};
  ::clock_gettime(clock, &now);
  return ns_of(now.tv_sec, now.tv_nsec);
}

std::int64_t last_change_ns(const KivoholdStamp& stamp) {
  return std::max(ns_of(stamp.mtime_sec, stamp.mtime_nsec),
                  ns_of(stamp.ctime_sec, stamp.ctime_nsec));
}

// The earliest time a change made from now on can be stamped with (the coarse clock on Linux).
std::int64_t floor_ns() {
  const timespec floor = platform::timestamp_floor();
  return ns_of(floor.tv_sec, floor.tv_nsec);
}

// Whether a listing that starts now may be trusted while kivohold keeps `stamp`: a change after
// it must move the stamp, so the stamp has to be older than any time a later change can get.
// Fine times come from the kernel's coarse clock, so it is enough for that clock to have moved on
// past the stamp; coarser ones need their granularity as a margin. Read before the listing.
bool trusted_now(const KivoholdStamp& stamp, std::int64_t granularity) {
  if (granularity == 0) return floor_ns() > last_change_ns(stamp);
  return now_ns(CLOCK_REALTIME) - last_change_ns(stamp) > granularity;
}

// What an index said of each entry: the session of a ready perch, or none for an unsettled one,
// with the inode it had. Looked up once per entry of a listing, so a flat table rather than a
// node per name.
class KnownNames {
 public:
  struct Known {
    std::string_view name;
    std::optional<std::string_view> session;
    std::uint64_t inode;
  };

  explicit KnownNames(const PerchIndex& index) {
    said_.reserve(index.perches.size() + index.unsettled.size());
    for (const auto& entry : index.perches) {
      said_.push_back({entry.name, entry.session, entry.inode});
    }
    for (std::size_t i = 0; i < index.unsettled.size(); ++i) {
      const std::uint64_t inode = i < index.unsettled_inodes.size() ? index.unsettled_inodes[i] : 0;
      said_.push_back({index.unsettled[i], std::nullopt, inode});
    }
    std::size_t size = 16;
    while (size < 2 * said_.size()) size *= 2;
    slots_.assign(size, kEmpty);
    for (std::uint32_t i = 0; i < said_.size(); ++i) {
      std::size_t at = slot_of(said_[i].name);
      while (slots_[at] != kEmpty) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = i;
    }
  }

  // What the index said of `name`, or null when it did not know the name.
  const Known* find(std::string_view name) const {
    for (std::size_t at = slot_of(name); slots_[at] != kEmpty;
         at = (at + 1) & (slots_.size() - 1)) {
      if (said_[slots_[at]].name == name) return &said_[slots_[at]];
    }
    return nullptr;
  }
  const std::vector<Known>& all() const { return said_; }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  std::size_t slot_of(std::string_view name) const {
    return std::hash<std::string_view>{}(name) & (slots_.size() - 1);
  }
  std::vector<Known> said_;
  std::vector<std::uint32_t> slots_;
};

bool contains(const std::vector<std::uint64_t>& hashes, std::uint64_t hash) {
  return std::find(hashes.begin(), hashes.end(), hash) != hashes.end();
}

}  // namespace

// The index as a stop reads it: the file and, over it, the overlay of what was learnt since.
struct IndexLookup::View {
  const PerchIndexReader& base;
  const PerchOverlay* overlay;

  const KivoholdStamp& stamp() const { return overlay ? overlay->stamp : base.stamp(); }
  bool trusted() const { return overlay ? overlay->trusted : base.trusted(); }
  const NameDigest& listed() const { return overlay ? overlay->listed : base.listed(); }
  std::int64_t checked_at() const { return overlay ? overlay->checked_at : base.checked_at(); }
  bool removed(std::string_view name, std::uint64_t inode) const {
    return overlay && !overlay->removed.empty() &&
           contains(overlay->removed, NameDigest::hash(name, inode));
  }
};

// The entries of kivohold that may be perches, with their inodes and digest. Names are kept one
// after another, each after its length, so that a listing of many costs few allocations.
struct IndexLookup::Listing {
  std::string names;
  std::vector<std::uint64_t> hashes;  // NameDigest::hash of each, in listing order
  std::vector<std::uint64_t> inodes;  // d_ino of each
  NameDigest digest;

  // Calls `each(name, inode, hash)` for every entry.
  template <typename Each>
  void for_each(Each&& each) const {
    std::size_t i = 0;
    for (std::size_t at = 0; at < names.size(); ++i) {
      const auto length = static_cast<unsigned char>(names[at]);
      each(std::string_view(names).substr(at + 1, length), inodes[i], hashes[i]);
      at += 1 + length;
    }
  }

  // False (reported) when kivohold cannot be listed. `expected` sizes the buffers up front.
  bool read(int hold, const fs::path& kivohold, std::size_t expected, Diagnostics& err) {
    // kivohold's stream on a descriptor of its own, so `hold` stays as it is.
    const common::DirStream dir = common::DirStream::open_at(hold);
    if (!dir) {
      report_unlistable(kivohold, errno, err);
      return false;
    }
    hashes.reserve(expected);
    inodes.reserve(expected);
    names.reserve(expected * 24);
    for_each_possible_perch(dir.get(), kivohold, err, [&](const dirent& entry) {
      const std::string_view name = entry.d_name;  // at most NAME_MAX (255) bytes
      const char length = static_cast<char>(static_cast<unsigned char>(name.size()));
      names.append(&length, 1).append(name);
      inodes.push_back(entry.d_ino);
      hashes.push_back(digest.add(name, entry.d_ino));
    });
    return true;
  }
};

IndexLookup::IndexLookup(int hold, const fs::path& kivohold, const KivoholdStamp& stamp,
                         std::string_view session_id, Diagnostics& err)
    : hold_(hold),
      kivohold_(kivohold),
      stamp_(stamp),
      session_id_(session_id),
      err_(err),
      index_file_(kivohold.parent_path() / kPerchIndexFile),
      overlay_file_(kivohold.parent_path() / kPerchOverlayFile),
      started_at_(floor_ns()) {}

std::int64_t IndexLookup::granularity_ns() const {
  if (!granularity_ns_) {
    if (stamp_.mtime_nsec == 0 && stamp_.ctime_nsec == 0) {
      granularity_ns_ = kWholeSecondsNs;
    } else if (platform::keeps_fine_times(hold_)) {
      granularity_ns_ = 0;
    } else {
      granularity_ns_ = kUnknownGranularityNs;
    }
  }
  return *granularity_ns_;
}

DirIdentity IndexLookup::home() const {
  struct stat st {};
  if (::stat(kivohold_.parent_path().c_str(), &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool IndexLookup::may_have_changed_since(const struct timespec& ctime,
                                         std::int64_t checked_at) const {
  // checked_at is read from the coarse clock, which change times come from, before the check.
  return ns_of(ctime.tv_sec, ctime.tv_nsec) >= checked_at - granularity_ns();
}

std::optional<Perch> IndexLookup::find_perch(const fs::path& kivohold, std::string_view session_id,
                                             Diagnostics& err) {
  if (session_id.empty()) return std::nullopt;
  common::UniqueFd hold(::open(kivohold.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!hold.valid() || ::fstat(hold.get(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) report_unlistable(kivohold, errno, err);
    return std::nullopt;
  }
  // Room for as many names as the directory's size could hold: reserved, not touched, so a guess
  // too large costs nothing, while growing by copies would fault in every page twice over.
  const std::size_t expected = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) / 16 + 64;
  return IndexLookup(hold.get(), kivohold, KivoholdStamp::of(st), session_id, err).find(expected);
}

std::optional<Perch> IndexLookup::find(std::size_t expected_entries) {
  const auto reader = PerchIndexReader::open(index_file_);
  const auto overlay = reader ? read_perch_overlay(overlay_file_, reader->seed()) : std::nullopt;
  std::optional<View> view;
  // An index of another kivohold (made anew, or another machine's) says nothing of this one.
  if (reader && reader->stamp().dev == stamp_.dev && reader->stamp().ino == stamp_.ino) {
    view.emplace(View{*reader, overlay ? &*overlay : nullptr});
  }

  if (view && view->trusted() && view->stamp() == stamp_) {
    const Answer answer = answer_from_index(*view);
    if (answer.kind == Answer::Kind::sure) return answer.perch;
    return refresh(view, true, nullptr, answer.kind == Answer::Kind::stale);
  }
  const bool trusted = trusted_now(stamp_, granularity_ns());
  Listing listing;
  if (!listing.read(hold_, kivohold_, expected_entries, err_)) return std::nullopt;
  // An index that another data home wrote (a restored or copied one) is not used either.
  if (view && view->base.home() != home()) view.reset();
  if (view) {
    const Answer answer = learn_from_listing(*view, trusted, listing);
    if (answer.kind == Answer::Kind::sure) return answer.perch;
  }
  return refresh(view, trusted, &listing, /*recheck=*/true);
}

// Its perches are checked in full and its unsettled perches looked at again (while they are few).
IndexLookup::Answer IndexLookup::answer_from_index(const View& view) const {
  Answer answer;
  std::vector<std::uint64_t> inodes;
  auto names = view.base.perches_of(session_id_, &inodes);
  if (!names) return answer;
  const std::int64_t checked_at = view.checked_at();
  const bool recently_checked = checked_at != 0 && started_at_ - checked_at <= kStaleAfterNs;
  const std::size_t unsettled =
      view.base.unsettled().size() + (view.overlay ? view.overlay->unsettled.size() : 0);
  // Beyond a few, unsettled perches wait for the check below: one of them that became ready
  // matters only to a session without a live perch, whose answer is not sure without it.
  if (unsettled <= kUnsettledPerLookup) {
    auto settled = [&](std::string_view name) {
      return perch_state(hold_, kivohold_, name, nullptr).kind != PerchState::Kind::ready;
    };
    for (const auto name : view.base.unsettled()) {
      if (!settled(name)) return answer;
    }
    if (view.overlay) {
      for (const auto& entry : view.overlay->unsettled) {
        if (!settled(entry.name)) return answer;
      }
    }
  }
  PerchCandidates candidates;
  auto check = [&](const std::string& name) {
    PerchState state = perch_state(hold_, kivohold_, name, nullptr);
    if (state.kind != PerchState::Kind::ready || state.record.session != session_id_) return false;
    candidates.offer(name, std::move(state.record));
    return true;
  };
  for (std::size_t i = 0; i < names->size(); ++i) {
    if (view.removed((*names)[i], inodes[i])) continue;
    if (!check((*names)[i])) return answer;
  }
  if (view.overlay) {
    for (const auto& perch : view.overlay->perches) {
      if (perch.session == session_id_ && !check(perch.name)) return answer;
    }
  }
  answer.perch = candidates.chosen(kivohold_);
  // No perch, or only ones whose process ended: a perch that claims the session now without
  // kivohold's names changing would go unseen, so this holds only for a while after a check.
  const bool sure =
      !candidates.all_ended() || (recently_checked && checked_at > last_change_ns(stamp_));
  answer.kind = sure ? Answer::Kind::sure : Answer::Kind::stale;
  return answer;
}

// Without reading the index whole: the added entry's perch (if it is one) goes into the overlay,
// or the removed entry's hash, with the new stamp. Not sure when the listing changed otherwise,
// or the index disagrees with kivohold.
IndexLookup::Answer IndexLookup::learn_from_listing(const View& view, bool trusted,
                                                    const Listing& listing) const {
  PerchOverlay overlay = view.overlay ? *view.overlay : PerchOverlay{};
  const NameDigest& before = view.listed();
  const std::size_t entries =
      overlay.perches.size() + overlay.unsettled.size() + overlay.removed.size();
  if (listing.digest != before && entries >= kMaxOverlayEntries) return {};
  if (listing.digest.count == before.count + 1) {
    const std::uint64_t added = listing.digest.sum - before.sum;
    if (std::count(listing.hashes.begin(), listing.hashes.end(), added) != 1) return {};
    std::optional<std::string_view> name;
    std::uint64_t inode = 0;
    listing.for_each([&](std::string_view each, std::uint64_t each_inode, std::uint64_t hash) {
      if (hash == added) {
        name = each;
        inode = each_inode;
      }
    });
    PerchState state = perch_state(hold_, kivohold_, *name, &err_);
    if (state.kind == PerchState::Kind::not_a_perch) return {};
    if (state.kind == PerchState::Kind::ready) {
      overlay.perches.push_back({std::string(*name), *state.record.session, inode});
    } else {
      overlay.unsettled.push_back({std::string(*name), inode});
    }
  } else if (listing.digest.count + 1 == before.count) {
    const std::uint64_t removed = before.sum - listing.digest.sum;
    auto learnt = [&](const auto& entry) {
      return NameDigest::hash(entry.name, entry.inode) == removed;
    };
    const auto perch = std::find_if(overlay.perches.begin(), overlay.perches.end(), learnt);
    const auto unsettled = std::find_if(overlay.unsettled.begin(), overlay.unsettled.end(), learnt);
    if (perch != overlay.perches.end()) {
      overlay.perches.erase(perch);
    } else if (unsettled != overlay.unsettled.end()) {
      overlay.unsettled.erase(unsettled);
    } else if (!contains(overlay.removed, removed) && view.base.holds_entry(removed) == true) {
      overlay.removed.push_back(removed);
    } else {
      return {};
    }
  } else if (listing.digest != before) {
    return {};
  }
  overlay.stamp = stamp_;
  overlay.trusted = trusted;
  overlay.listed = listing.digest;
  Answer answer = answer_from_index(View{view.base, &overlay});
  if (answer.kind != Answer::Kind::sure) return {};
  save_perch_overlay(overlay_file_, view.base.seed(), overlay);  // a failed write: a new listing
  return answer;
}

// With a listing, every entry of kivohold is compared with the index and only the perches it does
// not know are read; without, only the unsettled perches and those of the session are looked at
// again. With `recheck`, so are the records that may have changed since the last check. What
// differs from the index file in a few entries goes into the overlay; more rewrites the index.
std::optional<Perch> IndexLookup::refresh(const std::optional<View>& view, bool trusted,
                                          const Listing* listing, bool recheck) const {
  PerchIndex base;
  const bool have_base = view && view->base.load_all(base);
  const PerchOverlay* over = have_base ? view->overlay : nullptr;
  const std::int64_t checked_before = have_base ? view->checked_at() : 0;
  const KnownNames known(base);  // the index file's entries; the overlay's are few
  std::vector<char> still(known.all().size(), 0);  // the base entry is there, as it was

  // What the index and its overlay said of an entry, for the base entries by their place.
  struct Said {
    std::optional<std::string_view> session;
    std::size_t base_at;  // SIZE_MAX: from the overlay
  };
  auto said_of = [&](std::string_view name, std::uint64_t inode) -> std::optional<Said> {
    if (over) {
      for (const auto& perch : over->perches) {
        if (perch.name == name && perch.inode == inode) return Said{perch.session, SIZE_MAX};
      }
      for (const auto& entry : over->unsettled) {
        if (entry.name == name && entry.inode == inode) return Said{std::nullopt, SIZE_MAX};
      }
    }
    const auto* was = known.find(name);
    if (!was || was->inode != inode) return std::nullopt;
    if (over && !over->removed.empty() && contains(over->removed, NameDigest::hash(name, inode))) {
      return std::nullopt;
    }
    return Said{was->session, static_cast<std::size_t>(was - known.all().data())};
  };

  PerchIndex index;   // the whole of what is now known, for a rewrite
  PerchOverlay next;  // what differs from the index file
  PerchCandidates candidates;
  // Records the entry's state; `session` is none for an unsettled perch.
  auto note = [&](std::string_view name, std::uint64_t inode,
                  std::optional<std::string_view> session, const std::optional<Said>& said) {
    if (said && said->base_at != SIZE_MAX && said->session == session) {
      still[said->base_at] = 1;
    } else if (session) {
      next.perches.push_back({std::string(name), std::string(*session), inode});
    } else {
      next.unsettled.push_back({std::string(name), inode});
    }
    if (session) {
      index.perches.push_back({name, *session, inode});
    } else {
      index.unsettled.push_back(name);
      index.unsettled_inodes.push_back(inode);
    }
  };
  auto reconsider = [&](std::string_view name, std::uint64_t inode,
                        const std::optional<Said>& said) {
    PerchState state = perch_state(hold_, kivohold_, name, &err_);
    if (state.kind == PerchState::Kind::not_a_perch) return;
    if (state.kind != PerchState::Kind::ready) return note(name, inode, std::nullopt, said);
    note(name, inode, index.keep(*state.record.session), said);
    if (*state.record.session == session_id_) candidates.offer(name, std::move(state.record));
  };
  // A record that may have changed since the last check, or that is not there any more.
  auto record_may_have_changed = [&](std::string_view name) {
    // The path on the stack: this runs for every perch. A name no directory can have (an index
    // says what it likes) is read again, and then not found.
    if (name.size() > NAME_MAX) return true;
    char record[NAME_MAX + sizeof "/info.json"];
    std::memcpy(record, name.data(), name.size());
    std::memcpy(record + name.size(), "/info.json", sizeof "/info.json");
    struct stat st {};
    return ::fstatat(hold_, record, &st, 0) != 0 ||
           may_have_changed_since(platform::changed_time(st), checked_before);
  };
  auto keep_or_reconsider = [&](std::string_view name, std::uint64_t inode,
                                const std::optional<Said>& said) {
    if (said && said->session && *said->session != session_id_ &&
        !(recheck && record_may_have_changed(name))) {
      note(name, inode, said->session, said);
    } else {
      reconsider(name, inode, said);
    }
  };

  if (listing) {
    listing->for_each([&](std::string_view name, std::uint64_t inode, std::uint64_t) {
      keep_or_reconsider(name, inode, said_of(name, inode));
    });
  } else {
    // The names are those the index and its overlay know: a base entry not removed is not in the
    // overlay too, since a change of one is learnt as its removal and a new entry.
    for (std::size_t i = 0; i < known.all().size(); ++i) {
      const auto& entry = known.all()[i];
      if (!over || over->removed.empty() ||
          !contains(over->removed, NameDigest::hash(entry.name, entry.inode))) {
        keep_or_reconsider(entry.name, entry.inode, Said{entry.session, i});
      }
    }
    if (over) {
      for (const auto& perch : over->perches) {
        keep_or_reconsider(perch.name, perch.inode, Said{perch.session, SIZE_MAX});
      }
      for (const auto& entry : over->unsettled) {
        keep_or_reconsider(entry.name, entry.inode, Said{std::nullopt, SIZE_MAX});
      }
    }
  }
  for (std::size_t i = 0; i < still.size(); ++i) {
    if (!still[i])
      next.removed.push_back(NameDigest::hash(known.all()[i].name, known.all()[i].inode));
  }

  index.stamp = next.stamp = listing ? stamp_ : view->stamp();
  index.trusted = next.trusted = listing ? trusted : view->trusted();
  index.listed = next.listed = listing ? listing->digest : view->listed();
  // Every record is read when nothing was known: that is a check of them all too.
  const bool checked_all = recheck || known.all().empty();
  index.checked_at = next.checked_at = checked_all ? started_at_ : checked_before;

  // A failed write costs the next stop a listing.
  const std::size_t differences = next.perches.size() + next.unsettled.size() + next.removed.size();
  if (have_base && differences <= kMaxOverlayEntries) {
    if (!over || !(*over == next)) save_perch_overlay(overlay_file_, view->base.seed(), next);
  } else {
    index.home = home();
    if (save_perch_index(index_file_, index) && view && view->overlay) {
      ::unlink(overlay_file_.c_str());  // names the old index's seed: no use any more
    }
  }
  return candidates.chosen(kivohold_);
}

}  // namespace kivo
