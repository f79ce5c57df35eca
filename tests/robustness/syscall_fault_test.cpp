// One system call of an announcement fails, as a full disk (ENOSPC), a read-only home (EROFS,
// EACCES) or a failing device (EIO) makes it fail: strace injects the error into that one call,
// found by its arguments in a traced run of the same layout. Whatever the call, the update is
// announced once in all: the failed stop told nothing and the next stop, of another session,
// tells it; or it told it and that next stop records it without telling it again. A session
// start that cannot write the sentinel's replacement prints nothing. Then the order in which an
// announcement makes its steps durable, which is what a power loss at any moment leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "robustness.h"
#include "support/kivo_cli.h"

namespace testsupport::robustness {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kOtherSession = "session-b";
constexpr std::string_view kOtherPerch = "perch-b";
constexpr const char* kIntentFile = ".announce-intent.json";

// Why strace cannot inject faults here (missing, or tracing not permitted), or nullopt.
std::optional<std::string> strace_unavailable() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    const auto r = testsupport::Command("/bin/sh")
                       .arg("-c")
                       .arg("exec strace -qq -o /dev/null -e inject=getpid:retval=1 true")
                       .run();
    if (r.status.code == 0) return std::nullopt;
    return "strace is missing or may not trace here (" + r.status.describe() + "): " + r.err;
  }();
  return reason;
}

enum class Hook { stop, session_start };

// `kivo <hook>` in `box`'s environment, run through strace with `strace_args`. LeakSanitizer
// cannot work under ptrace, so a sanitized build checks for leaks in the other tests only.
testsupport::Command traced(const KivoHome& box, Hook hook, const std::string& strace_args) {
  const bool stop = hook == Hook::stop;
  return hook_in_shell(box.path(),
                       "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
                       "exec strace -qq " +
                           strace_args + " \"$0\" " + (stop ? "hook-idle" : "hook-session-start"),
                       stop ? session_payload(kSession) : session_start_payload(kSession));
}

// What the one announcing run of `hook` in a fresh `box` does, as `strace -y` prints it: one line
// per call of `syscalls`, descriptors shown with their paths.
std::vector<std::string> trace_calls(const KivoHome& box, Hook hook, const std::string& syscalls) {
  const fs::path log = box.path().parent_path() / (box.path().filename().string() + ".trace");
  const auto r = traced(box, hook, "-y -e trace=" + syscalls + " -o '" + log.string() + "'").run();
  EXPECT_EQ(r.status.code, 0) << r.status.describe() << "\n" << r.err;
  std::istringstream in(read_file(log).value_or(""));
  fs::remove(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Both sessions' perches, an upgrade due, and (for a session start) no perch system. `earlier`:
// an announcement of the release before, into a third session's perch, has left its intent record.
void lay_out(const KivoHome& box, Hook hook, bool earlier = false) {
  box.lay_out_upgrade();
  box.make_perch(kOtherPerch, kOtherSession);
  if (earlier) {
    box.make_perch("perch-0", "session-0");
    box.write_sentinel("1.10.8");
    const auto r = hook_idle(box.path(), session_payload("session-0"), kOldVersion).run();
    EXPECT_EQ(sentinel_version(box.sentinel()), kOldVersion) << r.err;
    EXPECT_TRUE(fs::exists(box.path() / kIntentFile));
    // Whether that stop's perch index is trusted depends on the clock; without one, the next stop
    // makes the same calls every time.
    fs::remove(box.path() / ".perch-index");
    fs::remove(box.path() / ".perch-index.new");
  }
  if (hook == Hook::session_start) fs::remove_all(box.kivohold());
}

// Replaces "{home}" in `pattern` with the canonical path of `home`, as strace -y shows it.
std::string in_home(std::string pattern, const fs::path& home) {
  const auto at = pattern.find("{home}");
  if (at != std::string::npos) pattern.replace(at, 6, fs::canonical(home).string());
  return pattern;
}

struct SyscallFault {
  std::string name;
  Hook hook;
  std::string syscalls;  // the calls that may be the one, e.g. rename,renameat,renameat2
  std::string match;     // text of its traced line; "{home}" is the data home
  bool last;             // the last call that matches rather than the first
  const char* error;
  bool told;  // the failed run still got the news out (a committed row, a printed notice)
  bool earlier = false;  // lay_out's `earlier`: the intent record is rewritten in place
};

void PrintTo(const SyscallFault& f, std::ostream* os) { *os << f.name; }

constexpr const char* kRename = "rename,renameat,renameat2";
constexpr const char* kOpen = "open,openat";
constexpr const char* kSync = "fsync,fdatasync";
const std::string kSentinelTemp = ".tmp-last-seen-version.json-";
const std::string kIntent = "/.announce-intent.json>";  // a descriptor of the intent record

const SyscallFault kFaults[] = {
    // Before anything is told: the failed stop leaves the sentinel as it was.
    {"sentinel_temporary_not_created", Hook::stop, kOpen, kSentinelTemp, false, "EACCES", false},
    {"sentinel_temporary_disk_full", Hook::stop, "write", kSentinelTemp, false, "ENOSPC", false},
    {"intent_not_permitted", Hook::stop, kOpen, ".announce-intent.json\", O_WRONLY", false,
     "EACCES", false},
    {"intent_disk_full", Hook::stop, "write", kIntent, false, "ENOSPC", false},
    {"intent_sync_fails", Hook::stop, kSync, kIntent, false, "EIO", false},
    {"intent_directory_sync_fails", Hook::stop, kSync, "<{home}>)", false, "EIO", false},
    {"intent_rewritten_in_place_disk_full", Hook::stop, "write", kIntent, false, "ENOSPC", false,
     true},
    {"intent_rewritten_in_place_sync_fails", Hook::stop, kSync, kIntent, false, "EIO", false, true},
    {"spool_sync_fails_before_the_commit", Hook::stop, kSync, "/spool.db>)", false, "EIO", false},
    // After the commit: the message is in the spool, the sentinel not yet moved on.
    {"spool_directory_sync_fails_after_the_commit", Hook::stop, kSync, "/kivohold/test-kivo>)",
     true, "EIO", true},
    {"sentinel_rename_io_error", Hook::stop, kRename, kSentinelTemp, false, "EIO", true},
    {"sentinel_rename_disk_full", Hook::stop, kRename, kSentinelTemp, false, "ENOSPC", true},
    {"sentinel_rename_not_permitted", Hook::stop, kRename, kSentinelTemp, false, "EACCES", true},
    {"sentinel_rename_fails_after_an_earlier_announcement", Hook::stop, kRename, kSentinelTemp,
     false, "EIO", true, true},
    // A session start prints only what it can record: a full or read-only home prints nothing.
    {"session_start_disk_full", Hook::session_start, "write", kSentinelTemp, false, "ENOSPC",
     false},
    {"session_start_read_only_home", Hook::session_start, kOpen, kSentinelTemp, false, "EROFS",
     false},
    // Printed, then the rename fails: with no spool to remember it, the next start repeats it.
    {"session_start_rename_fails", Hook::session_start, kRename, kSentinelTemp, false, "EIO", true},
};

// The strace option that fails the call `f` names: its syscall's name and its count among the
// calls of that name in a traced run of the same layout. Empty when no call matches.
std::string injection_for(const SyscallFault& f) {
  KivoHome dry;
  lay_out(dry, f.hook, f.earlier);
  const auto lines = trace_calls(dry, f.hook, f.syscalls);
  const std::string match = in_home(f.match, dry.path());
  std::string injection;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(match) == std::string::npos) continue;
    const std::string name = lines[i].substr(0, lines[i].find('('));
    std::size_t nth = 0;
    for (std::size_t j = 0; j <= i; ++j) nth += lines[j].starts_with(name + "(") ? 1 : 0;
    injection = "-e inject=" + name + ":error=" + f.error + ":when=" + std::to_string(nth);
    if (!f.last) break;
  }
  return injection;
}

bool printed_notice(const std::string& out) {
  return out.starts_with("{\"hookSpecificOutput\"") && out.ends_with("}\n");
}

std::int64_t rows_in_all(const KivoHome& box) {
  return count_version_change_rows(box.spool(kPerchId)) +
         count_version_change_rows(box.spool(kOtherPerch));
}

class syscall_fault : public ::testing::TestWithParam<SyscallFault> {};

TEST_P(syscall_fault, the_update_is_announced_once_in_all) {
  const SyscallFault& f = GetParam();
  if (const auto reason = strace_unavailable()) {
    if (testsupport::in_ci()) FAIL() << "CI must inject system call faults, but " << *reason;
    GTEST_SKIP() << *reason;
  }
  const std::string injection = injection_for(f);
  ASSERT_FALSE(injection.empty()) << "no " << f.syscalls << " call matching " << f.match;
  SCOPED_TRACE(injection);

  KivoHome box;
  lay_out(box, f.hook, f.earlier);
  const auto sentinel_before = read_file(box.sentinel());
  const auto failed = traced(box, f.hook, "-o /dev/null " + injection).run();
  EXPECT_EQ(failed.status.code, 0) << failed.status.describe() << "\n" << failed.err;
  EXPECT_THAT(failed.err, HasSubstr("kivo: "));

  if (f.hook == Hook::stop) {
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(count_version_change_rows(box.spool(kPerchId)), f.told ? 1 : 0) << failed.err;
    if (!f.told) {
      EXPECT_EQ(read_file(box.sentinel()), sentinel_before);
      EXPECT_THAT(failed.err, HasSubstr("the update stays unannounced until the next stop"));
    }
    // Another session stops next: it knows of the failed stop only through the data home.
    const auto next = hook_idle(box.path(), session_payload(kOtherSession)).run();
    EXPECT_EQ(next.status.code, 0) << next.status.describe() << "\n" << next.err;
    EXPECT_EQ(next.out, "");
    EXPECT_EQ(rows_in_all(box), 1) << failed.err << next.err;
    EXPECT_EQ(count_version_change_rows(box.spool(kOtherPerch)), f.told ? 0 : 1);
    EXPECT_EQ(sentinel_version(box.sentinel()), kNewVersion) << next.err;
    EXPECT_FALSE(fs::exists(box.path() / kIntentFile) &&
                 sentinel_version(box.sentinel()) == kOldVersion);
  } else {
    EXPECT_EQ(printed_notice(failed.out), f.told) << failed.out;
    if (!f.told) {
      EXPECT_EQ(failed.out, "");
    }
    EXPECT_EQ(read_file(box.sentinel()), sentinel_before);
    // Nothing is lost: the next start prints it (again, when the rename failed), and records it.
    const auto next = hook_session_start(box.path(), session_start_payload(kSession)).run();
    EXPECT_EQ(next.status.code, 0) << next.status.describe() << "\n" << next.err;
    EXPECT_TRUE(printed_notice(next.out)) << next.out << next.err;
    EXPECT_EQ(sentinel_version(box.sentinel()), kNewVersion) << next.err;
    EXPECT_EQ(hook_session_start(box.path(), session_start_payload(kSession)).run().out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, syscall_fault, ::testing::ValuesIn(kFaults),
                         [](const auto& test) { return test.param.name; });

// A power loss keeps what was synced and may drop anything after: each step of an announcement
// must be on disk before the next one depends on it. The intent record (its content, and its
// entry when it is new) before the first write into the spool, and the commit before the
// sentinel's rename, which is not synced: the record stays and stands in for it.
TEST(syscall_fault, against_a_power_loss_each_step_is_durable_before_the_next_depends_on_it) {
  if (const auto reason = strace_unavailable()) {
    if (testsupport::in_ci()) FAIL() << "CI must trace the announcement, but " << *reason;
    GTEST_SKIP() << *reason;
  }
  KivoHome box;
  lay_out(box, Hook::stop);
  const auto lines =
      trace_calls(box, Hook::stop, "write,pwrite64,fsync,fdatasync,rename,renameat,unlink");
  ASSERT_EQ(count_version_change_rows(box.spool(kPerchId)), 1);
  EXPECT_TRUE(fs::exists(box.path() / kIntentFile));
  std::string home = "<";
  home.append(fs::canonical(box.path()).string()).append(">)");
  // The first (or last) line from `after` on that starts with one of `calls` and holds `text`.
  const auto find = [&](std::initializer_list<std::string_view> calls, const std::string& text,
                        std::size_t after = 0, bool last = false) {
    std::optional<std::size_t> found;
    for (std::size_t i = after; i < lines.size(); ++i) {
      bool call = false;
      for (const auto c : calls) call = call || lines[i].starts_with(std::string(c) + "(");
      if (call && lines[i].find(text) != std::string::npos) {
        found = i;
        if (!last) break;
      }
    }
    return found.value_or(SIZE_MAX);
  };
  std::ostringstream all;
  for (const auto& l : lines) all << l << "\n";
  SCOPED_TRACE(all.str());

  const auto intent_written = find({"write"}, kIntent);
  const auto intent_synced = find({"fdatasync", "fsync"}, kIntent);
  const auto intent_in_dir = find({"fsync"}, home, intent_synced);
  const auto spool_written = find({"pwrite64", "write"}, "/kivohold/test-kivo/spool.db");
  const auto committed = find({"fdatasync", "fsync"}, "/kivohold/test-kivo", 0, true);
  const auto sentinel_renamed = find({"rename", "renameat"}, kSentinelTemp);
  ASSERT_NE(sentinel_renamed, SIZE_MAX);
  EXPECT_LT(intent_written, intent_synced);
  EXPECT_LT(intent_synced, intent_in_dir);
  EXPECT_LT(intent_in_dir, spool_written);
  EXPECT_LT(spool_written, committed);
  EXPECT_LT(committed, sentinel_renamed);
  EXPECT_EQ(find({"unlink"}, std::string("/").append(kIntentFile).append("\"")), SIZE_MAX);
}

}  // namespace
}  // namespace testsupport::robustness
