#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "perch/perch.h"
#include "perch/perch_index.h"
#include "perch/perch_overlay.h"
#include "sys/diagnostic.h"

namespace kivo {

// One stop's lookup of its session's perch through the index (perch_index.h) and its overlay
// (perch_overlay.h), and the protocol that says when what they remember may be believed.
//
// While kivohold's stamp is unchanged no perch came or went, so the index's answer is complete,
// for a session that has no perch too. Perches that were not ready, or whose record could not be
// read or named no session, are looked at again on every lookup; the perches it answers with are
// checked in full (ready, record, session, and the process when there are several). Anything it
// gets wrong leads to a new listing of kivohold, which reads only the records of perches it does
// not know yet; a listing that added one name is learnt into the overlay, anything else rewrites
// the index. A listing is trusted (its stamp believed later) only when the directory's clock had
// moved past the stamp when it began. A perch's record is taken to keep its session once the
// perch is ready, and a perch directory made again under a name that was there is taken for the
// same perch: either is noticed by a stop of its former session or once the names in kivohold
// change otherwise.
class IndexLookup {
 public:
  // The perch of `session_id` under `kivohold`, by the rule in perch.h; the index beside kivohold
  // is read and brought up to date. Writes that fail are silent: they cost a later listing.
  static std::optional<Perch> find_perch(const std::filesystem::path& kivohold,
                                         std::string_view session_id, Diagnostics& err);

 private:
  struct View;
  struct Listing;

  IndexLookup(int hold, const std::filesystem::path& kivohold, const KivoholdStamp& stamp,
              std::string_view session_id, Diagnostics& err);

  std::optional<Perch> find(std::size_t expected_entries);
  // The index's answer when kivohold has not changed since `view` was written; nullopt when
  // anything it says disagrees with kivohold.
  std::optional<std::optional<Perch>> answer_from_index(const View& view) const;
  // Learns a listing that differs from the index's by at most one added name into the overlay.
  std::optional<std::optional<Perch>> learn_from_listing(const View& view, bool trusted,
                                                         const Listing& listing) const;
  // Brings the whole index up to date and rewrites it when anything changed.
  std::optional<Perch> refresh(const std::optional<View>& view, bool trusted,
                               const Listing* listing) const;

  int hold_;
  const std::filesystem::path& kivohold_;
  KivoholdStamp stamp_;
  std::string_view session_id_;
  Diagnostics& err_;
  std::filesystem::path index_file_;
  std::filesystem::path overlay_file_;
};

}  // namespace kivo
