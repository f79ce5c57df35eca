#include "commands/status.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "announce/announce_policy.h"
#include "announce/announce_settings.h"
#include "announce/changelog.h"
#include "announce/last_announcement.h"
#include "announce/sentinel.h"
#include "commands/announce_command.h"
#include "perch/perch.h"
#include "sys/diagnostic.h"
#include "sys/log.h"
#include "sys/terminal_text.h"

namespace kivo {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLogLines = 10;

struct SentinelReport {
  std::string state;                  // absent, malformed, unreadable or version
  std::optional<SentinelState> read;  // nullopt when unreadable
  std::string detail;                 // for a person: the version, or what is wrong
};

// A sentinel ahead of the running kivo mutes every notice up to its version, and a slip of
// `version-remind` is the usual way it gets there, so it is flagged where it is shown.
SentinelReport report_sentinel(const fs::path& path, const SemVer& own) {
  try {
    const SentinelState s = read_sentinel(path);
    switch (s.kind) {
      case SentinelState::Kind::absent:
        return {"absent", s, "none recorded"};
      case SentinelState::Kind::malformed:
        return {"malformed", s, "holds no usable version; the next stop rewrites it"};
      case SentinelState::Kind::version:
        return {"version", s,
                own < *s.version ? s.version->text() + ", ahead of this kivo " + own.text()
                                 : s.version->text()};
    }
  } catch (const std::exception& e) {
    return {"unreadable", std::nullopt, e.what()};
  }
  return {};
}

// What happens next to the news: `state` is none, due, held, off, ahead or unknown.
struct Outlook {
  std::string state;
  std::string text;
};

Outlook outlook(const SentinelReport& sentinel, const SemVer& own, const AnnounceSettings& settings,
                bool perch_system) {
  if (!sentinel.read) return {"unknown", "cannot tell: the sentinel cannot be read"};
  if (!sentinel.read->version) {
    return {"none", "nothing pending: the next run records " + own.text() + " without a word"};
  }
  const SemVer& seen = *sentinel.read->version;
  if (own < seen) {
    return {"ahead", "nothing is told until a kivo above " + seen.text() +
                         " runs; if the sentinel got there by a slip, run `kivo version-remind " +
                         own.text() + "`"};
  }
  if (!(seen < own)) return {"none", "nothing pending"};
  const std::string range = seen.text() + " -> " + own.text();
  // As for a session a person attends: where nobody does is told apart below.
  switch (decide_announcement(*sentinel.read, own, settings.policy(/*session_attended=*/true))) {
    case Announcement::record_silently:
      return {"off", range + " will not be told: announcements are off (" +
                         settings.announce.source + "); the next run records " + own.text() +
                         " silently"};
    case Announcement::quiet:
      return {"held", range + " is held back: below the level " +
                          announce_level_name(settings.level.value) + " (" + settings.level.source +
                          ")"};
    case Announcement::announce:
      break;
  }
  if (perch_system)
    return {"due", range + " will be told at the next stop of a session with a perch"};
  if (settings.unattended.value) {
    return {"due", range +
                       " will be told at the next session start, attended or not (unattended "
                       "on, " +
                       settings.unattended.source + ")"};
  }
  return {"due", range +
                     " will be told at the next attended session start (print mode and the "
                     "SDK leave it: unattended off, " +
                     settings.unattended.source + ")"};
}

}  // namespace

int run_status(const Environment& env, const std::optional<PluginRoot>& plugin,
               const std::optional<std::string>& session, bool json, std::ostream& out,
               Diagnostics& err) {
  const auto home = env.data_home(err);
  if (!home) return 1;
  // Read before anything this run reports is added to it.
  const std::vector<std::string> log = read_log_tail(*home, kLogLines);
  const SemVer own = env.own_version(err);
  const fs::path sentinel_path = *home / kSentinelFile;
  const SentinelReport sentinel = report_sentinel(sentinel_path, own);
  // The host passes its plugin options to the hooks only; here they are read where it keeps them.
  const auto host = read_host_plugin_options(env, err);
  const AnnounceSettings settings = resolve_announce_settings(env, home, host, err);
  const auto last = read_last_announcement(*home);
  std::error_code ec;
  const bool changelog_found = plugin && fs::is_regular_file(plugin->dir / kChangelogFile, ec);
  std::optional<Perch> perch;
  if (session) perch = scan_perches(*home / kPerchDir, *session, err);
  const bool perch_system = perch_system_runs(*home / kPerchDir, ec);
  const std::vector<RefusedPerch> refused = refused_perches(*home / kPerchDir, err);
  const Outlook next = outlook(sentinel, own, settings, perch_system);

  if (json) {
    nlohmann::ordered_json j;
    j["version"] = own.text();
    j["version_source"] = env.own_version_source();
    j["home"] = home->string();
    j["sentinel"] = sentinel_path.string();
    j["sentinel_state"] = sentinel.state;
    j["sentinel_version"] = sentinel.read && sentinel.read->version
                                ? nlohmann::ordered_json(sentinel.read->version->text())
                                : nullptr;
    j["sentinel_ahead"] = sentinel.read && sentinel.read->version && own < *sentinel.read->version;
    j["announce"] = settings.announce.value;
    j["announce_source"] = settings.announce.source;
    j["level"] = announce_level_name(settings.level.value);
    j["level_source"] = settings.level.source;
    j["unattended"] = settings.unattended.value;
    j["unattended_source"] = settings.unattended.source;
    j["host_settings"] = host ? nlohmann::ordered_json(host->file.string()) : nullptr;
    j["last_announcement"] =
        last ? nlohmann::ordered_json{{"from", last->from.text()}, {"to", last->to.text()}}
             : nullptr;
    j["plugin_root"] = plugin ? nlohmann::ordered_json(plugin->dir.string()) : nullptr;
    j["plugin_root_source"] = plugin ? nlohmann::ordered_json(plugin->source) : nullptr;
    j["changelog_found"] = changelog_found;
    j["channel"] = perch_system ? "stop" : "session-start";
    j["next"] = {{"state", next.state}, {"text", next.text}};
    if (session) {
      j["session"] = *session;
      j["perch"] = perch ? nlohmann::ordered_json(perch->dir().string()) : nullptr;
    }
    j["refused_perches"] = nlohmann::ordered_json::array();
    for (const RefusedPerch& r : refused) {
      j["refused_perches"].push_back(
          {{"perch", r.dir.string()}, {"session", r.session}, {"why", r.refusal}});
    }
    j["log"] = (*home / kLogFile).string();
    j["log_tail"] = log;
    // ASCII only: JSON escapes C0 itself, and this way DEL and C1 as well.
    out << j.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace) << '\n';
    return 0;
  }

  // Each line is made safe whole (terminal_safe): a name or a path from the data home, a session
  // id or a line of the log may hold anything, a line end included, and must neither reach the
  // terminal raw nor split its line.
  const auto line = [&](std::string_view text) { out << terminal_safe(text) << '\n'; };
  line(fmt::format("version   {} ({})", own.text(), env.own_version_source()));
  line(fmt::format("home      {}", home->string()));
  line(fmt::format("sentinel  {} ({})", sentinel.detail, sentinel_path.string()));
  line(fmt::format("told      {} ({})",
                   last ? last->from.text() + " -> " + last->to.text() : "nothing recorded",
                   (*home / kLastAnnouncementFile).string()));
  print_announce_settings(settings, out);
  line(fmt::format("unattended {:<5} ({}; the SessionStart hook in sessions nobody attends)",
                   settings.unattended.value ? "on" : "off", settings.unattended.source));
  if (plugin) {
    line(fmt::format("plugin    {} ({}, CHANGELOG.md {})", plugin->dir.string(), plugin->source,
                     changelog_found ? "found" : "not found"));
  } else {
    line(std::string("plugin    unknown (") + kNoPluginRoot + ")");
  }
  line(perch_system ? "channel   the Stop hook, through the session's perch spool (" +
                          (*home / kPerchDir).string() + " exists)"
                    : "channel   the SessionStart hook, to the next session (no perch system: " +
                          (*home / kPerchDir).string() + " is absent)");
  line("next      " + next.text);
  if (session) {
    line(fmt::format("perch     {} (session {})",
                     perch ? perch->dir().string() : "none: a stop would deliver nothing",
                     shown(*session)));
  }
  for (const RefusedPerch& r : refused) {
    line(fmt::format("refused   {} (session {}): {}", r.dir.string(), shown(r.session), r.refusal));
  }
  line(fmt::format("log       {}{}", (*home / kLogFile).string(),
                   log.empty() ? " (empty)" : ", last lines:"));
  for (const auto& logged : log) line("  " + logged);
  return 0;
}

}  // namespace kivo
