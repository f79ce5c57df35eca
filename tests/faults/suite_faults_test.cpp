// Runs the version-changelog suite against fake_kivo, one fault at a time, and checks which
// scenarios fail and what they say. A suite check that a fault cannot trip is a check that
// proves nothing; this is where that would show.
//
// Divisions, in order:
//   the scenarios       the suite's sixteen scenario names and the notes it writes on stderr
//   the reference file  the texts a row lays at tests/fixtures (Reference)
//   one run             Workspace: a run of the suite with its own TMPDIR, report and fault log
//   the report          scenario -> failure text, and where a value shows in a message
//   the rows            Failure and Case, the failures several rows share, then kCases: one row
//                       per fault of fake_kivo, grouped by what the fault breaks, and the rows
//                       that change the binary or the reference file
//   the proof           suite_faults: each row against the fake; the rows and the fake's faults
//                       name each other
//   the harness         suite_faults_jobs: one process and sixteen agree; the environment each
//                       child sees; a fixture failure leaves no sandbox

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/kivo_home.h"
#include "support/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testsupport::Command;

namespace {

const char* const kFirstInstall = "first_install_silent_writes_sentinel";
const char* const kSingleStep = "single_step_mismatch_emits_block";
const char* const kMultiStep = "multi_step_mismatch_emits_block_with_step_count";
const char* const kEqual = "sentinel_equal_no_emit";
const char* const kEchoGuard = "kivo_echo_commune_guard_skips_emission";
const char* const kNoPerch = "no_perch_skips_emission";
const char* const kStopHookActive = "stop_hook_active_skips_emission";
const char* const kRollback = "version_remind_rollback_round_trip";
const char* const kMissingArg = "version_remind_missing_arg_exits_nonzero";
const char* const kNonSemver = "version_remind_non_semver_exits_1";
const char* const kMalformed = "malformed_sentinel_treated_as_first_install";
const char* const kReference = "block_reason_matches_reference_invariants";
const char* const kEchoOrder = "echo_commune_does_not_spawn_when_version_block_fires";
const char* const kNoStdout = "stop_hook_produces_no_stdout_on_mismatch";
const char* const kSelfPerch = "kivo_message_lands_on_self_perch_spool";
const char* const kFloor = "step_count_floors_to_one_when_changelog_missing_new_entry";

const std::vector<std::string> kScenarios = {
    kFirstInstall,   kSingleStep, kMultiStep,  kEqual,     kEchoGuard, kNoPerch,
    kStopHookActive, kRollback,   kMissingArg, kNonSemver, kMalformed, kReference,
    kEchoOrder,      kNoStdout,   kSelfPerch,  kFloor};

const std::vector<std::string> kHookScenarios = {
    kFirstInstall, kSingleStep, kMultiStep, kEqual,    kEchoGuard, kNoPerch, kStopHookActive,
    kMalformed,    kReference,  kEchoOrder, kNoStdout, kSelfPerch, kFloor};

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD
const std::string kReferencePath = "tests/fixtures/version_changelog_block_reference.txt";
const std::string kRegenerate =
    "`cmake --preset release && "
    "cmake --build --preset release --target version_changelog_block_reference`.\n";
const std::string kMissingNote =
    "NOTE: reference file at " + kReferencePath + " missing. Regenerate via " + kRegenerate;
const std::string kDiffersNote = "NOTE: reference file at " + kReferencePath +
                                 " differs from live output. Regenerate via " + kRegenerate;
const std::string kOverrideNote = "NOTE: VERSION_CHANGELOG_KIVO is set: testing ";
const std::string kNowhere = "/nonexistent/kivo";

using testsupport::TempDir;
using testsupport::write_file;

std::string read_file(const fs::path& p) { return testsupport::read_file(p).value_or(""); }

// The reason the fault-free fake writes for the reference scenario.
const std::string& fake_reason() {
  static const std::string reason = Command(FAKE_KIVO).arg("print-reason").run().out;
  return reason;
}

enum class Reference { kSame, kSameWithBlankEnd, kCrlf, kDifferent, kNotUtf8, kAbsent };

std::optional<std::string> reference_text(Reference r) {
  std::string text = fake_reason();
  switch (r) {
    case Reference::kSame:
      return text;
    case Reference::kSameWithBlankEnd:
      return text + "\n \n";
    case Reference::kCrlf:
      for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
        text.replace(at, 1, "\r\n");
      return text;
    case Reference::kDifferent:
      return text.replace(text.find("1.10.9"), 6, "1.10.8");
    case Reference::kNotUtf8:
      return text + "\xff";
    case Reference::kAbsent:
      return std::nullopt;
  }
  return std::nullopt;
}

// One run of the suite in a place of its own: `tmp` is its TMPDIR, `cwd` its working directory,
// where the reference file lies.
struct Workspace {
  TempDir root;
  fs::path tmp = root.path() / "tmp";
  fs::path cwd = root.path() / "cwd";
  fs::path report = root.path() / "report.json";
  fs::path fault_log = root.path() / "faults.log";  // FAKE_KIVO_FAULT_LOG

  explicit Workspace(Reference r = Reference::kSame) {
    fs::create_directories(tmp);
    fs::create_directories(cwd);
    if (auto text = reference_text(r)) write_file(cwd / kReferencePath, *text);
  }

  Command suite(const std::string& fault, const std::string& kivo = FAKE_KIVO) const {
    Command c(VERSION_CHANGELOG_SUITE);
    c.arg("--gtest_output=json:" + report.string())
        .env("TMPDIR", tmp.string())
        .env("VERSION_CHANGELOG_KIVO", kivo)
        .env("FAKE_KIVO_FAULT", fault)
        .env("FAKE_KIVO_FAULT_LOG", fault_log.string())
        .env_remove("FAKE_KIVO_ENV_LOG")
        .cwd(cwd);
    return c;
  }

  bool tmp_is_empty() const { return fs::is_empty(tmp); }
};

// GoogleTest 1.12 writes each byte above 0x7F of a message as its own \u00XX escape, so the
// parsed text holds one code point per original byte; this puts the bytes back.
std::string undo_byte_escapes(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
      bytes +=
          static_cast<char>((static_cast<unsigned char>(text[++i]) & 0x3F) | ((c & 0x03) << 6));
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

// Scenario name -> failure text, or nothing when it passed.
using Results = std::map<std::string, std::optional<std::string>>;

Results parse_report(const fs::path& report) {
  Results results;
  const json doc = json::parse(read_file(report));
  for (const auto& group : doc.at("testsuites")) {
    for (const auto& test : group.at("testsuite")) {
      // Scenarios go by their bare names; anything else keeps its group so it stands out.
      std::string name = test.at("name");
      if (group.at("name") != "version_changelog")
        name = group.at("name").get<std::string>() + "." + name;
      std::optional<std::string> failure;
      for (const auto& f : test.value("failures", json::array()))
        failure = failure.value_or("") + undo_byte_escapes(f.at("failure")) + "\n";
      results[name] = failure;
    }
  }
  return results;
}

std::string describe(const testsupport::RunResult& r) {
  return r.status.describe() + "\n--- stdout ---\n" + r.out + "\n--- stderr ---\n" + r.err;
}

// Where `value` shows in a failure message: as it is, or as the harness prints a string literal.
std::optional<std::size_t> find_value(const std::string& message, const std::string& value,
                                      std::size_t from = 0) {
  std::string escaped;
  for (char c : value) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  for (const std::string& form : {value, escaped}) {
    for (auto at = message.find(form, from); at != std::string::npos;
         at = message.find(form, at + 1)) {
      // A number counts only as a whole token, so "1" is not found inside "1.10.9".
      auto end = at + form.size();
      bool glued =
          !form.empty() && std::isdigit(static_cast<unsigned char>(form[0])) &&
          ((at > 0 && std::isalnum(static_cast<unsigned char>(message[at - 1]))) ||
           (end < message.size() &&
            (std::isalnum(static_cast<unsigned char>(message[end])) || message[end] == '.')));
      if (!glued) return at;
    }
  }
  return std::nullopt;
}

struct Failure {
  std::string scenario;
  std::vector<std::string> shows = {};   // texts of the failure message
  std::vector<std::string> values = {};  // an equality check's left and right value
  std::vector<std::string> hides = {};   // text of a later check that must not be reached
};

struct Case {
  std::string fault = "";  // FAKE_KIVO_FAULT; empty for the correct fake
  std::vector<Failure> failing = {};
  Reference reference = Reference::kSame;
  std::optional<std::string> note = std::nullopt;  // expected on the suite's standard error
  std::string kivo = FAKE_KIVO;
  std::string label = "";  // test name when the fault alone does not name the case
};

void PrintTo(const Case& c, std::ostream* os) { *os << (c.label.empty() ? c.fault : c.label); }

void expect_results(const Results& results, const std::vector<Failure>& failing) {
  std::set<std::string> seen;
  for (const auto& [name, failure] : results) seen.insert(name);
  ASSERT_EQ(seen, std::set<std::string>(kScenarios.begin(), kScenarios.end()));

  std::map<std::string, const Failure*> expected;
  for (const auto& f : failing) expected[f.scenario] = &f;
  for (const auto& [name, failure] : results) {
    auto want = expected.find(name);
    if (want == expected.end()) {
      EXPECT_FALSE(failure) << name << " should pass but failed:\n" << *failure;
      continue;
    }
    if (!failure) {
      ADD_FAILURE() << name << " should fail but passed";
      continue;
    }
    const Failure& f = *want->second;
    for (const auto& text : f.shows) EXPECT_THAT(*failure, HasSubstr(text)) << name;
    for (const auto& text : f.hides)
      EXPECT_THAT(*failure, Not(HasSubstr(text))) << name << ": failed at a later check";
    if (!f.values.empty()) {
      const auto left = find_value(*failure, f.values[0]);
      ASSERT_TRUE(left.has_value()) << name << ": left value " << f.values[0] << " not shown:\n"
                                    << *failure;
      EXPECT_TRUE(find_value(*failure, f.values[1], *left + 1).has_value())
          << name << ": right value " << f.values[1] << " not shown after the left one:\n"
          << *failure;
    }
  }
}

// The stdout texts that each hook scenario shows when the CLI prints `got`.
std::vector<Failure> stdout_failures(const std::string& got) {
  return {
      {.scenario = kFirstInstall,
       .shows = {"first-install must produce empty stdout (hotfix-260517-6om); got stdout: " + got +
                 " stderr: "}},
      {.scenario = kSingleStep,
       .shows = {"Stop hook must produce no stdout (transport changed to spool, "
                 "hotfix-260517-6om); got: " +
                 got}},
      {.scenario = kMultiStep,
       .shows = {"Stop hook must produce no stdout (hotfix-260517-6om); got: " + got}},
      {.scenario = kEqual,
       .shows = {"match must produce no stdout (hotfix-260517-6om); got: " + got}},
      {.scenario = kEchoGuard, .shows = {"guard must produce no stdout; got: " + got}},
      {.scenario = kNoPerch, .shows = {"no-perch must produce no stdout; got: " + got}},
      {.scenario = kStopHookActive,
       .shows = {"stop_hook_active must produce no stdout; got: " + got}},
      {.scenario = kMalformed,
       .shows = {"malformed sentinel must NOT trigger stdout (hotfix-260517-6om); got: " + got}},
      {.scenario = kReference,
       .shows = {"Stop hook must produce no stdout (hotfix-260517-6om); got: " + got}},
      {.scenario = kEchoOrder,
       .shows = {"Stop hook must produce no stdout (hotfix-260517-6om); got: " + got}},
      {.scenario = kNoStdout,
       .shows = {"Stop hook must produce empty stdout on mismatch (hotfix-260517-6om transport); "
                 "got: " +
                 got}},
  };
}

const std::string kNoLiveBody =
    "expected version-change message in spool (mismatch present + perch resolved + sentinel "
    "mismatched)";

// A spool that holds no readable version-change body, as each body-reading scenario reports it.
std::vector<Failure> body_absent_failures(bool spool_exists) {
  std::vector<Failure> f = {
      {.scenario = kSingleStep, .shows = {"version-change message must be in spool"}},
      {.scenario = kMultiStep, .shows = {"version-change message must be in spool"}},
      {.scenario = kFloor, .shows = {"version-change message must be in spool"}},
      {.scenario = kReference, .shows = {"version-change body must be in spool"}},
      {.scenario = kEchoOrder, .shows = {kNoLiveBody}},
  };
  if (spool_exists) {
    f.push_back({.scenario = kSelfPerch,
                 .shows = {"version-change message must be in spool"},
                 .hides = {"spool DB must exist"}});
  } else {
    f.push_back({.scenario = kSelfPerch,
                 .shows = {"spool DB must exist at ",
                           "/kivohold/test-kivo/spool.db (transport regression — "
                           "hotfix-260517-6om)"}});
  }
  return f;
}

const std::string kOld = R"({"version":"1.10.9"})";
const std::string kNew = R"({"version":"1.10.10"})";
const std::string kMarkerEarly =
    " — version-block emission should have early-returned BEFORE spawn_echo_commune_if_live "
    "(REVIEW-FIX #2 broken)";

// One row per fault of fake_kivo's kFaults (every_fault_of_the_fake_has_exactly_one_row below
// checks that), and the rows that change the binary or the reference file instead.
const std::vector<Case> kCases = {
    // The correct fake, and output that only looks like output.
    {.fault = ""},
    {.fault = "stdout_whitespace"},
    {.fault = "stdout_invalid_utf8", .failing = stdout_failures(kReplacement + kReplacement)},
    // A NUL does not cut the message: the text after it and the rest of the message are there.
    {.fault = "stdout_nul_then_text", .failing = stdout_failures("\\0after the NUL")},
    {.fault = "stderr_flood"},
    {.fault = "hook_exit_1",
     .failing =
         {
             {.scenario = kFirstInstall,
              .shows = {"exit non-zero: exit status: 1 stderr=hook-idle failed on purpose\n "
                        "stdout="}},
             {.scenario = kSingleStep, .shows = {"exit non-zero: exit status: 1"}},
             {.scenario = kMultiStep, .shows = {"exit non-zero: exit status: 1"}},
             {.scenario = kFloor, .shows = {"exit non-zero: exit status: 1"}},
             {.scenario = kEchoOrder, .shows = {"exit non-zero: exit status: 1"}},
             {.scenario = kEqual, .shows = {"assertion failed: output.status.success()"}},
             {.scenario = kEchoGuard, .shows = {"assertion failed: output.status.success()"}},
             {.scenario = kNoPerch, .shows = {"assertion failed: output.status.success()"}},
             {.scenario = kStopHookActive, .shows = {"assertion failed: output.status.success()"}},
             {.scenario = kMalformed, .shows = {"assertion failed: output.status.success()"}},
             {.scenario = kNoStdout, .shows = {"assertion failed: output.status.success()"}},
             {.scenario = kSelfPerch, .shows = {"assertion failed: output.status.success()"}},
             {.scenario = kReference,
              .shows = {"kivo exited non-zero: exit status: 1 stderr=hook-idle failed on "
                        "purpose\n"}},
         }},
    {.fault = "",
     .failing =
         [] {
           std::vector<Failure> all;
           for (const auto& s : kScenarios)
             all.push_back({.scenario = s, .shows = {"kivo binary must be built: ", kNowhere}});
           return all;
         }(),
     .kivo = kNowhere,
     .label = "kivo_not_built"},

    // The sentinel when it matches.
    {.fault = "sentinel_rewrite_same_bytes"},
    {.fault = "sentinel_rewrite_layout",
     .failing = {{.scenario = kEqual,
                  .shows = {"sentinel must be unchanged"},
                  .values = {kNew, "{\"version\": \"1.10.10\"}\n"}}}},
    {.fault = "sentinel_empty_on_match",
     .failing = {{.scenario = kEqual,
                  .shows = {"sentinel must be unchanged"},
                  .values = {kNew, ""}}}},
    // Gone after the run, which the report tells from a sentinel missing before it.
    {.fault = "sentinel_delete_on_match",
     .failing = {{.scenario = kEqual,
                  .shows = {"Value of: read_sentinel(home).has_value() after the run"},
                  .hides = {"sentinel must be unchanged", "before the run"}}}},

    // Guards.
    {.fault = "ignore_stop_hook_active",
     .failing = {{.scenario = kStopHookActive,
                  .shows = {"stop_hook_active must short-circuit before spool enqueue (Pitfall 4)"},
                  .values = {"1", "0"}}}},
    {.fault = "ignore_echo_guard",
     .failing = {{.scenario = kEchoGuard,
                  .shows = {"guard must skip spool enqueue"},
                  .values = {"1", "0"}}}},
    {.fault = "echo_guard_late",
     .failing = {{.scenario = kEchoGuard,
                  .shows = {"guard runs BEFORE mismatch check + sentinel write — sentinel must "
                            "be unchanged"},
                  .values = {kOld, kNew}}}},
    {.fault = "no_perch_moves_sentinel",
     .failing = {{.scenario = kNoPerch,
                  .shows = {"sentinel must be unchanged when perch absent"},
                  .values = {kOld, kNew}}}},
    {.fault = "no_perch_creates_spool",
     .failing = {{.scenario = kNoPerch,
                  .shows = {"no-perch case must not create any version-change spool row (found "
                            "one at ",
                            "/kivohold/orphan)"},
                  .values = {"1", "0"}}}},
    {.fault = "stray_entries"},

    // First install and malformed sentinels.
    {.fault = "unusable_sentinel_emits",
     .failing = {{.scenario = kFirstInstall,
                  .shows = {"first-install must not enqueue version-change rows"},
                  .values = {"1", "0"}},
                 {.scenario = kMalformed,
                  .shows = {"malformed sentinel must not enqueue a version-change row"},
                  .values = {"1", "0"}}}},
    {.fault = "first_install_no_sentinel",
     .failing = {{.scenario = kFirstInstall,
                  .shows = {"sentinel must be created; perch dir exists? stderr= stdout="}}}},
    {.fault = "malformed_not_rewritten",
     .failing =
         {{.scenario = kMalformed,
           .shows =
               {R"x(sentinel must be silently rewritten to current version; got: {"version":"$(echo pwned)"})x"}}}},
    {.fault = "keep_garbage",
     .failing =
         {{.scenario = kMalformed,
           .shows =
               {R"x(rewritten sentinel must not retain garbage; got: {"version":"1.10.10","was":"{\"version\":\"$(echo pwned)\"}"})x"}}}},
    {.fault = "keep_non_json_garbage"},

    // The sentinel on a version change.
    {.fault = "mismatch_keeps_sentinel",
     .failing =
         {{.scenario = kSingleStep,
           .shows = {"sentinel must be rewritten to NEW version; got: " + kOld}},
          {.scenario = kNoStdout, .shows = {"assertion failed: sentinel.contains(\"1.10.10\")"}},
          {.scenario = kEchoOrder,
           .shows = {"sentinel must be rewritten to NEW version on the mismatch path; got: " +
                     kOld}}}},

    // version-remind.
    {.fault = "sentinel_layout_spaced",
     .failing = {{.scenario = kRollback,
                  .shows = {R"(sentinel rolled back to 1.10.9; got: {"version": "1.10.9"})"}}}},
    {.fault = "remind_refuses_rollback",
     .failing = {{.scenario = kRollback,
                  .shows = {"sentinel rolled back to 1.10.9; got: " + kNew}}}},
    {.fault = "remind_deletes_sentinel",
     .failing = {{.scenario = kRollback, .shows = {"sentinel must exist"}}}},
    {.fault = "remind_extra_keys"},
    {.fault = "remind_missing_exit_0",
     .failing = {{.scenario = kMissingArg,
                  .shows = {"missing positional must exit non-zero (CLI11-emitted); got: exit "
                            "status: 0"}}}},
    {.fault = "remind_missing_exit_1"},
    {.fault = "remind_usage_on_stdout",
     .failing = {{.scenario = kMissingArg, .shows = {"CLI11 must emit usage / error to stderr"}}}},
    {.fault = "remind_newline_only"},
    {.fault = "remind_invalid_exit_2",
     .failing = {{.scenario = kNonSemver,
                  .shows = {"non-semver arg must exit 1; stderr=version-remind: not-a-version is "
                            "not a semver version\n"},
                  .values = {"2", "1"}}}},
    {.fault = "remind_semver_upper"},
    {.fault = "remind_invalid_utf8"},
    {.fault = "remind_semver_split",
     .failing = {{.scenario = kNonSemver,
                  .shows = {"stderr must mention `semver`; got: version-remind: not-a-version is "
                            "not SEM" +
                            kReplacement + "VER\n"}}}},
    {.fault = "remind_writes_before_validate",
     .failing = {{.scenario = kNonSemver,
                  .shows = {"sentinel must not be written on validation failure"}}}},
    {.fault = "remind_empty_sentinel",
     .failing = {{.scenario = kNonSemver,
                  .shows = {"sentinel must not be written on validation failure"}}}},
    {.fault = "remind_non_utf8_sentinel"},

    // The spool.
    {.fault = "body_null", .failing = body_absent_failures(true)},
    {.fault = "body_not_utf8", .failing = body_absent_failures(true)},
    {.fault = "spool_without_messages", .failing = body_absent_failures(true)},
    {.fault = "no_spool", .failing = body_absent_failures(false)},
    {.fault = "two_rows",
     .failing = {{.scenario = kFloor,
                  .shows = {"exactly one version-change row expected"},
                  .values = {"2", "1"}}}},
    {.fault = "extra_non_version_rows"},
    {.fault = "spool_in_psyche", .failing = {{.scenario = kEchoOrder, .shows = {kNoLiveBody}}}},

    // The body.
    {.fault = "step_count_10",
     .failing = {{.scenario = kSingleStep,
                  .shows = {"got: <zor-version-changelog>\n", "<step_count>10</step_count>"}},
                 {.scenario = kMultiStep,
                  .shows = {"expected step_count=5; got: <zor-version-changelog>\n",
                            "<step_count>10</step_count>"}},
                 {.scenario = kFloor,
                  .shows = {"step_count must floor to 1 (defect 1); got: "
                            "<zor-version-changelog>\n"}},
                 {.scenario = kReference,
                  .shows = {"reason missing required substring: \"<step_count>1</step_count>\"\n"
                            "full reason:\n<zor-version-changelog>\n"}}}},
    {.fault = "no_floor",
     .failing = {{.scenario = kFloor,
                  .shows = {"step_count must floor to 1 (defect 1); got: ",
                            "<step_count>0</step_count>"},
                  .hides = {"NEVER render 0"}}}},
    {.fault = "raw_step_count",
     .failing = {{.scenario = kFloor,
                  .shows = {"step_count must NEVER render 0 for a real transition; got: "
                            "<zor-version-changelog>\n",
                            "<!-- counted <step_count>0</step_count> -->"}}},
     .note = kDiffersNote},
    {.fault = "expand_plugin_root",
     .failing =
         {{.scenario = kReference,
           .shows = {"reason missing required substring: "
                     "\"<changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>\"\n"
                     "full reason:\n",
                     "/CHANGELOG.md</changelog_path>"}}}},
    {.fault = "unfilled_placeholder",
     .failing = {{.scenario = kReference,
                  .shows = {"reason contains unsubstituted placeholder \"{new_date}\" — fmt "
                            "template regression\nfull reason:\n<zor-version-changelog>\n",
                            "<new_date>{new_date}</new_date>"}}}},
    {.fault = "skip_unquoted",
     .failing =
         {{.scenario = kReference,
           .shows = {"reason missing required substring: \"\\\"Skip\\\"\"\nfull reason:\n"}}}},
    {.fault = "no_open_tag",
     .failing = {{.scenario = kSingleStep, .shows = {"got: <old>1.10.9</old>"}},
                 {.scenario = kSelfPerch, .shows = {"got: <old>1.10.9</old>"}},
                 {.scenario = kEchoOrder, .shows = {"got: <old>1.10.9</old>"}},
                 {.scenario = kReference,
                  .shows = {"reason missing required substring: \"<zor-version-changelog>\"\n"
                            "full reason:\n<old>"}}}},
    {.fault = "init_signoff_upper",
     .failing = {{.scenario = kSelfPerch,
                  .shows = {"version-change body must not match INIT_SIGNOFF envelope shape: "
                            "<zor-version-changelog>\n",
                            "<EVENT TYPE=\"INIT_SIGNOFF\" from=\"kivo\"/>"}}},
     .note = kDiffersNote},

    // The echo commune.
    {.fault = "no_early_return",
     .failing = {{.scenario = kEchoOrder,
                  .shows = {".more-done was created at ",
                            "/kivohold/test-live-psyche/.more-done" + kMarkerEarly}}}},
    {.fault = "marker_dir",
     .failing = {{.scenario = kEchoOrder,
                  .shows = {".more-done was created at ",
                            "/kivohold/test-live-psyche/.more-done" + kMarkerEarly}}}},
    {.fault = "marker_in_live_perch",
     .failing = {{.scenario = kEchoOrder,
                  .shows = {".more-done found at ",
                            "/kivohold/test-live/.more-done — early-return on Emitted is broken"},
                  .hides = {"was created at"}}}},
    {.fault = "marker_in_non_perch_dir",
     .failing = {{.scenario = kEchoOrder,
                  .shows = {".more-done found at ",
                            "/kivohold/not-a-perch/.more-done — early-return on Emitted is "
                            "broken"}}}},

    // The reference file, which yields a note and never a failure.
    {.reference = Reference::kSameWithBlankEnd, .label = "reference_blank_end"},
    {.reference = Reference::kCrlf, .note = kDiffersNote, .label = "reference_crlf"},
    {.reference = Reference::kDifferent, .note = kDiffersNote, .label = "reference_different"},
    {.reference = Reference::kNotUtf8, .note = kMissingNote, .label = "reference_not_utf8"},
    {.reference = Reference::kAbsent, .note = kMissingNote, .label = "reference_absent"},
};

// How many times `text` holds `part`.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

class suite_faults : public testing::TestWithParam<Case> {};

TEST_P(suite_faults, fails_exactly_the_scenarios_that_catch_it) {
  const Case& c = GetParam();
  Workspace ws(c.reference);
  const auto run = ws.suite(c.fault, c.kivo).run();
  ASSERT_TRUE(fs::exists(ws.report)) << "the suite wrote no report: " << describe(run);
  expect_results(parse_report(ws.report), c.failing);
  EXPECT_EQ(run.status.success(), c.failing.empty()) << describe(run);

  // The fault fired: a row that expects no failure proves something only then.
  const std::string fired = testsupport::read_file(ws.fault_log).value_or("");
  if (c.fault.empty()) {
    EXPECT_EQ(fired, "") << "the correct fake took a fault's branch";
  } else {
    EXPECT_THAT(fired, StartsWith(c.fault + "\n")) << "the fault's branch was never taken";
    EXPECT_EQ(occurrences(fired, c.fault + "\n") * (c.fault.size() + 1), fired.size()) << fired;
  }

  // Every run names the binary that replaced the built kivo, once.
  EXPECT_EQ(occurrences(run.err, kOverrideNote + c.kivo + " instead of the built "), 1u) << run.err;
  if (c.note) {
    EXPECT_THAT(run.err, HasSubstr(*c.note));
  }
  for (const auto& note : {kMissingNote, kDiffersNote}) {
    if (c.note != note) {
      EXPECT_THAT(run.err, Not(HasSubstr(note))) << "unexpected note";
    }
  }
  // Every scenario, failed or not, removes its sandbox home.
  EXPECT_TRUE(ws.tmp_is_empty()) << "left behind in TMPDIR: "
                                 << fs::directory_iterator(ws.tmp)->path();
}

INSTANTIATE_TEST_SUITE_P(Faults, suite_faults, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& test) {
                           const Case& c = test.param;
                           if (!c.label.empty()) return c.label;
                           return c.fault.empty() ? std::string("none") : c.fault;
                         });

// The rows above and the fake's table of faults name the same faults, each once, so no fault goes
// unproved and no row names a fault the fake does not play.
TEST(suite_faults, every_fault_of_the_fake_has_exactly_one_row) {
  const auto listed = Command(FAKE_KIVO).arg("faults").run();
  ASSERT_TRUE(listed.status.success()) << describe(listed);
  std::multiset<std::string> faults;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) faults.insert(line);
  std::multiset<std::string> rows;
  for (const Case& c : kCases) {
    if (!c.fault.empty()) rows.insert(c.fault);
  }
  EXPECT_EQ(rows, faults);
  EXPECT_EQ(std::set<std::string>(faults.begin(), faults.end()).size(), faults.size());
}

// A misspelt fault is refused by name, so the suite's rows that expect no failure cannot pass
// against a fake that runs without one.
TEST(suite_faults, an_unknown_fault_is_refused_by_name) {
  for (const char* command : {"hook-idle", "version-remind"}) {
    const auto r = Command(FAKE_KIVO)
                       .arg(command)
                       .env("FAKE_KIVO_FAULT", "stdout_whitespcae")
                       .stdin_bytes(R"({"session_id":"test-session"})")
                       .run();
    EXPECT_EQ(r.status.code_or(-1), 2) << command;
    EXPECT_THAT(r.err, HasSubstr("unknown FAKE_KIVO_FAULT \"stdout_whitespcae\"")) << command;
    EXPECT_EQ(r.out, "") << command;
  }
}

// One suite process running all sixteen scenarios and sixteen processes running one each, all
// started together, report the same results and messages.
class suite_faults_jobs : public testing::TestWithParam<std::string> {};

TEST_P(suite_faults_jobs, one_process_and_sixteen_agree) {
  Workspace whole;
  const auto run = whole.suite(GetParam()).run();
  ASSERT_TRUE(fs::exists(whole.report)) << describe(run);
  const Results together = parse_report(whole.report);

  std::vector<std::unique_ptr<Workspace>> spaces;
  std::vector<testsupport::Child> children;
  for (const auto& name : kScenarios) {
    spaces.push_back(std::make_unique<Workspace>());
    children.push_back(
        spaces.back()->suite(GetParam()).arg("--gtest_filter=version_changelog." + name).start());
  }
  Results apart;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const auto r = children[i].wait();
    ASSERT_TRUE(fs::exists(spaces[i]->report)) << kScenarios[i] << ": " << describe(r);
    const Results one = parse_report(spaces[i]->report);
    ASSERT_THAT(one, SizeIs(1u)) << kScenarios[i] << " did not run alone";
    apart.insert(one.begin(), one.end());
    EXPECT_TRUE(spaces[i]->tmp_is_empty()) << kScenarios[i];
  }
  EXPECT_EQ(together, apart);
}

// "step_count_10" fails four scenarios and passes twelve, so both outcomes are compared.
INSTANTIATE_TEST_SUITE_P(Faults, suite_faults_jobs, testing::Values("", "step_count_10"),
                         [](const testing::TestParamInfo<std::string>& test) {
                           return test.param.empty() ? std::string("none") : test.param;
                         });

using Env = std::map<std::string, std::string>;

// Each child sees the environment the suite started with, changed only by what its invocation
// and the guard set, also when it runs after a failed scenario. From outside, this shows what
// every child was given, not the suite's own environment between scenarios: a guard that failed
// to restore ZOR_HOME, CLAUDE_PLUGIN_ROOT or ZOR_OVERRIDE_PKG_VERSION would be masked, since each
// later scenario sets them again before its child starts.
TEST(suite_faults, the_suites_children_see_the_starting_environment) {
  Workspace ws;
  const fs::path log = ws.root.path() / "env.log";
  const std::vector<std::pair<std::string, std::string>> outer = {
      {"ZOR_HOME", "/outer/zor-home"},
      {"CLAUDE_PLUGIN_ROOT", "/outer/plugin-root"},
      {"ZOR_OVERRIDE_PKG_VERSION", "9.9.9"},
      {"KIVO_ECHO_COMMUNE", "outer"},
      {"KIVO_SESSION_ID", "outer"},
      {"KIVO_HANDOFF_CHILD", "outer"},
      {"KIVO_SKIP_RESUME", "outer"},
      {"FAKE_KIVO_CANARY", "untouched"},
      {"FAKE_KIVO_ENV_LOG", log.string()},
      {"TMPDIR", ws.tmp.string()},
      {"VERSION_CHANGELOG_KIVO", FAKE_KIVO},
      {"FAKE_KIVO_FAULT", "mismatch_keeps_sentinel"},
      {"FAKE_KIVO_FAULT_LOG", ws.fault_log.string()},
  };
  Env start;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    start[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  }
  Command suite = ws.suite("mismatch_keeps_sentinel");
  for (const auto& [name, value] : outer) {
    suite.env(name, value);
    start[name] = value;
  }
  const auto run = suite.run();
  ASSERT_TRUE(fs::exists(ws.report)) << describe(run);
  // Failures early in the run (single_step_...) so that most children follow a failed scenario.
  const Results results = parse_report(ws.report);
  ASSERT_TRUE(results.at(kSingleStep).has_value());

  std::istringstream lines(read_file(log));
  int hook_runs = 0, remind_runs = 0, echo_guarded = 0;
  for (std::string line; std::getline(lines, line);) {
    const json entry = json::parse(line);
    const auto args = entry.at("args").get<std::vector<std::string>>();
    const Env seen = entry.at("env").get<Env>();
    ASSERT_TRUE(seen.count("ZOR_HOME")) << line;
    const std::string home = seen.at("ZOR_HOME");
    EXPECT_EQ(fs::path(home).parent_path(), ws.tmp) << "sandbox home outside TMPDIR: " << home;

    Env want = start;
    for (const char* var : {"ZOR_HOME", "CLAUDE_PLUGIN_ROOT", "HOME", "USERPROFILE"})
      want[var] = home;
    want["ZOR_TRAMPOLINE_GUARD"] = "1";
    if (args.at(0) == "hook-idle") {
      ++hook_runs;
      want["ZOR_OVERRIDE_PKG_VERSION"] = "1.10.10";
      for (const char* var :
           {"KIVO_ECHO_COMMUNE", "KIVO_SESSION_ID", "KIVO_HANDOFF_CHILD", "KIVO_SKIP_RESUME"})
        want.erase(var);
      if (seen.count("KIVO_ECHO_COMMUNE") && seen.at("KIVO_ECHO_COMMUNE") == "1") {
        ++echo_guarded;
        want["KIVO_ECHO_COMMUNE"] = "1";
      }
    } else {
      ++remind_runs;
      // Only the round trip gives the guard a version; the two others remove it.
      if (args == std::vector<std::string>{"version-remind", "1.10.9"}) {
        want["ZOR_OVERRIDE_PKG_VERSION"] = "1.10.10";
      } else {
        want.erase("ZOR_OVERRIDE_PKG_VERSION");
      }
    }
    EXPECT_EQ(seen, want) << "child " << line.substr(0, 200);
  }
  // Thirteen hook scenarios, one of them with two runs; three version-remind scenarios.
  EXPECT_EQ(hook_runs, 14);
  EXPECT_EQ(remind_runs, 3);
  EXPECT_EQ(echo_guarded, 1);
  EXPECT_TRUE(ws.tmp_is_empty());
}

// With no file allowed to grow, every fixture that writes a file fails before its child starts;
// the sandbox homes those scenarios had made must still be gone afterwards. The harness cannot
// write its report file either, so the outcome is read from its console output.
TEST(suite_faults, a_fixture_failure_leaves_no_sandbox) {
  Workspace ws;
  const auto run = Command("/bin/sh")
                       .arg("-c")
                       .arg("ulimit -f 0 && trap '' XFSZ && exec \"$0\" \"$@\"")
                       .arg(VERSION_CHANGELOG_SUITE)
                       .env("TMPDIR", ws.tmp.string())
                       .env("VERSION_CHANGELOG_KIVO", FAKE_KIVO)
                       .env("FAKE_KIVO_FAULT", "")
                       .cwd(ws.cwd)
                       .run();
  std::set<std::string> failed, passed;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    for (auto [tag, into] : {std::pair{"[  FAILED  ] version_changelog.", &failed},
                             std::pair{"[       OK ] version_changelog.", &passed}}) {
      if (line.rfind(tag, 0) == 0)
        into->insert(
            line.substr(std::strlen(tag), line.find(' ', std::strlen(tag)) - std::strlen(tag)));
    }
  }
  std::set<std::string> writers(kHookScenarios.begin(), kHookScenarios.end());
  writers.insert(kRollback);  // writes its sentinel before the run
  EXPECT_EQ(failed, writers) << describe(run);
  EXPECT_EQ(passed, (std::set<std::string>{kMissingArg, kNonSemver})) << describe(run);
  EXPECT_THAT(run.out, HasSubstr(std::strerror(EFBIG)))
      << "fixture failures should carry the system's error";
  EXPECT_TRUE(ws.tmp_is_empty()) << "left behind: " << fs::directory_iterator(ws.tmp)->path();
}

}  // namespace
