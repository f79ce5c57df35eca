/*
 * Supplies what a lookup stands on: where the index files lie, how far a file time can be
 * believed, and what kivohold holds now. A site works out its two file names and start time when
 * it is built, and puts off the path and the timestamp granularity until something asks, then
 * keeps them. A listing packs names, inodes and hashes in step while summing them into a digest
 * that can be compared with the index's.
 */
#include "perch_index/index_view.h"

#include <algorithm>
#include <cerrno>
#include <type_traits>

#include "common/dir_stream.h"
#include "perch/perch.h"
#include "perch_index/index_clock.h"
#include "sys/platform.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

// `name` in the directory that holds `site`'s kivohold, as parent_path() / name would give it. A
// template so that where paths are not of bytes the string branch is not compiled.
template <typename Path = fs::path>
std::string beside(const LookupSite& site, std::string_view name) {
  if constexpr (std::is_same_v<typename Path::value_type, char>) {
    const std::string_view text = site.kivohold_name;
    // The slash is kept: "a/b/kivohold" gives "a/b/" plus the name, and a bare "kivohold" gives
    // the name alone, relative to the current directory.
    const std::size_t slash = text.rfind('/');
    std::string out(slash == std::string_view::npos ? std::string_view()
                                                    : text.substr(0, slash + 1));
    return out.append(name);
  } else {
    return platform::utf8_name(site.kivohold().parent_path() / Path(name));
  }
}

}  // namespace

LookupSite::LookupSite(int hold_fd, std::string_view kivohold_dir, const fs::path* kivohold_path,
                       const KivoholdStamp& kivohold_stamp, std::string_view session,
                       Diagnostics& diagnostics)
    : hold(hold_fd),
      kivohold_name(kivohold_dir),
      stamp(kivohold_stamp),
      session_id(session),
      err(diagnostics),
      started_at(index_clock::floor_ns()),
      given_path_(kivohold_path) {
  // Done in the body because beside() reads the site's own members, which must be set by then.
  index_file = beside(*this, kPerchIndexFile);
  overlay_file = beside(*this, kPerchOverlayFile);
}

const fs::path& LookupSite::kivohold() const {
  // The caller's path is borrowed, not copied, so it must outlive the site.
  if (given_path_) return *given_path_;
  if (!made_path_) made_path_ = platform::path_of_name(kivohold_name);
  return *made_path_;
}

fs::path LookupSite::index_path() const { return kivohold().parent_path() / kPerchIndexFile; }
fs::path LookupSite::overlay_path() const { return kivohold().parent_path() / kPerchOverlayFile; }

std::int64_t LookupSite::granularity_ns() const {
  if (!granularity_ns_) granularity_ns_ = index_clock::granularity_ns(hold, stamp);
  return *granularity_ns_;
}

DirIdentity LookupSite::home() const {
  platform::FileStat st{};
  if (platform::status_of(kivohold().parent_path(), st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Equality counts as a possible change, since two changes in one tick get the same time. With a
// granularity of 2 s and a check at 10 s, a change time of 8 s or later is in doubt.
bool LookupSite::may_have_changed_since(std::int64_t ctime_ns, std::int64_t checked_at) const {
  // checked_at is read from the coarse clock, which change times come from, before the check.
  return ctime_ns >= checked_at - granularity_ns();
}

// The hash covers name and inode together, so a name made again with another inode does not count
// as removed.
bool IndexView::removed(std::string_view name, std::uint64_t inode) const {
  return overlay && !overlay->removed.empty() &&
         has_hash(overlay->removed, NameDigest::hash(name, inode));
}

// Appends without clearing, so it needs a fresh listing.
bool KivoholdListing::read(const LookupSite& site, std::size_t expected) {
  // kivohold's stream on a descriptor of its own, so the site's stays as it is.
  const common::DirStream dir = common::DirStream(platform::open_directory_stream(site.hold));
  if (!dir) {
    report_unlistable(site.kivohold(), errno, site.err);
    return false;
  }
  hashes.reserve(expected);
  inodes.reserve(expected);
  names.reserve(expected * 24);
  for_each_possible_perch(
      dir.get(), site.kivohold(), site.err, [&](const platform::DirEntry& entry) {
        const std::string_view name = entry.name;  // at most NAME_MAX (255) bytes
        // One byte holds lengths up to 255; for_each reads it back as unsigned, so 200 does not
        // turn negative.
        const char length = static_cast<char>(static_cast<unsigned char>(name.size()));
        names.append(&length, 1).append(name);
        inodes.push_back(entry.inode);
        hashes.push_back(digest.add(name, entry.inode));
      });
  return true;
}

bool has_hash(const std::vector<std::uint64_t>& hashes, std::uint64_t hash) {
  return std::find(hashes.begin(), hashes.end(), hash) != hashes.end();
}

}  // namespace kivo
