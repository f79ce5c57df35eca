#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "announce/semver.h"
#include "sys/diagnostic.h"

namespace kivo {

// One release heading of CHANGELOG.md: `## [X] - YYYY-MM-DD`, or one of the forms release tools
// write (see Changelog::parse).
struct ChangelogEntry {
  SemVer version;
  std::optional<std::string> date;  // a valid calendar date in YYYY-MM-DD form, when given
  // The heading line and what follows it up to the next release heading, as the file has them,
  // without the blank lines at its end.
  std::string text;
};

class Changelog {
 public:
  Changelog() = default;  // no changelog at all: every lookup comes back empty
  // Takes the release headings of `text`: `## ` and a version, bare, in brackets or as a
  // Markdown link, with or without a `v`, then optionally ` - YYYY-MM-DD` or ` (YYYY-MM-DD)`.
  // A byte-order mark, CR, LF and CR LF line ends alike (a lone CR is LF in the entries' text)
  // and bytes that are not UTF-8 are tolerated; headings in
  // fenced code blocks are not releases; headings whose version or date does not validate lose
  // that part.
  static Changelog parse(std::string_view text);
  // Reads the changelog at `path`, at most kMaxChangelogBytes; the one reader of the file.
  // nullopt when it is missing, larger or unreadable, which is said on `err` unless that is null:
  // "no changelog at <path>", then `missing_then`; "changelog <path> is larger than 64 MiB; not
  // reading it"; or the read's error, then `failed_then`. The caller words what it does instead.
  static std::optional<Changelog> read(const std::filesystem::path& path, Diagnostics* err,
                                       std::string_view missing_then = {},
                                       std::string_view failed_then = {});
  // Reads CHANGELOG.md from `plugin_root`. A missing, oversized or unreadable file is reported
  // on `err` and gives an empty changelog.
  static Changelog load(const std::optional<std::filesystem::path>& plugin_root, Diagnostics& err);

  // Every entry with a valid version, in file order. The hook itself never needs them all.
  std::vector<ChangelogEntry> entries() const;
  // The entries above `after` (all of them when nullopt) up to and including `upto`, newest
  // first; a version the file lists twice comes once, as first written.
  std::vector<ChangelogEntry> entries_between(const std::optional<SemVer>& after,
                                              const SemVer& upto) const;

  // Releases above `from` and up to `to`, each version counted once, never below 1: a real
  // transition is at least one step even when the changelog lacks its entries.
  int step_count(const SemVer& from, const SemVer& to) const;

  // Date of the entry for `version`, when the changelog has a dated one.
  std::optional<std::string> date_of(const SemVer& version) const;

 private:
  // A changelog only ever grows, and an announcement needs few of its entries, so a heading's
  // version is validated only when its MAJOR.MINOR.PATCH is in reach of a lookup. A heading
  // keeps offsets into text_ in few bytes: a long changelog has many.
  struct Heading {
    std::array<std::uint64_t, 3> core;  // MAJOR.MINOR.PATCH, read leniently
    std::uint32_t version_pos;          // the text in brackets
    std::uint32_t date_pos;             // a validated YYYY-MM-DD, or kNoDate
    std::uint16_t version_size;
  };
  static constexpr std::uint32_t kNoDate = UINT32_MAX;

  static Changelog take(std::string text);
  static std::optional<Heading> parse_heading(std::string_view line, const char* base);
  std::string_view version_of(const Heading& h) const {
    return std::string_view(text_).substr(h.version_pos, h.version_size);
  }
  std::optional<std::string> date_of(const Heading& h) const;
  // The headings whose version may lie in [low, high]: same MAJOR.MINOR.PATCH bounds.
  template <typename Visit>
  void for_each_in_reach(const SemVer& low, const SemVer& high, Visit visit) const;

  std::string text_;  // offsets index it: views would not survive a move of a short string
  std::vector<Heading> headings_;
};

// The plugin's changelog, at the top of its directory.
inline constexpr const char* kChangelogFile = "CHANGELOG.md";
// The largest changelog kivo reads; a larger one is refused whole rather than read in part.
inline constexpr std::size_t kMaxChangelogBytes = std::size_t{64} * 1024 * 1024;

}  // namespace kivo
