// The index's freshness protocol. Divisions, in order:
//   the listing of kivohold    names with their digest, and when a listing may be trusted
//   what an index said         a flat table of names, looked up once per listed entry
//   IndexLookup                find_perch, then the three ways to an answer: from the index as
//                              it is, by learning one added name into the overlay, by a refresh
#include "perch/perch_index_freshness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/unique_fd.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

// Whole-second timestamps (FAT keeps two) do not move for a change within the same two seconds.
constexpr std::int64_t kCoarseMarginNs = 2'100'000'000;

// Overlays hold at most this many perches; the next change then rewrites the index whole.
constexpr std::size_t kMaxOverlayPerches = 64;

// Whether a listing that starts now may be trusted while kivohold keeps `stamp`: a change after
// it must move the stamp, so the stamp has to be older than any time a later change can get. Finer
// timestamps come from the kernel's coarse clock, so it is enough for that clock to have moved on
// past the stamp; whole-second ones need a margin. Read before the listing.
bool trusted_now(const KivoholdStamp& stamp) {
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

}  // namespace

// The index as a stop reads it: the file and, over it, the overlay of what was learnt since.
struct IndexLookup::View {
  const PerchIndexReader& base;
  const PerchOverlay* overlay;

  const KivoholdStamp& stamp() const { return overlay ? overlay->stamp : base.stamp(); }
  bool trusted() const { return overlay ? overlay->trusted : base.trusted(); }
  const NameDigest& listed() const { return overlay ? overlay->listed : base.listed(); }
};

// The entries of kivohold that may be perches, with their digest. Names are kept one after
// another, each after its length, so that a listing of many costs few allocations.
struct IndexLookup::Listing {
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

  // False (reported) when kivohold cannot be listed. `expected` sizes the buffers up front.
  bool read(int hold, const fs::path& kivohold, std::size_t expected, Diagnostics& err) {
    // kivohold's stream on a descriptor of its own, so `hold` stays as it is.
    const int own = ::openat(hold, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = own >= 0 ? ::fdopendir(own) : nullptr;
    if (!dir) {
      report_unlistable(kivohold, errno, err);
      if (own >= 0) ::close(own);
      return false;
    }
    hashes.reserve(expected);
    names.reserve(expected * 24);
    for_each_possible_perch(dir, kivohold, err, [&](const dirent& entry) {
      const std::string_view name = entry.d_name;  // at most NAME_MAX (255) bytes
      const char length = static_cast<char>(static_cast<unsigned char>(name.size()));
      names.append(&length, 1).append(name);
      hashes.push_back(digest.add(name));
    });
    ::closedir(dir);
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
      overlay_file_(kivohold.parent_path() / kPerchOverlayFile) {}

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
  if (reader) view.emplace(View{*reader, overlay ? &*overlay : nullptr});

  if (view && view->trusted() && view->stamp() == stamp_) {
    if (auto answer = answer_from_index(*view)) return *answer;
    return refresh(view, true, nullptr);
  }
  const bool trusted = trusted_now(stamp_);
  Listing listing;
  if (!listing.read(hold_, kivohold_, expected_entries, err_)) return std::nullopt;
  if (view) {
    if (auto answer = learn_from_listing(*view, trusted, listing)) return *answer;
  }
  return refresh(view, trusted, &listing);
}

// Its perches are checked in full and its unsettled perches looked at again.
std::optional<std::optional<Perch>> IndexLookup::answer_from_index(const View& view) const {
  auto names = view.base.perches_of(session_id_);
  if (!names) return std::nullopt;
  auto settled = [&](std::string_view name) {
    return perch_state(hold_, kivohold_, name, nullptr).kind != PerchState::Kind::ready;
  };
  for (const auto name : view.base.unsettled()) {
    if (!settled(name)) return std::nullopt;
  }
  if (view.overlay) {
    for (const auto& name : view.overlay->unsettled) {
      if (!settled(name)) return std::nullopt;
    }
    for (const auto& [name, session] : view.overlay->perches) {
      if (session == session_id_) names->push_back(name);
    }
  }
  PerchCandidates candidates;
  for (const auto& name : *names) {
    PerchState state = perch_state(hold_, kivohold_, name, nullptr);
    if (state.kind != PerchState::Kind::ready || state.record.session != session_id_) {
      return std::nullopt;
    }
    candidates.offer(name, std::move(state.record));
  }
  return candidates.chosen(kivohold_);
}

// Without reading the index whole: the added name's perch (if it is one) goes into the overlay,
// with the new stamp. nullopt when the listing changed otherwise, or the index disagrees with
// kivohold.
std::optional<std::optional<Perch>> IndexLookup::learn_from_listing(const View& view, bool trusted,
                                                                    const Listing& listing) const {
  PerchOverlay overlay = view.overlay ? *view.overlay : PerchOverlay{};
  const NameDigest& before = view.listed();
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
    PerchState state = perch_state(hold_, kivohold_, *name, &err_);
    if (state.kind == PerchState::Kind::not_a_perch) return std::nullopt;
    if (state.kind == PerchState::Kind::ready) {
      overlay.perches.emplace_back(*name, *state.record.session);
    } else {
      overlay.unsettled.emplace_back(*name);
    }
  }
  overlay.stamp = stamp_;
  overlay.trusted = trusted;
  overlay.listed = listing.digest;
  auto answer = answer_from_index(View{view.base, &overlay});
  if (!answer) return std::nullopt;
  save_perch_overlay(overlay_file_, view.base.seed(), overlay);  // a failed write: a new listing
  return answer;
}

// With a listing, every entry of kivohold is compared with the index and only the perches it does
// not know are read; without, only the unsettled perches and those of the session are looked at
// again.
std::optional<Perch> IndexLookup::refresh(const std::optional<View>& view, bool trusted,
                                          const Listing* listing) const {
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
  PerchCandidates candidates;
  std::size_t known_seen = 0;
  auto reconsider = [&](std::string_view name, const std::optional<std::string_view>* was) {
    PerchState state = perch_state(hold_, kivohold_, name, &err_);
    if (state.kind == PerchState::Kind::not_a_perch) {
      changed |= was != nullptr;
      return;
    }
    const std::string_view kept = was ? name : index->keep(name);
    if (state.kind != PerchState::Kind::ready) {
      changed |= !was || was->has_value();
      unsettled.push_back(kept);
      return;
    }
    const std::string_view session = *state.record.session;
    changed |= !was || *was != session;
    perches.push_back({kept, was && *was == session ? **was : index->keep(session)});
    if (session == session_id_) candidates.offer(name, std::move(state.record));
  };
  auto keep_or_reconsider = [&](std::string_view name) {
    const auto* it = before.find(name);
    if (!it) return reconsider(name, nullptr);
    ++known_seen;
    if (it->second && *it->second != session_id_) {
      perches.push_back({it->first, *it->second});
    } else {
      reconsider(it->first, &it->second);
    }
  };

  if (listing) {
    listing->for_each(keep_or_reconsider);
    changed |= known_seen != before.all().size();
    changed |=
        index->stamp != stamp_ || index->trusted != trusted || index->listed != listing->digest;
    index->stamp = stamp_;
    index->trusted = trusted;
    index->listed = listing->digest;
  } else {
    for (const auto& [name, said] : before.all()) keep_or_reconsider(name);
  }

  index->perches = std::move(perches);
  index->unsettled = std::move(unsettled);
  // A failed write costs the next stop a listing.
  if (changed && save_perch_index(index_file_, *index) && view && view->overlay) {
    ::unlink(overlay_file_.c_str());  // names the old index's seed: no use any more
  }
  return candidates.chosen(kivohold_);
}

}  // namespace kivo
