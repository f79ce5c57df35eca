// A stand-in for kivo that the version-changelog suite is run against. It does what the suite
// requires of hook-idle and version-remind, honestly and in the plainest way, so that a fault
// chosen by FAKE_KIVO_FAULT is the only thing that can make a scenario fail. It shares no code
// with kivo's library on purpose, since it checks the suite, not the library; the SQLite handle
// owners of common/ are all it takes from the tree.
//
//   FAKE_KIVO_FAULT      one name from kFaults below; unset or empty: correct behaviour. Any other
//                        value makes every run exit 2 with a message naming it, so a misspelt
//                        fault cannot pass for a fault the suite tolerates.
//   FAKE_KIVO_FAULT_LOG  when set, each time the chosen fault's branch is taken the fake appends
//                        the fault's name as one line, so a test can see that the fault fired
//   FAKE_KIVO_ENV_LOG    when set, each run appends one JSON line with its arguments, standard
//                        input and environment, so a test can see what every child was given
//   fake_kivo print-reason   prints the body of the 1.10.9 -> 1.10.10 reference case
//   fake_kivo faults         prints kFaults, one name a line

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/sqlite_handles.h"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Every fault the fake can play, by the part of kivo's behaviour it breaks.
constexpr std::string_view kFaults[] = {
    // Output.
    "stdout_whitespace",
    "stdout_invalid_utf8",
    "stdout_nul_then_text",
    "stderr_flood",
    "hook_exit_1",
    // The sentinel when it matches.
    "sentinel_rewrite_same_bytes",
    "sentinel_rewrite_layout",
    "sentinel_empty_on_match",
    "sentinel_delete_on_match",
    // Guards.
    "ignore_stop_hook_active",
    "ignore_echo_guard",
    "echo_guard_late",
    "no_perch_moves_sentinel",
    "no_perch_creates_spool",
    "stray_entries",
    // First install and malformed sentinels.
    "unusable_sentinel_emits",
    "first_install_no_sentinel",
    "malformed_not_rewritten",
    "keep_garbage",
    "keep_non_json_garbage",
    // The sentinel on a version change.
    "mismatch_keeps_sentinel",
    // version-remind.
    "sentinel_layout_spaced",
    "remind_refuses_rollback",
    "remind_deletes_sentinel",
    "remind_extra_keys",
    "remind_missing_exit_0",
    "remind_missing_exit_1",
    "remind_usage_on_stdout",
    "remind_newline_only",
    "remind_invalid_exit_2",
    "remind_semver_upper",
    "remind_invalid_utf8",
    "remind_semver_split",
    "remind_writes_before_validate",
    "remind_empty_sentinel",
    "remind_non_utf8_sentinel",
    // The spool.
    "body_null",
    "body_not_utf8",
    "spool_without_messages",
    "no_spool",
    "two_rows",
    "extra_non_version_rows",
    "spool_in_psyche",
    // The body.
    "step_count_10",
    "no_floor",
    "raw_step_count",
    "expand_plugin_root",
    "unfilled_placeholder",
    "skip_unquoted",
    "no_open_tag",
    "init_signoff_upper",
    // The echo commune.
    "no_early_return",
    "marker_dir",
    "marker_in_live_perch",
    "marker_in_non_perch_dir",
};

constexpr bool known_fault(std::string_view name) {
  return std::find(std::begin(kFaults), std::end(kFaults), name) != std::end(kFaults);
}

// A fault name as the code below tests it: one missing from kFaults does not compile.
struct FaultName {
  std::string_view name;
  consteval FaultName(const char* text) : name(text) {
    if (!known_fault(name)) throw "fault missing from kFaults";
  }
};

const std::string kFault = [] {
  const char* f = std::getenv("FAKE_KIVO_FAULT");
  return std::string(f ? f : "");
}();

// Whether the chosen fault is `wanted`. Each call comes after the rest of the condition of its
// fault's branch, so a true answer means the branch is taken; that is recorded for the test.
bool fault(FaultName wanted) {
  if (kFault != wanted.name) return false;
  if (const char* log = std::getenv("FAKE_KIVO_FAULT_LOG"); log && *log) {
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(std::string("cannot open FAKE_KIVO_FAULT_LOG ") + log);
    const std::string line = kFault + "\n";
    const bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!whole) throw std::runtime_error(std::string("cannot write FAKE_KIVO_FAULT_LOG ") + log);
  }
  return true;
}

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
}

void log_invocation(int argc, char** argv, const std::string& input) {
  const char* path = std::getenv("FAKE_KIVO_ENV_LOG");
  if (!path || !*path) return;
  json entry{{"args", json::array()}, {"stdin", input}, {"env", json::object()}};
  for (int i = 1; i < argc; ++i) entry["args"].push_back(argv[i]);
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    entry["env"][kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  // O_APPEND keeps each line whole even if two children ever overlapped.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// --- versions ----------------------------------------------------------------------------------

using Version = std::tuple<long, long, long>;

std::optional<Version> parse_semver(const std::string& text) {
  static const std::regex re(
      R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  return Version{std::stol(m[1]), std::stol(m[2]), std::stol(m[3])};
}

// --- sentinel ----------------------------------------------------------------------------------

fs::path sentinel_path(const fs::path& home) { return home / "last-seen-version.json"; }

void write_sentinel(const fs::path& home, const std::string& version) {
  std::string text = json{{"version", version}}.dump();
  if (fault("sentinel_layout_spaced")) text = "{\"version\": \"" + version + "\"}";
  write_file(sentinel_path(home), text);
}

// The recorded version, or nothing when the sentinel is absent, not JSON, or holds no semver.
std::optional<std::string> recorded_version(const std::string& raw) {
  json j = json::parse(raw, nullptr, false);
  if (!j.is_object() || !j.contains("version") || !j["version"].is_string()) return std::nullopt;
  std::string v = j["version"];
  if (!parse_semver(v)) return std::nullopt;
  return v;
}

// --- changelog ---------------------------------------------------------------------------------

struct Entry {
  Version version;
  std::string text, date;
};

std::vector<Entry> read_changelog(const fs::path& root) {
  std::vector<Entry> entries;
  std::istringstream in(read_file(root / "CHANGELOG.md").value_or(""));
  static const std::regex heading(R"(^## \[([^\]]+)\] - ([0-9-]+)$)");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_match(line, m, heading)) continue;
    if (auto v = parse_semver(m[1])) entries.push_back({*v, m[1], m[2]});
  }
  return entries;
}

std::string date_of(const std::vector<Entry>& entries, const std::string& version) {
  for (const auto& e : entries)
    if (e.text == version) return e.date;
  return "unknown";
}

// --- the reason --------------------------------------------------------------------------------

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string render_reason(const std::string& old_v, const std::string& new_v,
                          const std::string& old_date, const std::string& new_date, long steps) {
  std::string text =
      "<zor-version-changelog>\n"
      "<old>{old}</old>\n"
      "<new>{new}</new>\n"
      "<old_date>{old_date}</old_date>\n"
      "<new_date>{new_date}</new_date>\n"
      "<step_count>{step_count}</step_count>\n"
      "<changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>\n"
      "</zor-version-changelog>\n"
      "kivo moved from {old} to {new}. Ask the user whether to walk through the changes, "
      "offering \"Yes, full changelog\", \"Yes, highlights only\" and \"Skip\". On a yes, "
      "read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and summarise the entries after {old}.\n";
  replace_all(text, "{old}", old_v);
  replace_all(text, "{new}", new_v);
  replace_all(text, "{old_date}", old_date);
  if (!fault("unfilled_placeholder")) replace_all(text, "{new_date}", new_date);
  replace_all(text, "{step_count}", std::to_string(steps));

  if (fault("expand_plugin_root"))
    replace_all(text, "$CLAUDE_PLUGIN_ROOT", env_or("CLAUDE_PLUGIN_ROOT", ""));
  if (fault("no_open_tag")) replace_all(text, "<zor-version-changelog>\n", "");
  if (fault("skip_unquoted")) replace_all(text, "\"Skip\"", "Skip");
  if (fault("init_signoff_upper")) text += "<EVENT TYPE=\"INIT_SIGNOFF\" from=\"kivo\"/>\n";
  return text;
}

// --- spool -------------------------------------------------------------------------------------

using Db = common::SqliteDb;
using Stmt = common::SqliteStatement;

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

// A row is (from_id, body); an absent body is stored as NULL.
void enqueue(const fs::path& perch,
             const std::vector<std::pair<std::string, std::optional<std::string>>>& rows) {
  fs::create_directories(perch);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open((perch / "spool.db").c_str(), &raw);
  Db db(raw);
  check(db.get(), rc);
  const std::string table = fault("spool_without_messages") ? "outbox" : "messages";
  check(db.get(), sqlite3_exec(db.get(),
                               ("CREATE TABLE IF NOT EXISTS " + table +
                                "(id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT, body TEXT)")
                                   .c_str(),
                               nullptr, nullptr, nullptr));
  for (const auto& [from, body] : rows) {
    sqlite3_stmt* s = nullptr;
    check(db.get(),
          sqlite3_prepare_v2(db.get(),
                             ("INSERT INTO " + table + "(from_id, body) VALUES (?1, ?2)").c_str(),
                             -1, &s, nullptr));
    Stmt stmt(s);
    sqlite3_bind_text(s, 1, from.c_str(), -1, SQLITE_TRANSIENT);
    if (body) {
      sqlite3_bind_text(s, 2, body->c_str(), static_cast<int>(body->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(s, 2);
    }
    check(db.get(), sqlite3_step(s));
  }
}

void enqueue_version_change(const fs::path& perch, const std::string& body) {
  std::vector<std::pair<std::string, std::optional<std::string>>> rows;
  if (fault("two_rows")) rows.push_back({"version-change", "stale <step_count>0</step_count>"});
  if (fault("body_null")) {
    rows.push_back({"version-change", std::nullopt});
  } else if (fault("body_not_utf8")) {
    rows.push_back({"version-change", body + "\xff"});
  } else {
    rows.push_back({"version-change", body});
  }
  if (fault("extra_non_version_rows")) {
    rows.push_back({"kivo", "unrelated <step_count>0</step_count>"});
    rows.push_back({"Version-Change", "unrelated <step_count>0</step_count>"});
  }
  enqueue(perch, rows);
}

// --- perches -----------------------------------------------------------------------------------

struct Perch {
  fs::path dir;
  json info;
};

std::optional<Perch> find_perch(const fs::path& home, const json& payload) {
  if (!payload.contains("session_id") || !payload["session_id"].is_string()) return std::nullopt;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home / "kivohold", ec)) {
    json info = json::parse(read_file(entry.path() / "info.json").value_or(""), nullptr, false);
    if (info.is_object() && info.value("session_id", "") == payload["session_id"])
      return Perch{entry.path(), info};
  }
  return std::nullopt;
}

// Entries that no correct scan may trip over: a plain file, an empty directory and a spool
// that holds no version-change row.
void lay_out_strays(const fs::path& kivohold) {
  fs::create_directories(kivohold / "empty-dir");
  write_file(kivohold / "stray-file", "not a perch\n");
  enqueue(kivohold / "chatter", {{"kivo", "hello"}});
}

fs::path psyche_of(const fs::path& perch_dir) {
  return perch_dir.parent_path() / (perch_dir.filename().string() + "-psyche");
}

// Stands for the echo commune: it leaves its marker behind once it has run.
void spawn_echo_commune_if_live(const fs::path& home, const Perch& perch) {
  if (perch.info.value("mode", "") != "live") return;
  const fs::path psyche = psyche_of(perch.dir);
  if (!fs::exists(psyche / "ready")) return;
  if (fault("marker_in_live_perch")) {
    write_file(perch.dir / ".more-done", "");
  } else if (fault("marker_dir")) {
    fs::create_directories(psyche / ".more-done");
  } else if (fault("marker_in_non_perch_dir")) {
    fs::create_directories(home / "kivohold" / "not-a-perch");
    write_file(home / "kivohold" / "not-a-perch" / ".more-done", "");
  } else {
    write_file(psyche / ".more-done", "");
  }
}

bool keeps_running_after_emission() {
  return fault("no_early_return") || fault("marker_in_live_perch") || fault("marker_dir") ||
         fault("marker_in_non_perch_dir");
}

// --- subcommands -------------------------------------------------------------------------------

// Returns true when a version-change message was emitted.
bool announce_once(const fs::path& home, const fs::path& root, const Perch& perch,
                   const std::string& own, bool echo_guard) {
  const fs::path sentinel = sentinel_path(home);
  const std::optional<std::string> raw = read_file(sentinel);
  std::optional<std::string> old = raw ? recorded_version(*raw) : std::nullopt;
  if (!old && fault("unusable_sentinel_emits")) old = "0.0.0";

  if (!old) {  // first install or garbage: record the own version silently
    if (!raw && fault("first_install_no_sentinel")) return false;
    if (raw && fault("malformed_not_rewritten")) return false;
    write_sentinel(home, own);
    if (raw && fault("keep_garbage"))
      write_file(sentinel, json{{"version", own}, {"was", *raw}}.dump(
                               -1, ' ', false, json::error_handler_t::replace));
    if (raw && !json::accept(*raw) && fault("keep_non_json_garbage"))
      write_file(sentinel, *raw + " " + *read_file(sentinel));
    return false;
  }

  if (*old == own) {
    if (fault("sentinel_rewrite_same_bytes")) write_file(sentinel, *raw);
    if (fault("sentinel_rewrite_layout")) write_file(sentinel, "{\"version\": \"" + own + "\"}\n");
    if (fault("sentinel_delete_on_match")) fs::remove(sentinel);
    if (fault("sentinel_empty_on_match")) write_file(sentinel, "");
    return false;
  }

  if (echo_guard && fault("echo_guard_late")) {  // guard placed after the sentinel write
    write_sentinel(home, own);
    return false;
  }

  const auto entries = read_changelog(root);
  const Version from = *parse_semver(*old), to = *parse_semver(own);
  long steps = 0;
  for (const auto& e : entries)
    if (from < e.version && e.version <= to) ++steps;
  const long counted = steps;
  if (steps < 1 && !fault("no_floor")) steps = 1;
  if (fault("step_count_10")) steps = 10;
  std::string body = render_reason(*old, own, date_of(entries, *old), date_of(entries, own), steps);
  if (fault("raw_step_count"))
    body += "<!-- counted <step_count>" + std::to_string(counted) + "</step_count> -->\n";

  fs::path target = perch.dir;
  if (fs::exists(psyche_of(perch.dir)) && fault("spool_in_psyche")) target = psyche_of(perch.dir);
  if (!fault("no_spool")) enqueue_version_change(target, body);
  if (!fault("mismatch_keeps_sentinel")) write_sentinel(home, own);
  return true;
}

int hook_idle(int argc, char** argv) {
  if (fault("stderr_flood")) std::cerr << std::string(1 << 20, 'e') << std::flush;
  const std::string input(std::istreambuf_iterator<char>(std::cin), {});
  log_invocation(argc, argv, input);

  if (fault("stdout_whitespace")) std::cout << "\n \t\u00a0\u2003\u3000\n" << std::flush;
  if (fault("stdout_invalid_utf8")) std::cout << "\xff\xfe" << std::flush;
  if (fault("stdout_nul_then_text"))
    std::cout << std::string(1, '\0') << "after the NUL" << std::flush;
  if (fault("hook_exit_1")) std::cerr << "hook-idle failed on purpose\n";

  const fs::path home = env_or("ZOR_HOME", ".");
  const fs::path root = env_or("CLAUDE_PLUGIN_ROOT", ".");
  const std::string own = env_or("ZOR_OVERRIDE_PKG_VERSION", "0.1.0");
  if (!parse_semver(own))
    throw std::runtime_error("ZOR_OVERRIDE_PKG_VERSION is not semver: " + own);
  const json payload = json::parse(input, nullptr, false);
  const bool stop_hook_active = payload.is_object() && payload.value("stop_hook_active", false) &&
                                !fault("ignore_stop_hook_active");
  const bool echo_guard = env_or("KIVO_ECHO_COMMUNE", "") == "1";

  if (fault("stray_entries")) lay_out_strays(home / "kivohold");
  const int exit_code = fault("hook_exit_1") ? 1 : 0;
  if (stop_hook_active) return exit_code;
  if (echo_guard && !fault("ignore_echo_guard") && !fault("echo_guard_late")) return exit_code;

  const std::optional<Perch> perch = payload.is_object() ? find_perch(home, payload) : std::nullopt;
  if (!perch) {
    if (fault("no_perch_creates_spool"))
      enqueue(home / "kivohold" / "orphan", {{"version-change", "<zor-version-changelog>"}});
    if (fault("no_perch_moves_sentinel")) write_sentinel(home, own);
    return exit_code;
  }
  if (announce_once(home, root, *perch, own, echo_guard) && !keeps_running_after_emission())
    return exit_code;
  spawn_echo_commune_if_live(home, *perch);
  return exit_code;
}

int version_remind(int argc, char** argv) {
  if (fault("stderr_flood")) std::cerr << std::string(1 << 20, 'e') << std::flush;
  log_invocation(argc, argv, "");
  const fs::path home = env_or("ZOR_HOME", ".");
  if (argc < 3) {
    const char* usage =
        "version-remind: missing required argument <version>\n"
        "Usage: kivo version-remind <version>\n";
    if (fault("remind_usage_on_stdout")) {
      std::cout << usage;
    } else {
      std::cerr << (fault("remind_newline_only") ? "\n" : usage);
    }
    if (fault("remind_missing_exit_0")) return 0;
    return fault("remind_missing_exit_1") ? 1 : 2;
  }
  const std::string wanted = argv[2];
  if (!parse_semver(wanted)) {
    if (fault("remind_writes_before_validate")) write_sentinel(home, wanted);
    if (fault("remind_empty_sentinel")) write_file(sentinel_path(home), "");
    if (fault("remind_non_utf8_sentinel")) write_file(sentinel_path(home), "\xff\xfe");
    std::string reason = "version-remind: " + wanted + " is not a semver version\n";
    if (fault("remind_semver_upper")) reason = "version-remind: " + wanted + " is not SEMVER\n";
    if (fault("remind_semver_split")) reason = "version-remind: " + wanted + " is not SEM\xffVER\n";
    if (fault("remind_invalid_utf8")) reason = "\xc3 version-remind: \xff not semver \xfe\n";
    std::cerr << reason;
    return fault("remind_invalid_exit_2") ? 2 : 1;
  }
  if (fault("remind_deletes_sentinel")) {
    fs::remove(sentinel_path(home));
    return 0;
  }
  const auto current = recorded_version(read_file(sentinel_path(home)).value_or(""));
  if (current && *parse_semver(wanted) < *parse_semver(*current) &&
      fault("remind_refuses_rollback")) {
    return 0;
  }
  if (fault("remind_extra_keys")) {
    write_file(sentinel_path(home), json{{"version", wanted}, {"set_by", "version-remind"}}.dump());
    return 0;
  }
  write_sentinel(home, wanted);
  return 0;
}

}  // namespace

int main(int argc, char** argv) try {
  if (!kFault.empty() && !known_fault(kFault)) {
    std::cerr << "fake_kivo: unknown FAKE_KIVO_FAULT \"" << kFault
              << "\"; the faults are listed in kFaults at the top of fake_kivo.cpp\n";
    return 2;
  }
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "hook-idle") return hook_idle(argc, argv);
  if (command == "version-remind") return version_remind(argc, argv);
  if (command == "print-reason") {
    std::cout << render_reason("1.10.9", "1.10.10", "2026-05-15", "2026-05-16", 1);
    return 0;
  }
  if (command == "faults") {
    for (const std::string_view name : kFaults) std::cout << name << "\n";
    return 0;
  }
  std::cerr << "usage: fake_kivo hook-idle | version-remind <version> | print-reason | faults\n";
  return 2;
} catch (const std::exception& e) {
  std::cerr << "fake_kivo: " << e.what() << "\n";
  return 1;
}
