// A refresh of the index. Divisions, in order:
//   KnownNames            what the index file said, as a flat table looked up once per entry
//   Refresh               the steps: what the index said of an entry, keep it or read it again,
//                         note what is now known, and save it to the overlay or a new index
//   the two entry points  from a listing, and from the index's own names
#include "perch_index/index_refresh.h"

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "perch_index/index_clock.h"
#include "sys/platform.h"

namespace kivo {

namespace {

// What an index said of each entry: the session of a ready perch, or none for an unsettled one,
// with the inode it had. Looked up once per entry of a listing, so a flat table rather than a
// node per name.
class KnownNames {
 public:
  struct Known {
    std::string_view name;
    std::optional<std::string_view> session;
    std::uint64_t inode;
    RecordStamp record;
    long long pid = 0;
    bool watched = true;
    std::string_view mode;
  };

  explicit KnownNames(const PerchIndex* index) {
    if (index) {
      said_.reserve(index->perches.size() + index->unsettled.size());
      for (const auto& entry : index->perches) {
        said_.push_back({entry.name, entry.session, entry.inode, entry.record, entry.pid,
                         entry.watched, entry.mode});
      }
      for (std::size_t i = 0; i < index->unsettled.size(); ++i) {
        const std::uint64_t inode =
            i < index->unsettled_inodes.size() ? index->unsettled_inodes[i] : 0;
        said_.push_back({index->unsettled[i], std::nullopt, inode, {}, 0, true, {}});
      }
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

class Refresh {
 public:
  // `base`: the index file read whole, null when there is none (and then `view` is not used).
  Refresh(const LookupSite& site, const IndexView* view, const PerchIndex* base, bool recheck,
          ReadPerches already_read = {})
      : site_(site),
        already_read_(std::move(already_read)),
        over_(base && view ? view->overlay : nullptr),
        had_overlay_(view && view->overlay),
        have_base_(base != nullptr),
        recheck_(recheck),
        checked_before_(
            base && view ? index_clock::usable_check(view->checked_at(), site.started_at) : 0),
        base_seed_(view ? view->base.seed() : 0),
        known_(base),
        still_(known_.all().size(), 0) {}

  // Every entry of a listing of kivohold.
  void visit_listing(const KivoholdListing& listing) {
    listing.for_each([&](std::string_view name, std::uint64_t inode, std::uint64_t) {
      keep_or_reread(name, inode, said_of(name, inode));
    });
  }

  // The names the index and its overlay know: a base entry not removed is not in the overlay too,
  // since a change of one is learnt as its removal and a new entry.
  void visit_known() {
    for (std::size_t i = 0; i < known_.all().size(); ++i) {
      const auto& entry = known_.all()[i];
      if (!removed_by_overlay(entry.name, entry.inode)) {
        keep_or_reread(
            entry.name, entry.inode,
            Said{entry.session, i, {entry.record, entry.pid, entry.watched, entry.mode}});
      }
    }
    if (!over_) return;
    for (const auto& perch : over_->perches) {
      keep_or_reread(perch.name, perch.inode, Said{perch.session, kFromOverlay, kept_of(perch)});
    }
    for (const auto& entry : over_->unsettled) {
      keep_or_reread(entry.name, entry.inode, Said{std::nullopt, kFromOverlay, {}});
    }
  }

  // Saves what is now known, with kivohold as `state` says, and returns the session's perch.
  std::optional<Perch> finish(const ListedState& state) {
    for (std::size_t i = 0; i < still_.size(); ++i) {
      if (!still_[i]) {
        next_.removed.push_back(NameDigest::hash(known_.all()[i].name, known_.all()[i].inode));
      }
    }
    index_.stamp = next_.stamp = state.stamp;
    index_.trusted = next_.trusted = state.trusted;
    index_.listed = next_.listed = state.listed;
    // Every record is read when nothing was known: that is a check of them all too.
    const bool checked_all = recheck_ || known_.all().empty();
    index_.checked_at = next_.checked_at = checked_all ? site_.started_at : checked_before_;
    save();
    return candidates_.chosen(site_.kivohold_name);
  }

 private:
  static constexpr std::size_t kFromOverlay = SIZE_MAX;

  // What the index keeps of a ready perch's record besides its session.
  struct Kept {
    RecordStamp record;
    long long pid = 0;
    bool watched = true;
    std::string_view mode;
    friend bool operator==(const Kept&, const Kept&) = default;
  };

  // What the index and its overlay said of an entry; for a base entry, its place in known_.
  struct Said {
    std::optional<std::string_view> session;
    std::size_t base_at;
    Kept kept;
  };

  static Kept kept_of(const PerchOverlay::Perch& perch) {
    return {perch.record, perch.pid, perch.watched, perch.mode};
  }

  bool removed_by_overlay(std::string_view name, std::uint64_t inode) const {
    return over_ && !over_->removed.empty() &&
           has_hash(over_->removed, NameDigest::hash(name, inode));
  }

  std::optional<Said> said_of(std::string_view name, std::uint64_t inode) const {
    if (over_) {
      for (const auto& perch : over_->perches) {
        if (perch.name == name && perch.inode == inode) {
          return Said{perch.session, kFromOverlay, kept_of(perch)};
        }
      }
      for (const auto& entry : over_->unsettled) {
        if (entry.name == name && entry.inode == inode) {
          return Said{std::nullopt, kFromOverlay, {}};
        }
      }
    }
    const auto* was = known_.find(name);
    if (!was || was->inode != inode || removed_by_overlay(name, inode)) return std::nullopt;
    return Said{was->session,
                static_cast<std::size_t>(was - known_.all().data()),
                {was->record, was->pid, was->watched, was->mode}};
  }

  // A perch of another session is kept as the index said unless its record may have changed;
  // the session's own, the unsettled ones and those the index did not know are read again.
  void keep_or_reread(std::string_view name, std::uint64_t inode, const std::optional<Said>& said) {
    if (said && said->session && *said->session != site_.session_id &&
        !(recheck_ && record_may_have_changed(name, said->kept.record))) {
      // A watched record stays watched while its writer lives; once it has ended, the record
      // waits for its slice.
      Kept kept = said->kept;
      kept.watched = kept.watched && (kept.pid == 0 || kept.record == RecordStamp{} ||
                                      platform::process_alive(kept.pid));
      note(name, inode, said->session, said, kept);
    } else {
      reread(name, inode, said);
    }
  }

  void reread(std::string_view name, std::uint64_t inode, const std::optional<Said>& said) {
    PerchState state = state_of(name);
    report_foreign_claim(state, site_.kivohold(), name, site_.session_id, site_.err);
    if (state.kind == PerchState::Kind::not_a_perch) return;
    if (state.kind != PerchState::Kind::ready) return note(name, inode, std::nullopt, said, {});
    note(name, inode, index_.keep(*state.record.session), said, kept_of(state));
    if (*state.record.session == site_.session_id) {
      candidates_.offer(name, state.record);
    }
  }

  // The perch's state as this stop read it already, or as its files say now.
  PerchState state_of(std::string_view name) {
    for (auto& [read_name, state] : already_read_) {
      if (read_name == name && state.kind == PerchState::Kind::ready) {
        read_name.clear();  // taken once: the same name again is another entry
        return std::move(state);
      }
    }
    return perch_state(site_.hold, site_.kivohold(), name, &site_.err);
  }

  Kept kept_of(const PerchState& state) {
    const auto learnt = learnt_perch(site_, {}, 0, state);
    return {learnt.record, learnt.pid, learnt.watched, index_.keep(learnt.mode)};
  }

  // Records the entry's state; `session` is none for an unsettled perch, and `kept` unused then.
  void note(std::string_view name, std::uint64_t inode, std::optional<std::string_view> session,
            const std::optional<Said>& said, const Kept& kept) {
    if (said && said->base_at != kFromOverlay && said->session == session &&
        (!session || said->kept == kept)) {
      still_[said->base_at] = 1;
    } else if (session) {
      PerchOverlay::Perch perch;
      perch.name = name;
      perch.session = *session;
      perch.inode = inode;
      perch.record = kept.record;
      perch.pid = kept.pid;
      perch.watched = kept.watched;
      perch.mode = kept.mode;
      next_.perches.push_back(std::move(perch));
    } else {
      next_.unsettled.push_back({std::string(name), inode});
    }
    if (session) {
      index_.perches.push_back(
          {name, *session, inode, kept.record, kept.pid, kept.mode, kept.watched});
    } else {
      index_.unsettled.push_back(name);
      index_.unsettled_inodes.push_back(inode);
    }
  }

  // Whether a record differs from its stamp `record` as the index kept it, or is not there any
  // more.
  bool record_may_have_changed(std::string_view name, const RecordStamp& record) const {
    // The path on the stack: this runs for every perch. A name no directory can have (an index
    // says what it likes) is read again, and then not found.
    if (name.size() > platform::kMaxNameBytes) return true;
    char path[platform::kMaxNameBytes + sizeof "/info.json"];
    std::memcpy(path, name.data(), name.size());
    std::memcpy(path + name.size(), "/info.json", sizeof "/info.json");
    platform::FileStat st{};
    return platform::status_at(site_.hold, path, st) != 0 || record_stamp_of(st) != record;
  }

  // A failed write costs the next stop a listing.
  void save() {
    // An overlay that already says all of it stays, whatever its size (an older kivo let it grow
    // larger): a stop that learnt nothing writes nothing.
    if (have_base_ && over_ && *over_ == next_) return;
    const std::size_t differences =
        next_.perches.size() + next_.unsettled.size() + next_.removed.size();
    if (have_base_ && differences <= kMaxOverlayEntries) {
      save_perch_overlay(site_.overlay_path(), base_seed_, next_);
      return;
    }
    index_.home = site_.home();
    if (save_perch_index(site_.index_path(), index_) && had_overlay_) {
      platform::remove_file(site_.overlay_path());  // names the old index's seed: no use any more
    }
  }

  const LookupSite& site_;
  ReadPerches already_read_;
  const PerchOverlay* over_;
  bool had_overlay_;
  bool have_base_;
  bool recheck_;
  std::int64_t checked_before_;
  std::uint64_t base_seed_;
  const KnownNames known_;   // the index file's entries; the overlay's are few
  std::vector<char> still_;  // the base entry is there, as it was
  PerchIndex index_;         // the whole of what is now known, for a rewrite
  PerchOverlay next_;        // what differs from the index file
  PerchCandidates candidates_;
};

}  // namespace

PerchOverlay::Perch learnt_perch(const LookupSite& site, std::string_view name, std::uint64_t inode,
                                 const PerchState& state) {
  PerchOverlay::Perch perch;
  perch.name = name;
  perch.session = state.record.session.value_or("");
  perch.inode = inode;
  perch.pid = state.record.pid;
  perch.mode = state.record.mode;
  const bool stamp_holds =
      state.stamp.ino != 0 && !site.may_have_changed_since(state.stamp.ctime_ns, site.started_at);
  if (stamp_holds) perch.record = state.stamp;
  perch.watched = !stamp_holds || perch.pid == 0 || platform::process_alive(perch.pid);
  return perch;
}

std::optional<Perch> refresh_from_listing(const LookupSite& site, const IndexView* view,
                                          const PerchIndex* base, const KivoholdListing& listing,
                                          bool trusted) {
  Refresh refresh(site, view, base, /*recheck=*/true);
  refresh.visit_listing(listing);
  return refresh.finish({site.stamp, trusted, listing.digest});
}

std::optional<Perch> refresh_from_index(const LookupSite& site, const IndexView& view,
                                        const PerchIndex& base, bool recheck,
                                        ReadPerches already_read) {
  Refresh refresh(site, &view, &base, recheck, std::move(already_read));
  refresh.visit_known();
  return refresh.finish({view.stamp(), view.trusted(), view.listed()});
}

}  // namespace kivo
