// Hostile input of every kind kivo reads: it must exit as told, print nothing on stdout, say
// on stderr what was wrong when something was and change no file it does not own.
//
// Divisions, in order:
//   input rows        Outcome, Invocation and HostileCase with its chained settings, the helpers
//                     that spoil a home, then kCases
//   the input test    what kivo may change under each outcome, the command a row runs, and
//                     hostile_input, which runs every row
//   machine states    (namespace machine) FIFOs, held and unrotatable logs, a sparse changelog,
//                     umask 000, a linked spool, a root run, no /dev/null: kMachineCases and
//                     hostile_input_machine
//   a user's settings hostile_input_own_settings: the version-changelog suite under each of
//                     kivo's own variables
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "robustness.h"

namespace testsupport::robustness {
namespace {

using ::testing::HasSubstr;

enum class Outcome {
  nothing_written,  // every file as it was, the lock file included
  not_announced,    // no spool anywhere, the sentinel as it was
  recorded,         // the sentinel now holds the own version; no spool anywhere
  announced,        // one version-change row in the chosen perch; the sentinel advanced
};

struct Invocation {
  std::string payload = session_payload(kSession);
  std::vector<std::pair<std::string, std::string>> env;  // applied after the usual settings
  std::optional<std::string> remind;  // set: `kivo version-remind <remind>` instead of the hook
  bool session_start = false;         // the SessionStart hook instead of the Stop hook
};

struct HostileCase {
  using Arrange = std::function<void(const KivoHome&, Invocation&)>;
  HostileCase(std::string name_, Arrange arrange_, Outcome outcome_, std::string diagnostic_)
      : name(std::move(name_)),
        arrange(std::move(arrange_)),
        outcome(outcome_),
        diagnostic(std::move(diagnostic_)) {}
  HostileCase exiting(int code) && {
    exit_code = code;
    return std::move(*this);
  }
  HostileCase announcing_in(std::string id, std::string body) && {
    perch = std::move(id);
    body_has = std::move(body);
    return std::move(*this);
  }
  HostileCase as_non_root() && {
    needs_non_root = true;
    return std::move(*this);
  }
  HostileCase removing(std::string relative) && {
    removed = std::move(relative);
    return std::move(*this);
  }
  HostileCase keeping_sentinel_mode(fs::perms mode) && {
    sentinel_mode = mode;
    return std::move(*this);
  }
  HostileCase not_on_windows(const char* lacks) && {
    windows_lacks = lacks;
    return std::move(*this);
  }

  std::string name;
  Arrange arrange;  // spoils the upgrade layout
  Outcome outcome;
  // Something was wrong: the kivo line that must stand on stderr, "{home}" standing for the
  // home's path. Empty when nothing was.
  std::string diagnostic;
  int exit_code = 0;
  std::string perch{kPerchId};
  std::string body_has;  // announced: text the version-change body must hold
  bool needs_non_root = false;
  std::string removed;                     // set: kivo must remove this file of its own
  std::optional<fs::perms> sentinel_mode;  // set: the rewritten sentinel keeps these bits
  const char* windows_lacks = nullptr;     // set: what the row needs that Windows lacks
};

// What a row needs and Windows lacks.
constexpr const char* kNoControlInNames = "Windows allows no control character in a file's name";

constexpr std::size_t kMiB = 1024 * 1024;

std::string padded_json(std::string_view fields, std::size_t padding) {
  std::string json = "{";
  json.append(fields).append(R"(,"padding":")").append(padding, 'x').append("\"}");
  return json;
}

void replace_sentinel(const KivoHome& box, std::string_view bytes) {
  fs::remove(box.sentinel());
  write_file(box.sentinel(), bytes);
}

// `text` with each LF written as `eol`.
std::string with_line_end(std::string_view text, std::string_view eol) {
  std::string out;
  for (char c : text) c == '\n' ? out.append(eol) : out.append(1, c);
  return out;
}

void remind(Invocation& run, std::string version) { run.remind = std::move(version); }

// A file as a killed run would have left it `age_s` seconds ago.
void write_aged(const fs::path& path, std::string_view bytes, int age_s) {
  write_file(path, bytes);
  timespec when{};
  ::clock_gettime(CLOCK_REALTIME, &when);
  when.tv_sec -= age_s;
  testsupport::set_mtime(path, when);
}

constexpr const char* kStaleTemporary = ".tmp-last-seen-version.json-1234567";

// Rewrites the perch's record with `pid` as the process that owns it.
void set_recorded_pid(const KivoHome& box, std::string_view id, pid_t pid) {
  auto record = nlohmann::ordered_json::parse(read_file(box.perch(id) / "info.json").value());
  record["pid"] = pid;
  write_file(box.perch(id) / "info.json", record.dump());
}

// The five releases after 1.10.5 in kSixEntryChangelog, with their dates.
constexpr const char* kFiveDatedSteps =
    "<old_date>2026-05-11</old_date>\n<new_date>2026-05-16</new_date>\n<step_count>5</step_count>";

// A row whose changelog is `text` and whose sentinel is 1.10.5: an announcement whose body must
// hold `body`.
HostileCase changelog_row(std::string name, std::string text, std::string body) {
  return HostileCase{std::move(name),
                     [text = std::move(text)](const KivoHome& box, Invocation&) {
                       write_file(box.path() / "CHANGELOG.md", text);
                       box.write_sentinel("1.10.5");
                     },
                     Outcome::announced, ""}
      .announcing_in(std::string(kPerchId), std::move(body));
}

const HostileCase kCases[] = {
    // The host passes the turn's last reply in the payload: size alone is no reason to stay quiet.
    HostileCase{"payload_of_50_mib",
                [](const KivoHome&, Invocation& run) {
                  run.payload = padded_json(R"("session_id":"test-session")", 50 * kMiB);
                },
                Outcome::announced, ""},
    // A Node host cuts a string mid surrogate pair; the grammar allows the half left.
    HostileCase{"payload_with_an_unpaired_surrogate",
                [](const KivoHome&, Invocation& run) {
                  run.payload =
                      R"({"session_id":"test-session","last_assistant_message":"cut \ud83c"})";
                },
                Outcome::announced, ""},
    HostileCase{"payload_nested_16_million_levels_deep",
                [](const KivoHome&, Invocation& run) {
                  const std::size_t levels = 16 * kMiB;
                  run.payload = R"({"session_id":"test-session","deep":)" +
                                std::string(levels, '[') + std::string(levels, ']') + "}";
                },
                Outcome::announced, ""},
    HostileCase{"payload_of_random_bytes",
                [](const KivoHome&, Invocation& run) { run.payload = random_bytes(64 * 1024, 1); },
                Outcome::not_announced, "kivo: hook payload is not a JSON object; ignoring it\n"},
    HostileCase{"sentinel_huge",
                [](const KivoHome& box, Invocation&) {
                  replace_sentinel(box, padded_json(R"("version":"1.10.9")", 10 * kMiB));
                },
                Outcome::not_announced,
                "kivo: hook-idle: {home}/last-seen-version.json is larger than 64 KiB; leaving it "
                "as it is: "
                "File too large\n"},
    HostileCase{
        "sentinel_binary",
        [](const KivoHome& box, Invocation&) { replace_sentinel(box, random_bytes(4096, 2)); },
        Outcome::recorded, ""},
    HostileCase{"sentinel_a_directory",
                [](const KivoHome& box, Invocation&) {
                  fs::remove(box.sentinel());
                  write_file(box.sentinel() / "keep", "not kivo's");
                },
                Outcome::not_announced,
                "kivo: hook-idle: cannot read {home}/last-seen-version.json: Is a directory\n"},
    HostileCase{"sentinel_a_dangling_link",
                [](const KivoHome& box, Invocation&) {
                  fs::remove(box.sentinel());
                  fs::create_symlink(box.path() / "gone" / "target.json", box.sentinel());
                },
                Outcome::recorded, ""}
        .not_on_windows("MinGW's libstdc++ makes no symbolic link on Windows"),
    HostileCase{"info_json_garbage",
                [](const KivoHome& box, Invocation&) {
                  write_file(box.perch(kPerchId) / "info.json",
                             random_bytes(2048, 3) + "\"session_id\":\"test-session\"" +
                                 random_bytes(2048, 4));
                },
                Outcome::not_announced,
                "kivo: skipping perch: {home}/kivohold/test-kivo/info.json is not a JSON object\n"},
    HostileCase{
        "info_json_enormous",
        [](const KivoHome& box, Invocation&) {
          write_file(
              box.perch(kPerchId) / "info.json",
              padded_json(R"("kivo_id":"test-kivo","session_id":"test-session")", 10 * kMiB));
        },
        Outcome::not_announced,
        "kivo: skipping perch: {home}/kivohold/test-kivo/info.json is larger than 64 KiB\n"},
    HostileCase{"perch_id_with_odd_characters",
                [](const KivoHome& box, Invocation&) {
                  fs::remove_all(box.perch(kPerchId));
                  box.make_perch("-odd id\n$(touch pwned);'\"\t\xc3\x28*?", kSession);
                },
                Outcome::announced, ""}
        .announcing_in("-odd id\n$(touch pwned);'\"\t\xc3\x28*?", "<step_count>1</step_count>")
        .not_on_windows("Windows allows no control character, '\"', '*' or '?' in a file's name"),
    HostileCase{"stale_perch_of_an_ended_process",
                [](const KivoHome& box, Invocation&) {
                  // Left behind by a kivo that died, it claims the session under a smaller name.
                  box.make_perch("a-stale", kSession);
                  set_recorded_pid(box, "a-stale", ended_pid());
                  set_recorded_pid(box, kPerchId, this_pid());
                },
                Outcome::announced, ""}
        .announcing_in(std::string(kPerchId), "<step_count>1</step_count>"),
    HostileCase{"changelog_of_10_mib",
                [](const KivoHome& box, Invocation&) {
                  std::string text(kSixEntryChangelog);
                  while (text.size() < 10 * kMiB)
                    text += "- filler line of a changelog far too long\n";
                  write_file(box.path() / "CHANGELOG.md", text);
                },
                Outcome::announced, ""}
        .announcing_in(std::string(kPerchId), "<step_count>1</step_count>"),
    HostileCase{"changelog_of_binary_bytes",
                [](const KivoHome& box, Invocation&) {
                  write_file(box.path() / "CHANGELOG.md", random_bytes(64 * 1024, 5));
                },
                Outcome::announced, ""}
        .announcing_in(std::string(kPerchId), "<step_count>1</step_count>"),
    changelog_row("changelog_with_crlf", with_line_end(kSixEntryChangelog, "\r\n"),
                  "<step_count>5</step_count>"),
    changelog_row("changelog_with_cr_line_ends", with_line_end(kSixEntryChangelog, "\r"),
                  kFiveDatedSteps),
    // What a release tool writes: a byte-order mark, linked versions with a `v` and dates in
    // parentheses, an [Unreleased] section and a code sample that shows a heading.
    changelog_row(
        "changelog_as_release_tools_write_it",
        [] {
          std::string text = "\xEF\xBB\xBF## [Unreleased]\n\n";
          for (int patch = 10; patch >= 5; --patch) {
            text += "## [v1.10." + std::to_string(patch) +
                    "](https://example.invalid/compare/v1.10." + std::to_string(patch - 1) +
                    "...v1.10." + std::to_string(patch) + ") (2026-05-" +
                    std::to_string(patch + 6) + ")\n\n- Entry.\n\n";
          }
          return text + "```markdown\n## [1.10.8] - 2026-01-01\n```\n";
        }(),
        kFiveDatedSteps),
    HostileCase{"changelog_with_headings_in_a_code_sample",
                [](const KivoHome& box, Invocation&) {
                  write_file(box.path() / "CHANGELOG.md",
                             std::string(kSixEntryChangelog) +
                                 "\n~~~\n## [1.10.10-rc.1]\n## [1.10.10-rc.2]\n~~~\n");
                },
                Outcome::announced, ""}
        .announcing_in(std::string(kPerchId), "<step_count>1</step_count>"),
    // A run killed between creating its temporary and the rename, long ago: the next write
    // clears it, and leaves alone a fresh one (a writer may be about to rename it) and the
    // user's own files.
    HostileCase{"stale_temporary_of_a_killed_run",
                [](const KivoHome& box, Invocation&) {
                  write_aged(box.path() / kStaleTemporary, R"({"vers)", 120);
                  write_aged(box.path() / ".tmp-last-seen-version.json-42", "{", 5);
                  write_aged(box.path() / ".tmp-notes", "mine", 120);
                },
                Outcome::announced, ""}
        .announcing_in(std::string(kPerchId), "<step_count>1</step_count>")
        .removing(kStaleTemporary),
    HostileCase{"sentinel_private",
                [](const KivoHome& box, Invocation&) {
                  fs::permissions(box.sentinel(), fs::perms::owner_read | fs::perms::owner_write);
                },
                Outcome::announced, ""}
        .announcing_in(std::string(kPerchId), "<step_count>1</step_count>")
        .keeping_sentinel_mode(fs::perms::owner_read | fs::perms::owner_write),
    HostileCase{"zor_home_missing",
                [](const KivoHome& box, Invocation& run) {
                  run.env.emplace_back("ZOR_HOME", (box.path() / "absent").string());
                },
                Outcome::not_announced, ""},
    HostileCase{"zor_home_read_only",
                [](const KivoHome& box, Invocation&) {
                  fs::permissions(box.path(), fs::perms::owner_read | fs::perms::owner_exec);
                },
                Outcome::not_announced,
                "kivo: cannot open lock {home}/.last-seen-version.lock: Permission denied; "
                "the update stays unannounced until the next stop\n"}
        .as_non_root(),
    HostileCase{"zor_home_a_file",
                [](const KivoHome& box, Invocation& run) {
                  write_file(box.path() / "zor-home-file", "a file, not a directory\n");
                  run.env.emplace_back("ZOR_HOME", (box.path() / "zor-home-file").string());
                },
                Outcome::not_announced,
                "kivo: ZOR_HOME {home}/zor-home-file is not a directory; nothing to do\n"},
    // Names reach the terminal escaped, each in one line (the check below holds every row to it):
    // an OSC 52 clipboard write and ESC[2J in a perch name, a newline in the data home's path.
    HostileCase{"perch_name_with_escape_sequences",
                [](const KivoHome& box, Invocation&) {
                  write_file(box.kivohold() / "\x1b]52;c;aGk=\x07\x1b[2J" / "ready", "");
                  write_file(box.kivohold() / "\x1b]52;c;aGk=\x07\x1b[2J" / "info.json", "{");
                },
                Outcome::announced,
                "kivo: skipping perch: {home}/kivohold/\\x1b]52;c;aGk=\\x07\\x1b[2J/info.json is "
                "not a JSON object\n"}
        .announcing_in(std::string(kPerchId), "<step_count>1</step_count>")
        .not_on_windows(kNoControlInNames),
    HostileCase{"zor_home_with_a_newline_in_its_path",
                [](const KivoHome& box, Invocation& run) {
                  write_file(box.path() / "zor\nhome", "a file, not a directory\n");
                  run.env.emplace_back("ZOR_HOME", (box.path() / "zor\nhome").string());
                },
                Outcome::not_announced,
                "kivo: ZOR_HOME {home}/zor\\nhome is not a directory; nothing to do\n"}
        .not_on_windows(kNoControlInNames),
    // A quoted export or a settings file leaves `~` unexpanded: it is HOME, as in a shell.
    HostileCase{"zor_home_with_an_unexpanded_tilde",
                [](const KivoHome& box, Invocation& run) {
                  run.env.emplace_back("HOME", box.path().parent_path().string());
                  run.env.emplace_back("ZOR_HOME", "~/" + box.path().filename().string());
                },
                Outcome::announced, ""}
        .announcing_in(std::string(kPerchId), "<step_count>1</step_count>"),
    // Relative to the working directory (here the home itself) it would be a new home in each
    // project: refused, and nothing is made there.
    HostileCase{"zor_home_relative",
                [](const KivoHome&, Invocation& run) { run.env.emplace_back("ZOR_HOME", ".zor"); },
                Outcome::nothing_written,
                "kivo: ZOR_HOME \".zor\" is not an absolute path; nothing to do\n"},
    HostileCase{"zor_home_relative_at_a_session_start",
                [](const KivoHome&, Invocation& run) {
                  run.session_start = true;
                  run.env.emplace_back("ZOR_HOME", ".zor");
                },
                Outcome::nothing_written,
                "kivo: ZOR_HOME \".zor\" is not an absolute path; nothing to do\n"},
    HostileCase{
        "own_version_not_a_version",
        [](const KivoHome& box, Invocation& run) {
          // Far ahead of any real release: the built-in version kivo falls back on is no
          // upgrade.
          box.write_sentinel("999.0.0");
          run.env.emplace_back("ZOR_OVERRIDE_PKG_VERSION", "$(reboot) 1.10.10\n");
        },
        Outcome::not_announced,
        R"(kivo: ignoring ZOR_OVERRIDE_PKG_VERSION "$(reboot) 1.10.10\x0a": not a valid semver version)"},
    // Beside a perch system the session start must not even take the lock, whatever it is fed.
    HostileCase{"session_start_beside_perches_with_50_mib_payload",
                [](const KivoHome&, Invocation& run) {
                  run.session_start = true;
                  run.payload = padded_json(R"("source":"startup")", 50 * kMiB);
                },
                Outcome::nothing_written, ""},
    HostileCase{"session_start_beside_perches_with_random_bytes",
                [](const KivoHome&, Invocation& run) {
                  run.session_start = true;
                  run.payload = random_bytes(64 * 1024, 6);
                },
                Outcome::nothing_written, "kivo: hook payload is not a JSON object; ignoring it\n"},
    HostileCase{"remind_huge_argument",
                [](const KivoHome&, Invocation& run) {
                  remind(run, "1." + std::string(100 * 1024, '9') + ".0");
                },
                Outcome::nothing_written,
                "(cut, 102404 bytes in all) is not a valid semver version\n"}
        .exiting(1)
        .not_on_windows("a Windows command line holds at most 32,767 characters"),
    HostileCase{"remind_empty_argument", [](const KivoHome&, Invocation& run) { remind(run, ""); },
                Outcome::nothing_written, R"(kivo: "" is not a valid semver version)"}
        .exiting(1),
    HostileCase{"remind_shell_text",
                [](const KivoHome&, Invocation& run) {
                  remind(run, "$(touch pwned); 1.2.3 && echo `id` > out");
                },
                Outcome::nothing_written,
                R"(kivo: "$(touch pwned); 1.2.3 && echo `id` > out" is not a valid semver version)"}
        .exiting(1),
};

// Paths that kivo owns under each outcome, left out of the before/after comparison.
std::function<bool(const fs::path&)> owned_by_kivo(const HostileCase& c) {
  return [&c](const fs::path& rel) {
    const auto name = rel.string();
    // The log of diagnostics is kivo's own whatever happens: every case that complains adds to it.
    if (name == "kivo.log" || name == "kivo.log.1" || name == ".kivo.log.lock") return true;
    if (!c.removed.empty() && name == c.removed) return true;
    switch (c.outcome) {
      case Outcome::nothing_written:
        return false;
      case Outcome::announced:
        if (name.starts_with((fs::path("kivohold") / c.perch / "spool.db").string())) return true;
        if (name == "last-announcement.json") return true;
        if (name == ".announce-intent.json") return true;  // kept until the next announcement
        [[fallthrough]];
      case Outcome::recorded:
        if (name == "last-seen-version.json") return true;
        [[fallthrough]];
      case Outcome::not_announced:
        // The lock, and the cache of which perch serves which session.
        return name == ".last-seen-version.lock" || name == ".perch-index" ||
               name == ".perch-index.new";
    }
    return false;
  };
}

testsupport::Command command_for(const KivoHome& box, const Invocation& run) {
  if (run.remind) {
    testsupport::Command cmd(kivo_under_test());
    cmd.arg("version-remind")
        .arg(*run.remind)
        .env("ZOR_HOME", box.path().string())
        .env("HOME", box.path().string())
        .env_remove("ZOR_OVERRIDE_PKG_VERSION")
        .cwd(box.path());
    return cmd;
  }
  auto cmd = run.session_start ? hook_session_start(box.path(), run.payload)
                               : hook_idle(box.path(), run.payload);
  for (const auto& [name, value] : run.env) cmd.env(name, value);
  return cmd;
}

std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class hostile_input : public ::testing::TestWithParam<HostileCase> {};

TEST_P(hostile_input, exits_cleanly_and_touches_only_its_own_files) {
  const HostileCase& c = GetParam();
#ifdef _WIN32
  if (c.needs_non_root) {
    GTEST_SKIP() << "Windows has no permission bits that keep a directory from being written";
  }
  if (c.windows_lacks != nullptr) GTEST_SKIP() << c.windows_lacks;
#else
  if (c.needs_non_root && ::geteuid() == 0) {
    GTEST_SKIP() << "root writes through permission bits, so a read-only home cannot be shown";
  }
#endif
  KivoHome box;
  box.lay_out_upgrade();
  Invocation run;
  c.arrange(box, run);
  // Windows keeps one mode bit, read-only, and shows a file's mode as 0666 or 0444: there the
  // rewritten sentinel keeps what the system showed before the run.
  std::optional<fs::perms> sentinel_mode = c.sentinel_mode;
  if (sentinel_mode && kWindows) sentinel_mode = fs::status(box.sentinel()).permissions();
  const auto owned = owned_by_kivo(c);
  const Snapshot before = snapshot(box.path(), owned);

  const auto result = command_for(box, run).run();
  const auto err = ascii_lower(result.err);
  EXPECT_EQ(result.status.code, c.exit_code) << result.status.describe() << "\n" << result.err;
  EXPECT_EQ(result.out, "");
  // Whatever the input, stderr holds whole `kivo:` lines and no control byte but their ends.
  for (const char ch : result.err) {
    const auto byte = static_cast<unsigned char>(ch);
    EXPECT_TRUE(ch == '\n' || (byte >= 0x20 && byte != 0x7f && (byte < 0x80 || byte > 0x9f)))
        << "byte " << int{byte} << " on stderr: " << result.err;
  }
  if (!c.diagnostic.empty()) {
    std::string diagnostic = c.diagnostic;
    // kivo shows a path in the system's form, with backslashes on Windows.
    if (const auto at = diagnostic.find("{home}/"); at != std::string::npos) {
      const auto end = std::min(diagnostic.find(' ', at), diagnostic.size());
      fs::path shown = box.path() / diagnostic.substr(at + 7, end - at - 7);
      diagnostic.replace(at, end - at, shown.make_preferred().string());
    }
    EXPECT_THAT(result.err, HasSubstr(diagnostic));
  }
  if (run.remind) {
    EXPECT_THAT(err, HasSubstr("semver"));
  }
  EXPECT_EQ(snapshot(box.path(), owned), before) << "stderr: " << result.err;

  if (!c.removed.empty()) {
    EXPECT_FALSE(fs::exists(box.path() / c.removed)) << c.removed;
  }
  if (sentinel_mode) {
    EXPECT_EQ(fs::status(box.sentinel()).permissions(), *sentinel_mode);
  }
  switch (c.outcome) {
    case Outcome::announced:
      EXPECT_EQ(count_version_change_rows(box.spool(c.perch)), 1) << result.err;
      EXPECT_THAT(latest_version_change_body(box.spool(c.perch)).value_or(""),
                  HasSubstr(c.body_has));
      [[fallthrough]];
    case Outcome::recorded:
      EXPECT_EQ(sentinel_version(box.sentinel()), kNewVersion) << result.err;
      break;
    case Outcome::nothing_written:
    case Outcome::not_announced:
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, hostile_input, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return test.param.name; });

// ---------------------------------------------------------------------------------------------
// Machine states around kivo: FIFOs where its files belong, a log lock held for ever, a log
// that cannot rotate, a sparse changelog of a gigabyte, umask 000, a spool that is a symbolic
// link, a root run in a user's home, no /dev/null. Each row runs kivo as it needs to (under a
// watchdog where a hang is the fault) and checks what the run must leave.

// Every row here needs what Windows lacks: FIFOs, flock, setpriv and a second user, umask, owners
// changed with lchown, or /bin/sh and timeout(1) as the watchdog of its run.
#ifndef _WIN32
namespace machine {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr std::uintmax_t kLogCap = 256 * 1024;  // kivo.log's cap  // nobody and nogroup on Debian
constexpr const char* kWatchdog = "exec timeout -s KILL 30 \"$0\" hook-idle";

struct Ran {
  testsupport::RunResult result;
  std::chrono::milliseconds took;
};

struct MachineCase {
  std::string name;
  // Spoils the upgrade layout; what it returns (a held lock) stays open through the run.
  std::function<common::UniqueFd(const KivoHome&)> arrange;
  std::function<void(const KivoHome&, const Ran&)> check;
  // Unset: the Stop hook with the session's payload, under the watchdog.
  std::function<testsupport::Command(const KivoHome&)> command = {};
  const char* needs_root = nullptr;  // set: why the row cannot be shown without root
};

void PrintTo(const MachineCase& c, std::ostream* os) { *os << c.name; }

void make_fifo(const fs::path& path) {
  if (::mkfifo(path.c_str(), 0644) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkfifo " + path.string());
  }
}

bool is_a_fifo(const fs::path& path) { return fs::is_fifo(fs::symlink_status(path)); }

common::UniqueFd hold_lock(const fs::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot lock " + path.string());
  }
  return fd;
}

// Twelve perches whose records are not JSON: twelve diagnostics in one stop.
void add_bad_perches(const KivoHome& box) {
  for (int i = 0; i < 12; ++i) {
    const fs::path perch = box.kivohold() / ("bad-" + std::to_string(i));
    write_file(perch / "ready", "");
    write_file(perch / "info.json", "not json");
  }
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void expect_announced(const KivoHome& box, const Ran& ran) {
  EXPECT_EQ(count_version_change_rows(box.spool(kPerchId)), 1) << ran.result.err;
  EXPECT_EQ(sentinel_version(box.sentinel()), kNewVersion) << ran.result.err;
}

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }

uid_t owner_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

common::UniqueFd nothing_held() { return {}; }

// Gives everything below `root`, and `root` itself, to `uid` (links themselves, not their targets).
void give_tree(const fs::path& root, uid_t uid, gid_t gid) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (::lchown(entry.path().c_str(), uid, gid) != 0) throw std::runtime_error("lchown");
  }
  if (::lchown(root.c_str(), uid, gid) != 0) throw std::runtime_error("chown");
}

// Two users of one machine, by number (setpriv needs no account), and the group they share.
constexpr uid_t kVictim = 64101;
constexpr uid_t kThief = 64102;
constexpr gid_t kSharedGroup = 64100;

// The Stop hook run as `uid` of `gid` (with no other group) through setpriv, under the watchdog.
testsupport::Command stop_as(const KivoHome& box, uid_t uid, gid_t gid) {
  return hook_in_shell(box.path(),
                       "exec setpriv --reuid=" + std::to_string(uid) +
                           " --regid=" + std::to_string(gid) +
                           " --clear-groups timeout -s KILL 30 \"$0\" hook-idle",
                       session_payload(kSession));
}

// A root-only directory beside the perches, as /root is: the user cannot even list it.
fs::path root_only_dir(const KivoHome& box) {
  const fs::path dir = box.path() / "root-only";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  return dir;
}

// The user's spool.db made a link to `target`, the whole home given to nobody but the root-only
// directory, as a user would lay it out for a root stop (`sudo` keeping HOME).
void plant_link_for_root(const KivoHome& box, const fs::path& target) {
  fs::create_symlink(target, box.spool(kPerchId));
  give_tree(box.path(), kNobody, kNobody);
  if (::lchown((box.path() / "root-only").c_str(), 0, 0) != 0) throw std::runtime_error("chown");
  for (const auto& entry : fs::directory_iterator(box.path() / "root-only")) {
    if (::lchown(entry.path().c_str(), 0, 0) != 0) throw std::runtime_error("chown");
  }
}

// A refused spool: one kivo line, nothing written for the announcement, the sentinel as it was.
void expect_refused(const KivoHome& box, const Ran& ran, std::string_view why) {
  EXPECT_THAT(ran.result.err, HasSubstr("kivo: spool " + box.spool(kPerchId).string()));
  EXPECT_THAT(ran.result.err, HasSubstr(why));
  EXPECT_THAT(ran.result.err, HasSubstr("the update stays unannounced until the next stop"));
  EXPECT_EQ(sentinel_version(box.sentinel()), kOldVersion);
  EXPECT_FALSE(fs::exists(box.path() / ".announce-intent.json"));
}

fs::perms owner_only() { return fs::perms::owner_read | fs::perms::owner_write; }

const MachineCase kMachineCases[] = {
    {"fifo_at_the_perch_index",
     [](const KivoHome& box) {
       make_fifo(box.path() / ".perch-index");
       return nothing_held();
     },
     expect_announced},
    {"fifo_at_the_log",
     [](const KivoHome& box) {
       fs::remove(box.path() / "CHANGELOG.md");  // a diagnostic for the log
       make_fifo(box.path() / "kivo.log");
       return nothing_held();
     },
     [](const KivoHome& box, const Ran& ran) {
       expect_announced(box, ran);
       EXPECT_THAT(ran.result.err, HasSubstr("kivo: "));
       EXPECT_TRUE(is_a_fifo(box.path() / "kivo.log"));
     }},
    {"fifo_at_the_log_lock",
     [](const KivoHome& box) {
       fs::remove(box.path() / "CHANGELOG.md");
       make_fifo(box.path() / ".kivo.log.lock");
       return nothing_held();
     },
     [](const KivoHome& box, const Ran& ran) {
       expect_announced(box, ran);
       EXPECT_TRUE(is_a_fifo(box.path() / ".kivo.log.lock"));
     }},
    {"fifo_at_the_sentinel_lock",
     [](const KivoHome& box) {
       make_fifo(box.path() / ".last-seen-version.lock");
       return nothing_held();
     },
     [](const KivoHome& box, const Ran& ran) {
       EXPECT_THAT(ran.result.err, HasSubstr("kivo: lock " + box.path().string() +
                                             "/.last-seen-version.lock is not a regular file"));
       EXPECT_EQ(count_version_change_rows(box.spool(kPerchId)), 0);
       EXPECT_EQ(sentinel_version(box.sentinel()), kOldVersion);
       EXPECT_TRUE(is_a_fifo(box.path() / ".last-seen-version.lock"));
     }},
    {"fifo_at_the_spool",
     [](const KivoHome& box) {
       make_fifo(box.spool(kPerchId));
       return nothing_held();
     },
     [](const KivoHome& box, const Ran& ran) {
       EXPECT_THAT(ran.result.err,
                   HasSubstr("spool " + box.spool(kPerchId).string() + " is not a regular file"));
       EXPECT_EQ(sentinel_version(box.sentinel()), kOldVersion);
       EXPECT_TRUE(is_a_fifo(box.spool(kPerchId)));
     }},
    // A quiet stop of a live perch starts the echo commune, which marks the psyche perch.
    {"fifo_at_the_psyche_perchs_more_done",
     [](const KivoHome& box) {
       fs::remove_all(box.perch(kPerchId));
       box.write_sentinel(kNewVersion);
       box.make_perch("test-live", kSession, "live");
       box.make_perch("test-live-psyche", "test-session-psyche", "psyche");
       make_fifo(box.perch("test-live-psyche") / ".more-done");
       return nothing_held();
     },
     [](const KivoHome& box, const Ran& ran) {
       EXPECT_THAT(ran.result.err,
                   HasSubstr("kivo: echo-commune: cannot create " +
                             box.perch("test-live-psyche").string() + "/.more-done"));
       EXPECT_TRUE(is_a_fifo(box.perch("test-live-psyche") / ".more-done"));
     }},
    // A stuck process holds the log's lock: the stop waits for it once, then skips the log.
    {"log_lock_held_through_a_dozen_diagnostics",
     [](const KivoHome& box) {
       add_bad_perches(box);
       return hold_lock(box.path() / ".kivo.log.lock");
     },
     [](const KivoHome& box, const Ran& ran) {
       expect_announced(box, ran);
       EXPECT_EQ(count_of(ran.result.err, "kivo: skipping perch: "), 12u) << ran.result.err;
       // One wait of the log's lock is half a second; one per line would be six at the least.
       EXPECT_LT(ran.took, 4s);
       EXPECT_FALSE(fs::exists(box.path() / "kivo.log"));
     }},
    {"log_that_cannot_rotate",
     [](const KivoHome& box) {
       add_bad_perches(box);
       fs::create_directory(box.path() / "kivo.log.1");
       std::string full;
       while (full.size() + 100 < kLogCap) full += std::string(99, 'x') + "\n";
       write_file(box.path() / "kivo.log", full);
       return nothing_held();
     },
     [](const KivoHome& box, const Ran& ran) {
       expect_announced(box, ran);
       EXPECT_LE(fs::file_size(box.path() / "kivo.log"), kLogCap);
       EXPECT_TRUE(fs::is_directory(box.path() / "kivo.log.1"));
     }},
    {"changelog_sparse_of_1_gib",
     [](const KivoHome& box) {
       fs::resize_file(box.path() / "CHANGELOG.md", std::uintmax_t{1} << 30);
       return nothing_held();
     },
     [](const KivoHome& box, const Ran& ran) {
       expect_announced(box, ran);
       EXPECT_THAT(ran.result.err, HasSubstr("is larger than 64 MiB; not reading it"));
     }},
    {"umask_000_and_a_data_home_to_make", [](const KivoHome&) { return nothing_held(); },
     [](const KivoHome& box, const Ran& ran) {
       EXPECT_THAT(ran.result.err, HasSubstr("kivo: recorded 1.10.9"));
       for (const char* dir : {"made", "made/parent", "made/parent/zor"}) {
         EXPECT_EQ(mode_of(box.path() / dir), fs::perms::owner_all) << dir;
       }
       EXPECT_EQ(sentinel_version(box.path() / "made/parent/zor/last-seen-version.json"),
                 kOldVersion);
     },
     [](const KivoHome& box) {
       testsupport::Command cmd("/bin/sh");
       cmd.arg("-c")
           .arg("umask 000; exec \"$0\" version-remind 1.10.9")
           .arg(kivo_under_test().string())
           .env("ZOR_HOME", (box.path() / "made/parent/zor").string())
           .env("HOME", box.path().string())
           .cwd(box.path());
       return cmd;
     }},
    // A link to a file of the same user is followed; an empty file becomes the database.
    {"spool_a_symbolic_link",
     [](const KivoHome& box) {
       fs::create_directory(box.path() / "elsewhere");
       write_file(box.path() / "elsewhere" / "spool.db", "");
       fs::create_symlink("../../elsewhere/spool.db", box.spool(kPerchId));
       return nothing_held();
     },
     [](const KivoHome& box, const Ran& ran) {
       expect_announced(box, ran);
       EXPECT_TRUE(fs::is_symlink(box.spool(kPerchId)));
       EXPECT_EQ(count_version_change_rows(box.path() / "elsewhere" / "spool.db"), 1);
     }},
    // One that leads nowhere is not followed: SQLite would create a file through it.
    {"spool_a_symbolic_link_to_nowhere",
     [](const KivoHome& box) {
       fs::create_directory(box.path() / "elsewhere");
       fs::create_symlink("../../elsewhere/spool.db", box.spool(kPerchId));
       return nothing_held();
     },
     [](const KivoHome& box, const Ran& ran) {
       expect_refused(box, ran, "leads to no file; kivo creates none through a link");
       EXPECT_FALSE(fs::exists(box.path() / "elsewhere" / "spool.db"));
     }},
    // The index and its overlay name sessions, as the intent record does: the owner's alone,
    // whatever mode an earlier index had.
    {"files_that_name_sessions_are_their_owners_alone",
     [](const KivoHome& box) {
       write_file(box.path() / ".perch-index", "an index of an older kivo");
       fs::permissions(box.path() / ".perch-index",
                       owner_only() | fs::perms::group_read | fs::perms::others_read);
       return nothing_held();
     },
     [](const KivoHome& box, const Ran& ran) {
       expect_announced(box, ran);
       for (const char* file : {".perch-index", ".perch-index.new", ".announce-intent.json"}) {
         if (file == std::string_view(".perch-index.new") && !fs::exists(box.path() / file)) {
           continue;
         }
         EXPECT_EQ(mode_of(box.path() / file), owner_only()) << file;
       }
     }},
    // A user links the spool of their own perch into a directory only root may list: a root
    // stop in their home must not create a root file there, nor write into one.
    {"root_stop_and_a_users_spool_link_to_a_new_root_file",
     [](const KivoHome& box) {
       plant_link_for_root(box, root_only_dir(box) / "x.db");
       return nothing_held();
     },
     [](const KivoHome& box, const Ran& ran) {
       expect_refused(box, ran, "leads to no file; kivo creates none through a link");
       EXPECT_FALSE(fs::exists(box.path() / "root-only" / "x.db"));
     },
     {},
     "only root can run kivo in a home another user owns"},
    {"root_stop_and_a_users_spool_link_to_an_empty_root_file",
     [](const KivoHome& box) {
       write_file(root_only_dir(box) / "nologin", "");
       plant_link_for_root(box, box.path() / "root-only" / "nologin");
       return nothing_held();
     },
     [](const KivoHome& box, const Ran& ran) {
       expect_refused(box, ran, "belongs to uid 0, not to uid 65534 whom kivo runs for");
       EXPECT_EQ(fs::file_size(box.path() / "root-only" / "nologin"), 0u);
     },
     {},
     "only root can run kivo in a home another user owns"},
    // A kivohold that a group shares, without the sticky bit: another user makes a perch that
    // claims the victim's session (read from the victim's record) and links its spool to the
    // victim's own database. The victim's stop says so, leaves that database alone and
    // announces in the victim's own perch.
    {"shared_kivohold_and_another_users_perch_claiming_the_session",
     [](const KivoHome& box) {
       const fs::path notes = box.path() / "notes.db";
       write_file(notes, "SQLite format 3 stand-in: the victim's own notes");
       give_tree(box.path(), kVictim, kVictim);
       if (::chown(box.kivohold().c_str(), kVictim, kSharedGroup) != 0) {
         throw std::runtime_error("chown");
       }
       fs::permissions(box.kivohold(), static_cast<fs::perms>(02775));
       box.make_perch("a-thief", kSession);
       fs::create_symlink(notes, box.spool("a-thief"));
       give_tree(box.perch("a-thief"), kThief, kSharedGroup);
       return nothing_held();
     },
     [](const KivoHome& box, const Ran& ran) {
       EXPECT_EQ(read_file(box.path() / "notes.db"),
                 "SQLite format 3 stand-in: the victim's own notes");
       EXPECT_THAT(ran.result.err,
                   HasSubstr("kivo: not using perch " + box.perch("a-thief").string() +
                             " of this session: " + box.perch("a-thief").string() +
                             "/info.json belongs to uid 64102, not to uid 64101"));
       EXPECT_THAT(ran.result.err,
                   HasSubstr("kivo: " + box.kivohold().string() +
                             " may be written by other users and lacks the sticky bit"));
       expect_announced(box, ran);
     },
     [](const KivoHome& box) { return stop_as(box, kVictim, kVictim); },
     "only root can make the files of two users"},
    // `sudo -E kivo ...` or a root stop in a user's home: everything kivo leaves there is the
    // user's, and the user's own runs go on.
    {"root_run_in_a_users_home",
     [](const KivoHome& box) {
       give_tree(box.path(), kNobody, kNobody);
       return nothing_held();
     },
     [](const KivoHome& box, const Ran& ran) {
       expect_announced(box, ran);
       for (const auto& entry : fs::recursive_directory_iterator(box.path())) {
         EXPECT_EQ(owner_of(entry.path()), kNobody) << entry.path();
       }
       EXPECT_EQ(mode_of(box.path() / ".last-seen-version.lock"),
                 fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                     fs::perms::others_read);
       // The user, as the user: the lock and the sentinel still serve.
       testsupport::Command remind("/usr/bin/setpriv");
       remind.arg("--reuid=65534")
           .arg("--regid=65534")
           .arg("--clear-groups")
           .arg(kivo_under_test().string())
           .arg("version-remind")
           .arg("1.10.9")
           .env("ZOR_HOME", box.path().string())
           .env("HOME", box.path().string())
           .cwd(box.path());
       const auto as_user = remind.run();
       EXPECT_EQ(as_user.status.code, 0) << as_user.status.describe() << "\n" << as_user.err;
       EXPECT_EQ(sentinel_version(box.sentinel()), kOldVersion);
     },
     {},
     "only root can run kivo in a home another user owns"},
    // Started with stderr closed in a container whose /dev is empty: the diagnostic (no
    // changelog) must not land in the lock file that takes the free descriptor.
    {"stderr_closed_and_no_dev_null",
     [](const KivoHome& box) {
       fs::remove(box.path() / "CHANGELOG.md");
       return nothing_held();
     },
     [](const KivoHome& box, const Ran& ran) {
       EXPECT_EQ(ran.result.err, "");
       expect_announced(box, ran);
       EXPECT_EQ(fs::file_size(box.path() / ".last-seen-version.lock"), 0u);
       EXPECT_EQ(fs::file_size(box.sentinel()), read_file(box.sentinel()).value_or("").size());
     },
     [](const KivoHome& box) {
       testsupport::Command cmd("/usr/bin/unshare");
       cmd.arg("-m")
           .arg("/bin/sh")
           .arg("-c")
           .arg("mount -t tmpfs none /dev && exec \"$0\" hook-idle 2>&-")
           .arg(kivo_under_test().string())
           .stdin_bytes(session_payload(kSession));
       return testsupport::with_stop_hook_environment(cmd, box.path());
     },
     "mounting an empty /dev takes root"},
};

class hostile_input_machine : public ::testing::TestWithParam<MachineCase> {};

TEST_P(hostile_input_machine, ends_and_leaves_what_it_must) {
  const MachineCase& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << c.needs_root;
  KivoHome box;
  box.lay_out_upgrade();
  const common::UniqueFd held = c.arrange(box);
  const testsupport::Command cmd =
      c.command ? c.command(box) : hook_in_shell(box.path(), kWatchdog, session_payload(kSession));
  const auto start = std::chrono::steady_clock::now();
  Ran ran{cmd.run(), {}};
  ran.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_EQ(ran.result.status.code, 0) << ran.result.status.describe() << "\n" << ran.result.err;
  EXPECT_EQ(ran.result.out, "");
  c.check(box, ran);
}

INSTANTIATE_TEST_SUITE_P(Table, hostile_input_machine, ::testing::ValuesIn(kMachineCases),
                         [](const auto& test) { return test.param.name; });

}  // namespace machine
#endif
}  // namespace
}  // namespace testsupport::robustness

namespace robustness {
namespace {

// A developer's shell may carry kivo's own settings; the version-changelog suite, run by hand
// there, must judge the CLI as it does anywhere else.
class hostile_input_own_settings
    : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(hostile_input_own_settings, leave_the_suites_verdict_as_it_is) {
  const auto& [name, value] = GetParam();
  testsupport::Command suite(KIVO_SUITE_EXECUTABLE);
  suite.env(name, value).cwd(KIVO_SOURCE_DIR);
  const auto result = suite.run();
  EXPECT_EQ(result.status.code, 0) << result.status.describe() << "\n" << result.out;
  EXPECT_THAT(result.out, ::testing::HasSubstr("[  PASSED  ]"));
}

INSTANTIATE_TEST_SUITE_P(Table, hostile_input_own_settings,
                         ::testing::Values(std::pair{"KIVO_NO_VERSION_CHANGELOG", "1"},
                                           std::pair{"KIVO_VERSION_CHANGELOG_LEVEL", "minor"},
                                           std::pair{"CLAUDE_PLUGIN_OPTION_ANNOUNCE", "off"},
                                           std::pair{"CLAUDE_PLUGIN_OPTION_LEVEL", "major"}),
                         [](const auto& test) { return std::string(test.param.first); });

}  // namespace
}  // namespace robustness
