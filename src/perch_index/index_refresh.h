#pragma once

// A refresh brings the whole index up to date: each entry of kivohold is kept as the index said
// or its perch is read again, and what is now known is saved. What differs from the index file in
// a few entries goes into the overlay; more rewrites the index. Writes that fail are silent: they
// cost a later stop a listing.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "perch/perch.h"
#include "perch_index/index_view.h"
#include "perch_index/perch_index.h"

namespace kivo {

// From a listing: every entry of kivohold is compared with the index (`view`, null when there is
// none to use, and `base`, the index file read whole, null when it could not be) and only the
// perches it does not know, or whose records may have changed since the index's last check, are
// read. `trusted`: whether the listing's stamp may be believed later. Returns the session's perch
// by the rule in perch.h.
std::optional<Perch> refresh_from_listing(const LookupSite& site, const IndexView* view,
                                          const PerchIndex* base, const KivoholdListing& listing,
                                          bool trusted);

// What the overlay keeps of the ready perch `name` (at `inode`) as `state` read it just now: its
// record's stamp only where a later change must move it (otherwise every check reads it again),
// and whether every check looks at it (its writer lives, or it names none, or the stamp is not
// kept).
PerchOverlay::Perch learnt_perch(const LookupSite& site, std::string_view name, std::uint64_t inode,
                                 const PerchState& state);

// Ready perches whose records this stop has already read, by name: a refresh takes their state
// rather than reading the record again.
using ReadPerches = std::vector<std::pair<std::string, PerchState>>;

// Without a listing, while kivohold's names are those the index knows (its stamp unchanged):
// only the unsettled perches and those of the session are read again, and with `recheck` the
// records that may have changed since the last check. `base` is the index file read whole.
std::optional<Perch> refresh_from_index(const LookupSite& site, const IndexView& view,
                                        const PerchIndex& base, bool recheck,
                                        ReadPerches already_read = {});

}  // namespace kivo
