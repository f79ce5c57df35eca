#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "semver.h"

namespace kivo {

// One release heading of CHANGELOG.md: `## [X] - YYYY-MM-DD`.
struct ChangelogEntry {
  SemVer version;
  std::optional<std::string> date;  // a valid calendar date in YYYY-MM-DD form, when given
};

class Changelog {
 public:
  Changelog() = default;  // no changelog at all: every lookup comes back empty
  // Takes the headings of `text`; other lines, CR LF line ends and bytes that are not UTF-8 are
  // tolerated, and headings whose version or date does not validate lose that part.
  static Changelog parse(std::string_view text);
  // Reads CHANGELOG.md from `plugin_root`. A missing, oversized or unreadable file is reported
  // on `err` and gives an empty changelog.
  static Changelog load(const std::optional<std::filesystem::path>& plugin_root, std::ostream& err);

  const std::vector<ChangelogEntry>& entries() const { return entries_; }

  // Releases above `from` and up to `to`, each version counted once, never below 1: a real
  // transition is at least one step even when the changelog lacks its entries.
  int step_count(const SemVer& from, const SemVer& to) const;

  // Date of the entry for `version`, when the changelog has a dated one.
  std::optional<std::string> date_of(const SemVer& version) const;

 private:
  std::vector<ChangelogEntry> entries_;
};

}  // namespace kivo
