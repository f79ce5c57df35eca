// Runs the version-changelog suite against fake_kivo, one fault at a time, and checks which
// scenarios fail and what they say. A suite check that a fault cannot trip is a check that
// proves nothing; this is where that would show.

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
#include "support/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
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
    "`cmake --build --preset release --target version_changelog_block_reference`.\n";
const std::string kMissingNote =
    "NOTE: reference file at " + kReferencePath + " missing. Regenerate via " + kRegenerate;
const std::string kDiffersNote = "NOTE: reference file at " + kReferencePath +
                                 " differs from live output. Regenerate via " + kRegenerate;

using testsupport::TempDir;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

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
std::string::size_type find_value(const std::string& message, const std::string& value,
                                  std::string::size_type from = 0) {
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
  return std::string::npos;
}

struct Failure {
  std::string scenario;
  std::vector<std::string> shows = {};   // texts of the failure message
  std::vector<std::string> values = {};  // an equality check's left and right value
  std::vector<std::string> hides = {};   // text of a later check that must not be reached
};

struct Case {
  std::string fault;  // FAKE_KIVO_FAULT; empty for the correct fake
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
    for (const auto& text : f.shows)
      EXPECT_NE(failure->find(text), std::string::npos)
          << name << ": message lacks \"" << text << "\"; got:\n"
          << *failure;
    for (const auto& text : f.hides)
      EXPECT_EQ(failure->find(text), std::string::npos)
          << name << ": failed at a later check (\"" << text << "\"):\n"
          << *failure;
    if (!f.values.empty()) {
      auto left = find_value(*failure, f.values[0]);
      ASSERT_NE(left, std::string::npos)
          << name << ": left value " << f.values[0] << " not shown:\n"
          << *failure;
      EXPECT_NE(find_value(*failure, f.values[1], left + 1), std::string::npos)
          << name << ": right value " << f.values[1] << " not shown after the left one:\n"
          << *failure;
    }
  }
}

// The stdout texts that each hook scenario shows when the CLI prints `got`.
std::vector<Failure> stdout_failures(const std::string& got) {
  return {
      {kFirstInstall,
       {"first-install must produce empty stdout (hotfix-260517-6om); got stdout: " + got +
        " stderr: "}},
      {kSingleStep,
       {"Stop hook must produce no stdout (transport changed to spool, hotfix-260517-6om); got: " +
        got}},
      {kMultiStep, {"Stop hook must produce no stdout (hotfix-260517-6om); got: " + got}},
      {kEqual, {"match must produce no stdout (hotfix-260517-6om); got: " + got}},
      {kEchoGuard, {"guard must produce no stdout; got: " + got}},
      {kNoPerch, {"no-perch must produce no stdout; got: " + got}},
      {kStopHookActive, {"stop_hook_active must produce no stdout; got: " + got}},
      {kMalformed, {"malformed sentinel must NOT trigger stdout (hotfix-260517-6om); got: " + got}},
      {kReference, {"Stop hook must produce no stdout (hotfix-260517-6om); got: " + got}},
      {kEchoOrder, {"Stop hook must produce no stdout (hotfix-260517-6om); got: " + got}},
      {kNoStdout,
       {"Stop hook must produce empty stdout on mismatch (hotfix-260517-6om transport); got: " +
        got}},
  };
}

const std::string kNoLiveBody =
    "expected version-change message in spool (mismatch present + perch resolved + sentinel "
    "mismatched)";

// A spool that holds no readable version-change body, as each body-reading scenario reports it.
std::vector<Failure> body_absent_failures(bool spool_exists) {
  std::vector<Failure> f = {
      {kSingleStep, {"version-change message must be in spool"}},
      {kMultiStep, {"version-change message must be in spool"}},
      {kFloor, {"version-change message must be in spool"}},
      {kReference, {"version-change body must be in spool"}},
      {kEchoOrder, {kNoLiveBody}},
  };
  if (spool_exists) {
    f.push_back(
        {kSelfPerch, {"version-change message must be in spool"}, {}, {"spool DB must exist"}});
  } else {
    f.push_back({kSelfPerch,
                 {"spool DB must exist at ",
                  "/kivohold/test-kivo/spool.db (transport regression — hotfix-260517-6om)"}});
  }
  return f;
}

const std::string kOld = R"({"version":"1.10.9"})";
const std::string kNew = R"({"version":"1.10.10"})";
const std::string kMarkerEarly =
    " — version-block emission should have early-returned BEFORE spawn_echo_commune_if_live "
    "(REVIEW-FIX #2 broken)";

const std::vector<Case> kCases = {
    // The correct fake, and output that only looks like output.
    {""},
    {"stdout_whitespace"},
    {"stdout_invalid_utf8", stdout_failures(kReplacement + kReplacement)},
    {"stderr_flood"},
    {"hook_exit_1",
     {
         {kFirstInstall,
          {"exit non-zero: exit status: 1 stderr=hook-idle failed on purpose\n stdout="}},
         {kSingleStep, {"exit non-zero: exit status: 1"}},
         {kMultiStep, {"exit non-zero: exit status: 1"}},
         {kFloor, {"exit non-zero: exit status: 1"}},
         {kEchoOrder, {"exit non-zero: exit status: 1"}},
         {kEqual, {"assertion failed: output.status.success()"}},
         {kEchoGuard, {"assertion failed: output.status.success()"}},
         {kNoPerch, {"assertion failed: output.status.success()"}},
         {kStopHookActive, {"assertion failed: output.status.success()"}},
         {kMalformed, {"assertion failed: output.status.success()"}},
         {kNoStdout, {"assertion failed: output.status.success()"}},
         {kSelfPerch, {"assertion failed: output.status.success()"}},
         {kReference,
          {"kivo exited non-zero: exit status: 1 stderr=hook-idle failed on purpose\n"}},
     }},
    {"",
     [] {
       std::vector<Failure> all;
       for (const auto& s : kScenarios)
         all.push_back({s, {"kivo binary must be built: ", "/nonexistent/kivo"}});
       return all;
     }(),
     Reference::kSame, std::nullopt, "/nonexistent/kivo", "kivo_not_built"},

    // The sentinel when it matches.
    {"sentinel_rewrite_same_bytes"},
    {"sentinel_rewrite_layout",
     {{kEqual, {"sentinel must be unchanged"}, {kNew, "{\"version\": \"1.10.10\"}\n"}}}},
    {"sentinel_empty_on_match", {{kEqual, {"sentinel must be unchanged"}, {kNew, ""}}}},
    {"sentinel_delete_on_match", {{kEqual, {}, {}, {"sentinel must be unchanged"}}}},

    // Guards.
    {"ignore_stop_hook_active",
     {{kStopHookActive,
       {"stop_hook_active must short-circuit before spool enqueue (Pitfall 4)"},
       {"1", "0"}}}},
    {"ignore_echo_guard", {{kEchoGuard, {"guard must skip spool enqueue"}, {"1", "0"}}}},
    {"echo_guard_late",
     {{kEchoGuard,
       {"guard runs BEFORE mismatch check + sentinel write — sentinel must be unchanged"},
       {kOld, kNew}}}},
    {"no_perch_moves_sentinel",
     {{kNoPerch, {"sentinel must be unchanged when perch absent"}, {kOld, kNew}}}},
    {"no_perch_creates_spool",
     {{kNoPerch,
       {"no-perch case must not create any version-change spool row (found one at ",
        "/kivohold/orphan)"},
       {"1", "0"}}}},
    {"stray_entries"},

    // First install and malformed sentinels.
    {"unusable_sentinel_emits",
     {{kFirstInstall, {"first-install must not enqueue version-change rows"}, {"1", "0"}},
      {kMalformed, {"malformed sentinel must not enqueue a version-change row"}, {"1", "0"}}}},
    {"first_install_no_sentinel",
     {{kFirstInstall, {"sentinel must be created; perch dir exists? stderr= stdout="}}}},
    {"malformed_not_rewritten",
     {{kMalformed,
       {R"x(sentinel must be silently rewritten to current version; got: {"version":"$(echo pwned)"})x"}}}},
    {"keep_garbage",
     {{kMalformed,
       {R"x(rewritten sentinel must not retain garbage; got: {"version":"1.10.10","was":"{\"version\":\"$(echo pwned)\"}"})x"}}}},
    {"keep_non_json_garbage"},

    // The sentinel on a version change.
    {"mismatch_keeps_sentinel",
     {{kSingleStep, {"sentinel must be rewritten to NEW version; got: " + kOld}},
      {kNoStdout, {"assertion failed: sentinel.contains(\"1.10.10\")"}},
      {kEchoOrder,
       {"sentinel must be rewritten to NEW version on the mismatch path; got: " + kOld}}}},

    // version-remind.
    {"sentinel_layout_spaced",
     {{kRollback, {R"(sentinel rolled back to 1.10.9; got: {"version": "1.10.9"})"}}}},
    {"remind_refuses_rollback", {{kRollback, {"sentinel rolled back to 1.10.9; got: " + kNew}}}},
    {"remind_deletes_sentinel", {{kRollback, {"sentinel must exist"}}}},
    {"remind_extra_keys"},
    {"remind_missing_exit_0",
     {{kMissingArg,
       {"missing positional must exit non-zero (CLI11-emitted); got: exit status: 0"}}}},
    {"remind_missing_exit_1"},
    {"remind_usage_on_stdout", {{kMissingArg, {"CLI11 must emit usage / error to stderr"}}}},
    {"remind_newline_only"},
    {"remind_invalid_exit_2",
     {{kNonSemver,
       {"non-semver arg must exit 1; stderr=version-remind: not-a-version is not a semver "
        "version\n"},
       {"2", "1"}}}},
    {"remind_semver_upper"},
    {"remind_invalid_utf8"},
    {"remind_semver_split",
     {{kNonSemver,
       {"stderr must mention `semver`; got: version-remind: not-a-version is not SEM" +
        kReplacement + "VER\n"}}}},
    {"remind_writes_before_validate",
     {{kNonSemver, {"sentinel must not be written on validation failure"}}}},
    {"remind_empty_sentinel",
     {{kNonSemver, {"sentinel must not be written on validation failure"}}}},
    {"remind_non_utf8_sentinel"},

    // The spool.
    {"body_null", body_absent_failures(true)},
    {"body_not_utf8", body_absent_failures(true)},
    {"spool_without_messages", body_absent_failures(true)},
    {"no_spool", body_absent_failures(false)},
    {"two_rows", {{kFloor, {"exactly one version-change row expected"}, {"2", "1"}}}},
    {"extra_non_version_rows"},
    {"spool_in_psyche", {{kEchoOrder, {kNoLiveBody}}}},

    // The body.
    {"step_count_10",
     {{kSingleStep, {"got: <zor-version-changelog>\n", "<step_count>10</step_count>"}},
      {kMultiStep,
       {"expected step_count=5; got: <zor-version-changelog>\n", "<step_count>10</step_count>"}},
      {kFloor, {"step_count must floor to 1 (defect 1); got: <zor-version-changelog>\n"}},
      {kReference,
       {"reason missing required substring: \"<step_count>1</step_count>\"\nfull reason:\n"
        "<zor-version-changelog>\n"}}}},
    {"no_floor",
     {{kFloor,
       {"step_count must floor to 1 (defect 1); got: ", "<step_count>0</step_count>"},
       {},
       {"NEVER render 0"}}}},
    {"raw_step_count",
     {{kFloor,
       {"step_count must NEVER render 0 for a real transition; got: <zor-version-changelog>\n",
        "<!-- counted <step_count>0</step_count> -->"}}},
     Reference::kSame,
     kDiffersNote},
    {"expand_plugin_root",
     {{kReference,
       {"reason missing required substring: "
        "\"<changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>\"\nfull reason:\n",
        "/CHANGELOG.md</changelog_path>"}}}},
    {"unfilled_placeholder",
     {{kReference,
       {"reason contains unsubstituted placeholder \"{new_date}\" — fmt template regression\n"
        "full reason:\n<zor-version-changelog>\n",
        "<new_date>{new_date}</new_date>"}}}},
    {"skip_unquoted",
     {{kReference, {"reason missing required substring: \"\\\"Skip\\\"\"\nfull reason:\n"}}}},
    {"no_open_tag",
     {{kSingleStep, {"got: <old>1.10.9</old>"}},
      {kSelfPerch, {"got: <old>1.10.9</old>"}},
      {kEchoOrder, {"got: <old>1.10.9</old>"}},
      {kReference,
       {"reason missing required substring: \"<zor-version-changelog>\"\nfull reason:\n<old>"}}}},
    {"init_signoff_upper",
     {{kSelfPerch,
       {"version-change body must not match INIT_SIGNOFF envelope shape: <zor-version-changelog>\n",
        "<EVENT TYPE=\"INIT_SIGNOFF\" from=\"kivo\"/>"}}},
     Reference::kSame,
     kDiffersNote},

    // The echo commune.
    {"no_early_return",
     {{kEchoOrder,
       {".more-done was created at ", "/kivohold/test-live-psyche/.more-done" + kMarkerEarly}}}},
    {"marker_dir",
     {{kEchoOrder,
       {".more-done was created at ", "/kivohold/test-live-psyche/.more-done" + kMarkerEarly}}}},
    {"marker_in_live_perch",
     {{kEchoOrder,
       {".more-done found at ",
        "/kivohold/test-live/.more-done — early-return on Emitted is broken"},
       {},
       {"was created at"}}}},
    {"marker_in_non_perch_dir",
     {{kEchoOrder,
       {".more-done found at ",
        "/kivohold/not-a-perch/.more-done — early-return on Emitted is broken"}}}},

    // The reference file, which yields a note and never a failure.
    {"", {}, Reference::kSameWithBlankEnd, std::nullopt, FAKE_KIVO, "reference_blank_end"},
    {"", {}, Reference::kCrlf, kDiffersNote, FAKE_KIVO, "reference_crlf"},
    {"", {}, Reference::kDifferent, kDiffersNote, FAKE_KIVO, "reference_different"},
    {"", {}, Reference::kNotUtf8, kMissingNote, FAKE_KIVO, "reference_not_utf8"},
    {"", {}, Reference::kAbsent, kMissingNote, FAKE_KIVO, "reference_absent"},
};

class SuiteAgainstFault : public testing::TestWithParam<Case> {};

TEST_P(SuiteAgainstFault, FailsExactlyTheScenariosThatCatchIt) {
  const Case& c = GetParam();
  Workspace ws(c.reference);
  const auto run = ws.suite(c.fault, c.kivo).run();
  ASSERT_TRUE(fs::exists(ws.report)) << "the suite wrote no report: " << describe(run);
  expect_results(parse_report(ws.report), c.failing);
  EXPECT_EQ(run.status.success(), c.failing.empty()) << describe(run);

  if (c.note) {
    EXPECT_NE(run.err.find(*c.note), std::string::npos) << "expected note:\n"
                                                        << *c.note << "stderr:\n"
                                                        << run.err;
  }
  for (const auto& note : {kMissingNote, kDiffersNote}) {
    if (c.note != note) {
      EXPECT_EQ(run.err.find(note), std::string::npos) << "unexpected note:\n" << run.err;
    }
  }
  // Every scenario, failed or not, removes its sandbox home.
  EXPECT_TRUE(ws.tmp_is_empty()) << "left behind in TMPDIR: "
                                 << fs::directory_iterator(ws.tmp)->path();
}

INSTANTIATE_TEST_SUITE_P(Faults, SuiteAgainstFault, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           const Case& c = info.param;
                           if (!c.label.empty()) return c.label;
                           return c.fault.empty() ? std::string("none") : c.fault;
                         });

// One suite process running all sixteen scenarios and sixteen processes running one each, all
// started together, report the same results and messages.
class HarnessJobs : public testing::TestWithParam<std::string> {};

TEST_P(HarnessJobs, OneProcessAndSixteenAgree) {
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
    ASSERT_EQ(one.size(), 1u) << kScenarios[i] << " did not run alone";
    apart.insert(one.begin(), one.end());
    EXPECT_TRUE(spaces[i]->tmp_is_empty()) << kScenarios[i];
  }
  EXPECT_EQ(together, apart);
}

// "step_count_10" fails four scenarios and passes twelve, so both outcomes are compared.
INSTANTIATE_TEST_SUITE_P(Faults, HarnessJobs, testing::Values("", "step_count_10"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param.empty() ? std::string("none") : info.param;
                         });

using Env = std::map<std::string, std::string>;

// Each child sees the environment the suite started with, changed only by what its invocation
// and the guard set, also when it runs after a failed scenario. From outside, this shows what
// every child was given, not the suite's own environment between scenarios: a guard that failed
// to restore ZOR_HOME, CLAUDE_PLUGIN_ROOT or ZOR_OVERRIDE_PKG_VERSION would be masked, since each
// later scenario sets them again before its child starts.
TEST(SuiteEnvironment, ChildrenSeeTheStartingEnvironment) {
  Workspace ws;
  const fs::path log = ws.root.path() / "env.log";
  const std::vector<std::pair<std::string, std::string>> outer = {
      {"ZOR_HOME", "/outer/zor-home"},       {"CLAUDE_PLUGIN_ROOT", "/outer/plugin-root"},
      {"ZOR_OVERRIDE_PKG_VERSION", "9.9.9"}, {"KIVO_ECHO_COMMUNE", "outer"},
      {"KIVO_SESSION_ID", "outer"},          {"KIVO_HANDOFF_CHILD", "outer"},
      {"KIVO_SKIP_RESUME", "outer"},         {"FAKE_KIVO_CANARY", "untouched"},
      {"FAKE_KIVO_ENV_LOG", log.string()},   {"TMPDIR", ws.tmp.string()},
      {"VERSION_CHANGELOG_KIVO", FAKE_KIVO}, {"FAKE_KIVO_FAULT", "mismatch_keeps_sentinel"},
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
TEST(SuiteSandbox, FixtureFailureLeavesNoSandbox) {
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
  EXPECT_NE(run.out.find(std::strerror(EFBIG)), std::string::npos)
      << "fixture failures should carry the system's error:\n"
      << run.out;
  EXPECT_TRUE(ws.tmp_is_empty()) << "left behind: " << fs::directory_iterator(ws.tmp)->path();
}

}  // namespace
