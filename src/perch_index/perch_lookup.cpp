// One stop's lookup. Divisions, in order:
//   find_perch      kivohold opened and stamped, the index and its overlay read
//   IndexLookup     the three ways to an answer: from the index as it is, by learning one added or
//                   removed entry into the overlay, and by a refresh (index_refresh.h), with a
//                   check of the records when an answer is stale
#include "perch_index/perch_lookup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "perch_index/index_clock.h"
#include "perch_index/index_refresh.h"
#include "perch_index/index_view.h"
#include "perch_index/perch_index.h"
#include "perch_index/perch_overlay.h"
#include "sys/platform.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

// Unsettled perches looked at again on every lookup at the most; more wait for a check of the
// records, which an answer of no live perch asks for every two seconds.
constexpr std::size_t kUnsettledPerLookup = 64;

class IndexLookup {
 public:
  IndexLookup(const LookupSite& site, std::int64_t sweep_now)
      : site_(site), sweep_now_(sweep_now) {}
  std::optional<Perch> find(std::size_t expected_entries) const;

 private:
  // A record that a check found changed, or whose writer has ended since it was read.
  struct Changed {
    std::string name;
    std::uint64_t inode;
    bool in_overlay;
  };

  // What the index says for the session, and whether it may be believed.
  struct Answer {
    enum class Kind { sure, stale, disagrees };
    Kind kind = Kind::disagrees;
    std::optional<Perch> perch;
    ReadPerches read;  // the session's ready perches, as read for this answer
    // Its perches whose records were read, and whose stamps the index may now keep: learnt once,
    // so that the next stops need not read them.
    std::vector<Changed> restamp;
  };

  // The index's answer when kivohold has not changed since `view` was written. `checked`: the
  // records that may claim the session unseen have just been checked (check_records).
  Answer answer_from_index(const IndexView& view, bool checked = false) const;
  // Looks at the watched records, the overlay's and two slices of the rest (perch_lookup.h);
  // nullopt when the index cannot say which to look at, and then every one is.
  std::optional<std::vector<Changed>> check_records(const IndexView& view) const;
  // Reads the changed records again and learns them into the overlay; nullopt when that does
  // not make the answer sure, or the overlay is full.
  std::optional<Answer> learn_changes(const IndexView& view,
                                      const std::vector<Changed>& changed) const;
  // Learns a listing that differs from the index's by one added or removed entry, or none, into
  // the overlay; an answer that is not sure when it differs otherwise or cannot be believed.
  Answer learn_from_listing(const IndexView& view, bool trusted,
                            const KivoholdListing& listing) const;
  // Saves what the index and `overlay` say together: as the overlay while it holds at most
  // kMaxOverlayEntries, otherwise folded into a rewritten index. A failed write costs a later
  // stop a listing or a check.
  void save_learnt(const IndexView& view, const PerchOverlay& overlay) const;

  const LookupSite& site_;
  std::int64_t sweep_now_;
};

// The records of `name` differ from `record`, or it is not there.
bool record_differs(int hold, std::string_view name, const RecordStamp& record) {
  if (name.size() > platform::kMaxNameBytes || record == RecordStamp{}) return true;
  char path[platform::kMaxNameBytes + sizeof "/info.json"];
  std::memcpy(path, name.data(), name.size());
  std::memcpy(path + name.size(), "/info.json", sizeof "/info.json");
  platform::FileStat st{};
  return platform::status_at(hold, path, st) != 0 || record_stamp_of(st) != record;
}

std::size_t unsettled_count(const IndexView& view) {
  return view.base.unsettled().size() + (view.overlay ? view.overlay->unsettled.size() : 0);
}

std::optional<Perch> IndexLookup::find(std::size_t expected_entries) const {
  auto reader = PerchIndexReader::open(site_.index_file.c_str());
  const auto overlay =
      reader ? read_perch_overlay(site_.overlay_file.c_str(), reader->seed()) : std::nullopt;
  std::optional<IndexView> view;
  // An index of another kivohold (made anew, or another machine's) says nothing of this one.
  if (reader && reader->stamp().dev == site_.stamp.dev && reader->stamp().ino == site_.stamp.ino) {
    view.emplace(IndexView{*reader, overlay ? &*overlay : nullptr});
  }

  if (view && view->trusted() && view->stamp() == site_.stamp) {
    Answer answer = answer_from_index(*view);
    if (answer.kind == Answer::Kind::sure && !answer.restamp.empty()) {
      if (const auto learnt = learn_changes(*view, answer.restamp)) return learnt->perch;
    }
    if (answer.kind == Answer::Kind::sure) return answer.perch;
    if (answer.kind == Answer::Kind::stale && unsettled_count(*view) <= kUnsettledPerLookup) {
      if (auto changed = check_records(*view)) {
        for (auto& record : answer.restamp) {
          const auto same = [&](const Changed& c) {
            return c.name == record.name && c.inode == record.inode;
          };
          if (std::none_of(changed->begin(), changed->end(), same)) {
            changed->push_back(std::move(record));
          }
        }
        if (changed->empty()) return answer.perch;  // nothing to learn: no write
        if (const auto learnt = learn_changes(*view, *changed)) return learnt->perch;
      }
    }
    PerchIndex base;
    if (view->base.load_all(base)) {
      reader->close_file();  // a refresh may replace the file
      return refresh_from_index(site_, *view, base, answer.kind == Answer::Kind::stale,
                                std::move(answer.read));
    }
    // A part of the file that this answer did not read is damaged: the names it would give are
    // not known, so the stop lists kivohold as if there were no index.
    view.reset();
  }
  const bool trusted = index_clock::trusted_now(site_.stamp, site_.granularity_ns());
  KivoholdListing listing;
  if (!listing.read(site_, expected_entries)) return std::nullopt;
  // An index that another data home wrote (a restored or copied one) is not used either.
  if (view && view->base.home() != site_.home()) view.reset();
  if (view) {
    const Answer answer = learn_from_listing(*view, trusted, listing);
    if (answer.kind == Answer::Kind::sure) return answer.perch;
  }
  PerchIndex base;
  const bool have_base = view && view->base.load_all(base);
  if (reader) reader->close_file();  // the refresh may replace the file
  return refresh_from_listing(site_, view ? &*view : nullptr, have_base ? &base : nullptr, listing,
                              trusted);
}

// Its perches are checked in full and its unsettled perches looked at again (while they are few).
IndexLookup::Answer IndexLookup::answer_from_index(const IndexView& view, bool checked) const {
  Answer answer;
  std::string bytes;
  std::vector<PerchIndex::Entry> entries;
  if (!view.base.entries_of(site_.session_id, bytes, entries)) return answer;
  const std::int64_t checked_at = view.checked_at();
  const bool recently_checked = index_clock::checked_recently(checked_at, site_.started_at);
  const std::size_t unsettled = unsettled_count(view);
  // Beyond a few, unsettled perches wait for the check below: one of them that became ready
  // matters only to a session without a live perch, whose answer is not sure without it.
  if (unsettled <= kUnsettledPerLookup) {
    auto settled = [&](std::string_view name) {
      return perch_state(site_.hold, site_.kivohold(), name, nullptr).kind !=
             PerchState::Kind::ready;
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
  // A record whose stamp has not moved says what the index kept of it: no need to read it.
  auto check = [&](std::string_view name, std::uint64_t inode, bool in_overlay,
                   const RecordStamp& stamp, std::string_view mode, long long pid) {
    auto unchanged =
        perch_state_unchanged(site_.hold, site_.kivohold_name, name, stamp,
                              PerchRecord{std::string(site_.session_id), std::string(mode), pid});
    PerchState state = unchanged ? std::move(*unchanged)
                                 : perch_state(site_.hold, site_.kivohold(), name, nullptr);
    if (state.kind != PerchState::Kind::ready || state.record.session != site_.session_id) {
      return false;
    }
    if (!unchanged && learnt_perch(site_, name, inode, state).record != RecordStamp{}) {
      answer.restamp.push_back({std::string(name), inode, in_overlay});
    }
    candidates.offer(name, state.record);
    // A stale answer's refresh reads the session's perches again: it takes these instead.
    answer.read.emplace_back(name, std::move(state));
    return true;
  };
  for (const auto& entry : entries) {
    if (view.removed(entry.name, entry.inode)) continue;
    if (!check(entry.name, entry.inode, false, entry.record, entry.mode, entry.pid)) return answer;
  }
  if (view.overlay) {
    for (const auto& perch : view.overlay->perches) {
      if (perch.session == site_.session_id &&
          !check(perch.name, perch.inode, true, perch.record, perch.mode, perch.pid)) {
        return answer;
      }
    }
  }
  answer.perch = candidates.chosen(site_.kivohold_name);
  // No perch, or only ones whose process ended: a perch that claims the session now without
  // kivohold's names changing would go unseen, so this holds only for a while after a check.
  // Where the index can say which records to look at (check_records), that check is cheap and
  // comes first; the time of the last full check is believed only where it cannot.
  const bool full_check_only = !view.base.watched_complete() || unsettled > kUnsettledPerLookup;
  const bool sure = !candidates.all_ended() || checked ||
                    (full_check_only && recently_checked &&
                     checked_at > index_clock::last_change_ns(site_.stamp));
  answer.kind = sure ? Answer::Kind::sure : Answer::Kind::stale;
  return answer;
}

// Without reading the index whole: the added entry's perch (if it is one) goes into the overlay,
// or the removed entry's hash, with the new stamp. Not sure when the listing changed otherwise,
// or the index disagrees with kivohold.
IndexLookup::Answer IndexLookup::learn_from_listing(const IndexView& view, bool trusted,
                                                    const KivoholdListing& listing) const {
  PerchOverlay overlay = view.overlay ? *view.overlay : PerchOverlay{};
  const NameDigest& before = view.listed();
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
    PerchState state = perch_state(site_.hold, site_.kivohold(), *name, &site_.err);
    report_foreign_claim(state, site_.kivohold(), *name, site_.session_id, site_.err);
    if (state.kind == PerchState::Kind::not_a_perch) return {};
    if (state.kind == PerchState::Kind::ready) {
      overlay.perches.push_back(learnt_perch(site_, *name, inode, state));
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
    } else if (!has_hash(overlay.removed, removed) && view.base.holds_entry(removed) == true) {
      overlay.removed.push_back(removed);
    } else {
      return {};
    }
  } else if (listing.digest != before) {
    return {};
  }
  overlay.stamp = site_.stamp;
  overlay.trusted = trusted;
  overlay.listed = listing.digest;
  Answer answer = answer_from_index(IndexView{view.base, &overlay});
  if (answer.kind != Answer::Kind::sure) return {};
  save_learnt(view, overlay);
  return answer;
}

std::optional<std::vector<IndexLookup::Changed>> IndexLookup::check_records(
    const IndexView& view) const {
  if (!view.base.watched_complete()) return std::nullopt;
  std::vector<Changed> changed;
  // A watched record whose writer has ended is learnt once more, as one whose slice waits.
  const auto ended = [](long long pid, const RecordStamp& record) {
    return pid != 0 && record != RecordStamp{} && !platform::process_alive(pid);
  };
  for (const auto& record : view.base.watched()) {
    if (view.removed(record.name, record.inode)) continue;
    if (record_differs(site_.hold, record.name, record.record) ||
        ended(record.pid, record.record)) {
      changed.push_back({std::string(record.name), record.inode, false});
    }
  }
  if (view.overlay) {
    for (const auto& perch : view.overlay->perches) {
      if (record_differs(site_.hold, perch.name, perch.record) ||
          (perch.watched && ended(perch.pid, perch.record))) {
        changed.push_back({perch.name, perch.inode, true});
      }
    }
  }
  const std::uint32_t slices = view.base.slice_count();
  if (slices == 0) return changed;
  const std::int64_t period = sweep_now_ / index_clock::kSlicePeriodNs;
  std::string bytes;
  std::vector<WatchedRecord> records;
  for (const std::int64_t k : {period, period - 1}) {
    const auto slice = static_cast<std::uint32_t>(((k % slices) + slices) % slices);
    if (k != period && slice == static_cast<std::uint32_t>(((period % slices) + slices) % slices)) {
      break;  // one slice in all
    }
    if (!view.base.read_slice(slice, bytes, records)) return std::nullopt;
    for (const auto& record : records) {
      if (!view.removed(record.name, record.inode) &&
          record_differs(site_.hold, record.name, record.record)) {
        changed.push_back({std::string(record.name), record.inode, false});
      }
    }
  }
  return changed;
}

std::optional<IndexLookup::Answer> IndexLookup::learn_changes(
    const IndexView& view, const std::vector<Changed>& changed) const {
  PerchOverlay overlay = view.overlay ? *view.overlay : PerchOverlay{};
  for (const auto& record : changed) {
    if (record.in_overlay) {
      std::erase_if(overlay.perches, [&](const PerchOverlay::Perch& perch) {
        return perch.name == record.name && perch.inode == record.inode;
      });
    } else {
      overlay.removed.push_back(NameDigest::hash(record.name, record.inode));
    }
    PerchState state = perch_state(site_.hold, site_.kivohold(), record.name, &site_.err);
    report_foreign_claim(state, site_.kivohold(), record.name, site_.session_id, site_.err);
    if (state.kind == PerchState::Kind::not_a_perch) return std::nullopt;
    if (state.kind == PerchState::Kind::ready) {
      overlay.perches.push_back(learnt_perch(site_, record.name, record.inode, state));
    } else {
      overlay.unsettled.push_back({record.name, record.inode});
    }
  }
  if (!view.overlay) {
    overlay.stamp = view.base.stamp();
    overlay.trusted = view.base.trusted();
    overlay.listed = view.base.listed();
    overlay.checked_at = view.base.checked_at();
  }
  Answer answer = answer_from_index(IndexView{view.base, &overlay}, /*checked=*/true);
  if (answer.kind != Answer::Kind::sure) return std::nullopt;
  save_learnt(view, overlay);
  return answer;
}

void IndexLookup::save_learnt(const IndexView& view, const PerchOverlay& overlay) const {
  const std::size_t entries =
      overlay.perches.size() + overlay.unsettled.size() + overlay.removed.size();
  PerchIndex all;
  // An index whose other parts turn out damaged keeps the overlay, however large: it is still
  // right, and the next refresh replaces both.
  if (entries <= kMaxOverlayEntries || !view.base.load_all(all)) {
    save_perch_overlay(site_.overlay_path(), view.base.seed(), overlay);
    return;
  }
  fold_overlay(all, overlay);
  if (save_perch_index(site_.index_path(), all)) {
    platform::remove_file(site_.overlay_path());  // names the old index's seed: no use any more
  }
}

// kivohold by its name, and by its path when the caller has one (else null).
std::optional<Perch> find_perch_in(const std::string& kivohold_name, const fs::path* kivohold,
                                   std::string_view session_id, Diagnostics& err,
                                   std::optional<std::int64_t> sweep_now) {
  if (session_id.empty()) return std::nullopt;
  common::UniqueFd hold(platform::open_directory_named(kivohold_name.c_str()));
  platform::FileStat st{};
  if (!hold.valid() || platform::status_of(hold.get(), st) != 0) {
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR) {
      report_unlistable(kivohold ? *kivohold : platform::path_of_name(kivohold_name), error, err);
    }
    return std::nullopt;
  }
  // Room for as many names as the directory's size could hold: reserved, not touched, so a guess
  // too large costs nothing, while growing by copies would fault in every page twice over.
  const std::size_t expected = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) / 16 + 64;
  const LookupSite site(hold.get(), kivohold_name, kivohold, KivoholdStamp::of(st), session_id,
                        err);
  report_open_kivohold(kivohold_name, st.st_mode, err);
  return IndexLookup(site, sweep_now ? *sweep_now : site.started_at).find(expected);
}

}  // namespace

std::optional<Perch> find_perch_at(const fs::path& kivohold, std::string_view session_id,
                                   Diagnostics& err, std::optional<std::int64_t> sweep_now) {
  return find_perch_in(platform::utf8_name(kivohold), &kivohold, session_id, err, sweep_now);
}

std::optional<Perch> find_perch(const fs::path& kivohold, std::string_view session_id,
                                Diagnostics& err) {
  return find_perch_at(kivohold, session_id, err, std::nullopt);
}

std::optional<Perch> find_perch_named(const std::string& kivohold, std::string_view session_id,
                                      Diagnostics& err) {
  return find_perch_in(kivohold, nullptr, session_id, err, std::nullopt);
}

}  // namespace kivo
