#include "commands/changelog_command.h"

#include <fcntl.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "announce/changelog.h"
#include "announce/last_announcement.h"
#include "announce/sentinel.h"
#include "sys/diagnostic.h"
#include "sys/file_io.h"
#include "sys/terminal_text.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

// The releases to show: those after `after` (every one when nullopt) up to `upto`, or only the
// newest of them.
struct Releases {
  std::optional<SemVer> after;
  SemVer upto;
  bool newest_only = false;
};

// Without --since: what is new since the sentinel while an announcement is due; once it is
// current, what the last announcement covered; the newest release when none was made.
Releases default_releases(const Environment& env, const SemVer& own, Diagnostics& err) {
  const auto home = env.data_home_if_known();
  if (!home) return {std::nullopt, own, true};
  std::optional<SemVer> seen;
  try {
    seen = read_sentinel(*home / kSentinelFile).version;
  } catch (const std::system_error& e) {
    diagnose(err, std::string(e.what()) + "; not reading it");
  }
  if (seen && *seen < own) return {seen, own};
  if (const auto last = read_last_announcement(*home)) {
    return {last->from, std::min(last->to, own)};
  }
  return {std::nullopt, own, true};
}

std::optional<Changelog> load(const std::optional<PluginRoot>& root, Diagnostics& err) {
  if (!root) {
    diagnose(err, std::string(kNoPluginRoot) + "; no changelog to show");
    return std::nullopt;
  }
  return Changelog::read(root->dir / kChangelogFile, &err);
}

}  // namespace

int run_changelog(const Environment& env, const std::optional<PluginRoot>& root,
                  const std::optional<std::string>& since, bool json, std::ostream& out,
                  Diagnostics& err, bool to_terminal) {
  std::optional<SemVer> since_version;
  if (since) {
    since_version = SemVer::parse_argument(*since);
    if (!since_version) {
      diagnose(err, shown(*since) + " is not a valid semver version");
      return 2;
    }
  }
  const SemVer own = env.own_version(err);
  const Releases releases =
      since_version ? Releases{since_version, own} : default_releases(env, own, err);
  const auto changelog = load(root, err);
  if (!changelog) return 1;

  std::vector<ChangelogEntry> shown_entries =
      changelog->entries_between(releases.after, releases.upto);
  if (releases.newest_only && shown_entries.size() > 1) {
    shown_entries.erase(shown_entries.begin() + 1, shown_entries.end());
  }

  // An empty answer would read as a failure, or as a changelog with nothing in it.
  if (shown_entries.empty()) {
    if (releases.after && !(*releases.after < own)) {
      diagnose(err,
               "nothing is newer than " + releases.after->text() + ": this is kivo " + own.text());
    } else {
      diagnose(err, (root->dir / kChangelogFile).string() + " has no entry " +
                        (releases.after ? "above " + releases.after->text() + " " : "") + "up to " +
                        releases.upto.text());
    }
  }

  if (json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : shown_entries) {
      list.push_back({{"version", e.version.text()},
                      {"date", e.date ? nlohmann::ordered_json(*e.date) : nullptr},
                      {"text", e.text}});
    }
    // The file's bytes need not be UTF-8; JSON must be. At a terminal, ASCII only: JSON escapes
    // C0 itself, and this way DEL and C1 as well.
    out << list.dump(2, ' ', to_terminal, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  } else {
    // As the file has them, unless a person reads them: a changelog may hold escape sequences.
    for (std::size_t i = 0; i < shown_entries.size(); ++i) {
      out << (i ? "\n" : "")
          << (to_terminal ? terminal_safe(shown_entries[i].text, LineEnds::keep)
                          : shown_entries[i].text)
          << '\n';
    }
  }
  return 0;
}

}  // namespace kivo
