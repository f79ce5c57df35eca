// kivo end to end, inside the real plugin host: the plugin is installed from this build through a
// local marketplace with the host's own commands, and the host runs real turns, in print mode and
// interactively in a terminal (tmux), against a model API mock on 127.0.0.1, firing kivo's hooks
// with their real payloads.
//
// The file: helpers (the shell blocks of the README and the manual among them) and the records of a
// turn; the fixture (the tree, the host's environment, a document's commands run as a user,
// print-mode turns, interactive sessions, perches, and the set-up: mock, marketplace, install,
// probe); then the cases: Stop-hook announcements through a perch, then session starts without a
// perch system (print mode, attended sessions, a long changelog, an upgrade as the manual says), an
// uninstall with the manual's commands; last the auto-update case (host_e2e_autoupdate, CTest label
// autoupdate), whose fixture installs from a release repository that scripts/publish fills and a
// git server of the test's serves, not from a directory, with the README's Quick start.
//
// Every case runs in a throwaway tree: the host's HOME, TMPDIR and XDG directories, kivo's
// ZOR_HOME and the project directory the host works in. The host gets no variable of the test's
// own environment but a few that it needs, a fake API key, and a proxy that is the mock itself,
// so that anything it tried to reach beyond 127.0.0.1 would show in the mock's log.
//
// Without the host installed (scripts/install-deps does it) a case is skipped with the reason;
// under CI (CI set) it fails instead. VERSION_CHANGELOG_KIVO names another kivo to install in
// the plugin, such as the fake in tests/faults, whose FAKE_KIVO_* variables are passed through.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/kivo_home.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Command;

constexpr int kTurnSeconds = 120;
constexpr std::size_t kLargeReplyBytes = 4 * 1024 * 1024;
constexpr std::string_view kOlderVersion = "0.0.1";
constexpr std::string_view kFakeApiKey = "sk-ant-fake-e2e-key-not-real";
constexpr std::string_view kPerchId = "e2e-kivo";
// The probe's block reason carries it; the mock rewinds the sentinel when it reads it.
constexpr std::string_view kRearmMarker = "kivo-e2e-continue";
constexpr const char* kTmux = "/usr/bin/tmux";
constexpr const char* kTar = "/bin/tar";
// What the host's terminal interface shows in its input line once it takes keys.
constexpr std::string_view kInputPrompt = "\xe2\x9d\xaf";  // U+276F

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// The cases that follow the user's documents run their words, not a copy: the shell blocks of one
// section of `doc` (a file of the source tree; each block fenced as ```sh, between the section's
// `## <title>` heading and the next heading of any level), in order, as one script. The README's
// Quick start and the manual's Uninstall run this way; each says so beside its blocks. Other
// fences (```json, plain ```) are passed over, and a `#` inside any fence is no heading.
std::string shell_blocks(std::string_view doc, std::string_view title) {
  std::istringstream in(read_text(fs::path(KIVO_SOURCE_DIR) / doc));
  std::string script;
  bool in_section = false;
  bool in_fence = false;
  bool in_shell = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("```")) {
      in_shell = !in_fence && in_section && line == "```sh";
      in_fence = !in_fence;
    } else if (in_fence) {
      if (in_shell) script += line + "\n";
    } else if (line.starts_with("#")) {
      if (in_section) break;
      in_section = line == "## " + std::string(title);
    }
  }
  return script;
}

// The entries under `dir`, at any depth, as paths relative to it; none when it does not exist.
std::vector<std::string> entries_under(const fs::path& dir) {
  std::vector<std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    entries.push_back(it->path().lexically_relative(dir).string());
  }
  return entries;
}

// Whether an executable is a shell: what the host puts in front of a hook in shell form.
bool is_shell(const fs::path& executable) {
  static const std::set<std::string> shells = {"sh", "dash", "bash", "zsh", "ash", "busybox"};
  return shells.contains(executable.filename().string());
}

// A word for the shell script that starts an interactive session.
std::string shell_quoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::vector<json> json_lines(const fs::path& path) {
  std::vector<json> lines;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(json::parse(line, nullptr, false));
  }
  return lines;
}

// Long strings cut down to their head and length, so that a record fits in a failure message.
json abridged(const json& value) {
  if (value.is_string() && value.get_ref<const std::string&>().size() > 160) {
    const auto& text = value.get_ref<const std::string&>();
    return fmt::format("{}... ({} bytes)", text.substr(0, 80), text.size());
  }
  if (!value.is_structured()) return value;
  json out = value.is_array() ? json::array() : json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (value.is_array()) {
      out.push_back(abridged(*it));
    } else {
      out[it.key()] = abridged(it.value());
    }
  }
  return out;
}

// Rows with from_id 'version-change' in a spool, and the newest one's body.
struct SpoolRows {
  std::int64_t count = 0;
  std::string latest_body;
};

SpoolRows version_change_rows(const fs::path& spool) {
  return {testsupport::count_version_change_rows(spool),
          testsupport::latest_version_change_body(spool).value_or("")};
}

std::string sentinel_text(std::string_view version) {
  return fmt::format(R"({{"version":"{}"}})", version);
}

// One print-mode turn of the host, and what it left: the JSON result and the probe's records of
// the hooks that ran.
struct Turn {
  testsupport::RunResult run;
  json result;
  std::vector<json> hook_runs;  // in the order they ended
  std::vector<json> requests;   // to the model API mock, as it logged them

  // The request bodies of this turn that hold `text`.
  std::size_t requests_holding(std::string_view text) const {
    std::size_t holding = 0;
    for (const json& request : requests) {
      if (request.is_object() && request.value("path", "").starts_with("/v1/messages") &&
          request["body"].dump().find(text) != std::string::npos) {
        ++holding;
      }
    }
    return holding;
  }

  // The first request body of this turn that holds `text`, as JSON text, or "".
  std::string request_holding(std::string_view text) const {
    for (const json& request : requests) {
      if (!request.is_object() || !request.value("path", "").starts_with("/v1/messages")) continue;
      const std::string body = request["body"].dump();
      if (body.find(text) != std::string::npos) return body;
    }
    return {};
  }

  // The runs for one hook event ("Stop", ...), in order.
  std::vector<json> runs_of(std::string_view event) const {
    std::vector<json> runs;
    for (const json& hook_run : hook_runs) {
      if (hook_run.is_object() && hook_run["payload"].is_object() &&
          hook_run["payload"].value("hook_event_name", "") == event) {
        runs.push_back(hook_run);
      }
    }
    return runs;
  }
};

class host_e2e : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare_host();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(lay_out_marketplace());
    ASSERT_NO_FATAL_FAILURE(install_plugin());
    write_settings();
  }

  void TearDown() override {
    if (tmux_used_) tmux({"kill-server"});
    if (!mock_) return;
    // Nothing may have tried to reach another host: through the proxy, that is a tunnel or an
    // absolute address; everything else came straight to the mock on 127.0.0.1.
    for (const json& request : json_lines(root() / "requests.jsonl")) {
      const std::string path = request.value("path", "");
      if (expected_outside_attempt(request)) continue;
      EXPECT_TRUE(request.value("method", "") != "CONNECT" && path.rfind('/', 0) == 0)
          << "the host tried to reach something beyond 127.0.0.1: " << request.value("method", "")
          << " " << path;
    }
    if (HasFailure()) print_host_record();
  }

  // The tools checked (a case without them is skipped), the tree made, the host's version checked
  // and the model API mock started: what every case needs before a plugin is installed.
  void prepare_host() {
    if (const auto missing = missing_tools()) {
      if (testsupport::in_ci()) FAIL() << "CI must run the e2e test, but " << *missing;
      GTEST_SKIP() << *missing << "; scripts/install-deps installs it";
    }
    for (const fs::path& dir : {home(), tmp(), zor_home(), project()}) fs::create_directories(dir);
    ASSERT_NO_FATAL_FAILURE(check_host_version());
    ASSERT_NO_FATAL_FAILURE(start_mock());
  }

  // An attempt to reach beyond 127.0.0.1 that a case knows the host makes, which the mock refused
  // like any other: none unless a case says.
  virtual bool expected_outside_attempt(const json& /*request*/) const { return false; }

  // --- the tree -------------------------------------------------------------------------------
  // kivo's data home and the unpacked release lie in HOME where the manual puts them (~/.zor,
  // ~/plugins), so that its commands with `~` in them name the test's own.
  fs::path root() const { return dir_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path tmp() const { return root() / "tmp"; }
  fs::path zor_home() const { return home() / ".zor"; }
  fs::path project() const { return root() / "project"; }
  // Where a user unpacks a release: its archive's top directory has a stable name.
  fs::path plugins_dir() const { return home() / "plugins"; }
  fs::path marketplace() const { return plugins_dir() / "kivo"; }
  fs::path tmux_socket() const { return root() / "tmux.sock"; }
  fs::path plugin() const { return plugin_; }  // the plugin's directory in the marketplace
  fs::path sentinel() const { return zor_home() / "last-seen-version.json"; }
  fs::path perch() const { return zor_home() / "kivohold" / fs::path(kPerchId); }
  fs::path block_flag() const { return root() / "block-next-stop"; }

  static std::string own_version() { return KIVO_VERSION; }

  // --- the host -------------------------------------------------------------------------------
  // All the host gets of an environment: everything in the throwaway tree, a fake key, the mock
  // as the API and as the proxy, what the CLI under test is told from outside, and the case's own.
  std::vector<std::pair<std::string, std::string>> host_environment() const {
    const std::string proxy = fmt::format("http://127.0.0.1:{}", port_);
    std::vector<std::pair<std::string, std::string>> settings = {
        {"HOME", home().string()},
        {"TMPDIR", tmp().string()},
        {"XDG_CONFIG_HOME", (home() / ".config").string()},
        {"XDG_CACHE_HOME", (home() / ".cache").string()},
        {"XDG_DATA_HOME", (home() / ".local/share").string()},
        {"XDG_STATE_HOME", (home() / ".local/state").string()},
        {"CLAUDE_CONFIG_DIR", (home() / ".claude").string()},
        {"ZOR_HOME", zor_home().string()},
        {"PATH", "/usr/bin:/bin"},
        {"LANG", "C.UTF-8"},
        {"ANTHROPIC_BASE_URL", proxy},
        {"ANTHROPIC_API_KEY", std::string(kFakeApiKey)},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        // An interactive start would otherwise fetch the host's own marketplace.
        {"CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL", "1"},
        {"DISABLE_AUTOUPDATER", "1"},
        {"DISABLE_TELEMETRY", "1"},
        {"DISABLE_ERROR_REPORTING", "1"},
        {"DISABLE_BUG_COMMAND", "1"},
        {"HTTP_PROXY", proxy},
        {"HTTPS_PROXY", proxy},
        {"http_proxy", proxy},
        {"https_proxy", proxy},
        {"NO_PROXY", "127.0.0.1"},
        {"no_proxy", "127.0.0.1"},
    };
    // What the CLI under test is told from outside: the sanitizers' options, and the fake's.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string name(entry.substr(0, entry.find('=')));
      if (name.rfind("FAKE_KIVO_", 0) == 0 || name == "ASAN_OPTIONS" || name == "UBSAN_OPTIONS") {
        settings.emplace_back(name, std::string(entry.substr(entry.find('=') + 1)));
      }
    }
    if (other_kivo()) settings.emplace_back("ZOR_OVERRIDE_PKG_VERSION", KIVO_VERSION);
    for (const auto& setting : extra_env_) settings.push_back(setting);
    return settings;
  }

  // `program` with none of the test's own environment.
  static Command clean(const fs::path& program) {
    Command command(program);
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      command.env_remove(std::string(entry.substr(0, entry.find('='))));
    }
    return command;
  }

  // The host with a clean environment, everything in the throwaway tree, bounded in time.
  Command host(std::vector<std::string> args) const {
    Command command = clean("/usr/bin/timeout");
    command.arg("--kill-after=10").arg(std::to_string(kTurnSeconds)).arg(KIVO_E2E_HOST);
    for (auto& a : args) command.arg(std::move(a));
    for (const auto& [name, value] : host_environment()) command.env(name, value);
    command.cwd(project());
    return command;
  }

  // `script` run with `sh -e` as a user runs a document's commands at a terminal: from HOME, in the
  // host's environment with the pinned host first on PATH as `claude`, bounded in time. The
  // shell's trace (-x) goes to standard error, for a failure message.
  testsupport::RunResult run_as_a_user(const std::string& script, std::string_view what) {
    Command command = clean("/usr/bin/timeout");
    command.arg("--kill-after=10").arg(std::to_string(2 * kTurnSeconds));
    command.arg("/bin/sh").arg("-e").arg("-x").arg("-c").arg(script);
    const std::string host_bin = fs::path(KIVO_E2E_HOST).parent_path().string();
    for (const auto& [name, value] : host_environment()) {
      command.env(name, name == "PATH" ? host_bin + ":" + value : value);
    }
    command.cwd(home());
    const auto start = std::chrono::steady_clock::now();
    auto result = command.run();
    log_.push_back(fmt::format(
        "{}: {} in {:.2f} s", what, result.status.describe(),
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()));
    std::cout << log_.back() << std::endl;
    return result;
  }

  // A variable the host and its hooks get in this case's later runs.
  void set_host_env(std::string name, std::string value) {
    extra_env_.emplace_back(std::move(name), std::move(value));
  }
  void clear_host_env() { extra_env_.clear(); }

  testsupport::RunResult run_host(std::vector<std::string> args, std::string_view what) {
    const auto start = std::chrono::steady_clock::now();
    auto result = host(std::move(args)).run();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    log_.push_back(fmt::format("{}: {} in {:.2f} s", what, result.status.describe(), seconds));
    return result;
  }

  // One turn in print mode with JSON output, resuming `session` when it is given.
  Turn turn(const std::string& prompt, const std::optional<std::string>& session = {}) {
    Turn turn;
    std::vector<std::string> args = {"-p",
                                     prompt,
                                     "--output-format",
                                     "json",
                                     "--settings",
                                     (root() / "settings.json").string(),
                                     "--debug-file",
                                     (root() / fmt::format("debug-{}.log", ++turns_)).string()};
    if (session) args.insert(args.end(), {"--resume", *session});
    turn.run = run_host(args, fmt::format("turn {} ({})", turns_, prompt.substr(0, 60)));
    std::cout << log_.back() << std::endl;
    turn.result = json::parse(turn.run.out, nullptr, false);
    turn.hook_runs = new_lines(root() / "hooks.jsonl", hooks_seen_);
    turn.requests = new_lines(root() / "requests.jsonl", requests_seen_);
    for (const json& run : turn.hook_runs) {
      const std::string parent = run.is_object() ? run.value("parent", "") : "";
      EXPECT_TRUE(parent.starts_with("/") && !is_shell(parent))
          << "an exec-form hook was started by " << parent << ", not by the host itself";
    }
    EXPECT_TRUE(turn.run.status.success() && turn.result.is_object() &&
                !turn.result.value("is_error", true))
        << "the host's turn failed: " << turn.run.status.describe()
        << "\nstdout: " << turn.run.out.substr(0, 2000)
        << "\nstderr: " << turn.run.err.substr(0, 2000);
    return turn;
  }

  // --- interactive sessions -------------------------------------------------------------------
  // What an interactive session showed and sent: the records of its one turn, and the screen.
  struct Session {
    Turn turn;
    std::string screen;                // at the end
    std::vector<std::string> screens;  // before each input was entered
  };

  // One interactive session of the host, in a terminal that tmux gives it: the test waits for the
  // input line, types `prompt`, waits for the turn's Stop hook, reads the screen and ends the
  // session with /exit. The host starts offline once its configuration records a finished
  // onboarding, the fake key as approved and the project as trusted. `while_open`, when given,
  // runs after each input, with the session still open; the host is stopped after
  // `limit_seconds`.
  Session interactive_session(const std::string& prompt,
                              const std::function<void()>& while_open = {},
                              int limit_seconds = kTurnSeconds) {
    return interactive_session(std::vector<Input>{{prompt, "Stop"}}, {}, while_open, limit_seconds);
  }

  // What a person types into a session, and the hook event that tells it was taken: "Stop" for a
  // prompt, "SessionStart" for /clear or /compact.
  struct Input {
    std::string text;
    std::string_view ends_with;
  };

  // The same with several inputs, one after the other, and `host_args` on the host's command
  // line (--resume ID).
  Session interactive_session(const std::vector<Input>& inputs,
                              const std::vector<std::string>& host_args = {},
                              const std::function<void()>& while_open = {},
                              int limit_seconds = kTurnSeconds) {
    const std::string prompt = inputs.empty() ? std::string() : inputs.front().text;
    seed_interactive_config();
    Session session;
    const fs::path script = root() / fmt::format("session-{}.sh", ++turns_);
    std::string exec = "exec /usr/bin/env -i TERM=xterm-256color";
    for (const auto& [name, value] : host_environment()) {
      exec.append(" ").append(shell_quoted(name + "=" + value));
    }
    for (const std::string& word :
         {std::string("/usr/bin/timeout"), std::string("--kill-after=10"),
          std::to_string(limit_seconds), std::string(KIVO_E2E_HOST), std::string("--settings"),
          (root() / "settings.json").string(), std::string("--debug-file"),
          (root() / fmt::format("debug-{}.log", turns_)).string()}) {
      exec.append(" ").append(shell_quoted(word));
    }
    for (const std::string& word : host_args) exec.append(" ").append(shell_quoted(word));
    write_text(script,
               "#!/bin/sh\ncd " + shell_quoted(project().string()) + " || exit 1\n" + exec + "\n");
    fs::permissions(script, fs::perms::owner_all);

    const auto start = std::chrono::steady_clock::now();
    const std::size_t starts = hook_lines("SessionStart");
    const auto started =
        tmux({"new-session", "-d", "-s", "kivo", "-x", "200", "-y", "50", script.string()});
    EXPECT_TRUE(started.status.success()) << "tmux new-session: " << started.err;
    const bool ready = wait_for([&] {
      return hook_lines("SessionStart") > starts &&
             screen().find(kInputPrompt) != std::string::npos;
    });
    EXPECT_TRUE(ready) << "the interactive host did not come up within 60 s:\n" << screen();
    for (const Input& input : inputs) {
      if (!ready) break;
      const std::size_t before = hook_lines(input.ends_with);
      tmux({"send-keys", "-t", "kivo", "-l", input.text});
      EXPECT_TRUE(wait_for([&] { return screen().find(input.text) != std::string::npos; }))
          << "the input was not typed in:\n"
          << screen();
      session.screens.push_back(screen());
      tmux({"send-keys", "-t", "kivo", "Enter"});
      EXPECT_TRUE(wait_for([&] {
        return hook_lines(input.ends_with) > before &&
               screen().find(kInputPrompt) != std::string::npos;
      })) << input.text
          << " did not end within 60 s:\n"
          << screen();
      if (while_open) while_open();
    }
    session.screen = screen();
    tmux({"send-keys", "-t", "kivo", "-l", "/exit"});
    tmux({"send-keys", "-t", "kivo", "Enter"});
    if (!wait_for([&] { return !tmux({"has-session", "-t", "kivo"}).status.success(); })) {
      ADD_FAILURE() << "the interactive host did not end at /exit:\n" << screen();
      tmux({"kill-session", "-t", "kivo"});
    }
    log_.push_back(fmt::format(
        "interactive session {} ({}) in {:.2f} s", turns_, prompt.substr(0, 60),
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()));
    std::cout << log_.back() << std::endl;
    session.turn.hook_runs = new_lines(root() / "hooks.jsonl", hooks_seen_);
    session.turn.requests = new_lines(root() / "requests.jsonl", requests_seen_);
    return session;
  }

  // The first turn of a session: learns its id, and holds the host to what kivo relies on.
  std::string first_turn() {
    const Turn first = turn("first turn");
    const std::vector<json> stops = first.runs_of("Stop");
    if (!first.result.is_object() || !first.result["session_id"].is_string()) {
      ADD_FAILURE() << "the host's JSON result has no session_id: " << first.run.out;
      return {};
    }
    const std::string session = first.result["session_id"];
    EXPECT_EQ(stops.size(), 1u) << "one stop, one Stop hook run";
    for (const json& stop : stops) {
      const json& payload = stop["payload"];
      EXPECT_EQ(payload.value("session_id", ""), session)
          << "the Stop payload names the session of the JSON result";
      EXPECT_EQ(payload.value("stop_hook_active", true), false);
      EXPECT_EQ(stop["env"].value("ZOR_HOME", ""), zor_home().string())
          << "hooks inherit the host's environment";
    }
    return session;
  }

  // A perch for `session` and a sentinel at `version`.
  void lay_out_perch(const std::string& session, std::string_view version) {
    testsupport::make_perch(zor_home(), kPerchId, session);
    write_text(sentinel(), sentinel_text(version));
  }

  // The release archive that cpack makes from the build in `build_dir`, into `out`.
  static fs::path pack(const fs::path& build_dir, const fs::path& out) {
    const auto packed_by_cpack = clean(fs::path(KIVO_CMAKE).parent_path() / "cpack")
                                     .arg("--config")
                                     .arg((build_dir / "CPackConfig.cmake").string())
                                     .arg("-B")
                                     .arg(out.string())
                                     .env("PATH", "/usr/bin:/bin")
                                     .run();
    EXPECT_TRUE(packed_by_cpack.status.success()) << packed_by_cpack.out << packed_by_cpack.err;
    std::vector<fs::path> archives;
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path().string().ends_with(".tar.gz")) archives.push_back(e.path());
    }
    EXPECT_EQ(archives.size(), 1u) << "cpack makes one archive";
    return archives.empty() ? fs::path() : archives.front();
  }

  // `archive` unpacked into `into`; the marketplace directory it holds, which must be all of it
  // and have the name of the one the host knows.
  fs::path unpack(const fs::path& archive, const fs::path& into) const {
    fs::create_directories(into);
    EXPECT_TRUE(clean(kTar)
                    .arg("-xzf")
                    .arg(archive.string())
                    .arg("-C")
                    .arg(into.string())
                    .run()
                    .status.success());
    std::vector<fs::path> tops;
    for (const auto& e : fs::directory_iterator(into)) tops.push_back(e.path());
    EXPECT_EQ(tops, std::vector<fs::path>{into / marketplace().filename()})
        << "a release archive unpacks into the directory the host knows";
    return into / marketplace().filename();
  }

  // The marketplace directory `stage` packed as a release archive is, into `archive`.
  static void pack_directory(const fs::path& stage, const fs::path& archive) {
    const auto packed = clean(kTar)
                            .arg("-czf")
                            .arg(archive.string())
                            .arg("-C")
                            .arg(stage.parent_path().string())
                            .arg(stage.filename().string())
                            .run();
    EXPECT_TRUE(packed.status.success()) << packed.err;
  }

  // A dated entry for `version` above the newest one in the plugin's CHANGELOG.md.
  static void add_changelog_entry(const fs::path& plugin, const std::string& version,
                                  const std::string& entry) {
    const std::string changelog = read_text(plugin / "CHANGELOG.md");
    const std::size_t first = changelog.find("\n## ");
    write_text(plugin / "CHANGELOG.md", changelog.substr(0, first + 1) + "## [" + version +
                                            "] - 2026-12-21\n\n" + entry + "\n\n" +
                                            changelog.substr(first + 1));
  }

  // The next release, as an archive that unpacks where the installed one is: this build's own
  // release archive (cpack), whose one top directory must be the installed marketplace's name,
  // with `version` in the manifest, a dated changelog entry for it, and a bin/kivo that reports it
  // (ZOR_OVERRIDE_PKG_VERSION before the installed plugin's binary).
  fs::path make_next_release(const std::string& version, const std::string& entry) const {
    const fs::path next = root() / "next";
    const fs::path stage = unpack(pack(KIVO_BUILD_DIR, next / "cpack"), next / "unpacked");
    const fs::path plugin = stage / plugin_.lexically_relative(marketplace());
    const fs::path manifest_path = plugin / ".claude-plugin" / "plugin.json";
    json manifest = json::parse(read_text(manifest_path));
    manifest["version"] = version;
    write_text(manifest_path, manifest.dump(2));
    add_changelog_entry(plugin, version, entry);
    fs::remove(plugin / "bin" / "kivo");
    fs::copy_file(plugin_ / "bin" / "kivo", plugin / "bin" / "kivo.real");  // the kivo under test
    write_text(plugin / "bin" / "kivo", "#!/bin/sh\nZOR_OVERRIDE_PKG_VERSION=" + version +
                                            " exec \"$(dirname \"$0\")/kivo.real\" \"$@\"\n");
    fs::permissions(plugin / "bin" / "kivo", fs::perms::owner_all);
    const fs::path archive = next / "kivo-next-linux.tar.gz";
    pack_directory(stage, archive);
    return archive;
  }

  // The steps of the manual's Upgrade section: unpack over the old release, then the host's own
  // update commands.
  void upgrade_as_the_manual_says(const fs::path& archive) {
    const auto unpacked =
        clean(kTar).arg("-xzf").arg(archive.string()).arg("-C").arg(plugins_dir().string()).run();
    ASSERT_TRUE(unpacked.status.success()) << unpacked.err;
    const auto refreshed = run_host({"plugin", "marketplace", "update", marketplace_name_},
                                    "plugin marketplace update");
    ASSERT_TRUE(refreshed.status.success()) << refreshed.out << refreshed.err;
    const auto updated =
        run_host({"plugin", "update", "kivo@" + marketplace_name_}, "plugin update");
    ASSERT_TRUE(updated.status.success()) << updated.out << updated.err;
    EXPECT_THAT(updated.out, ::testing::Not(::testing::HasSubstr("already at the latest")))
        << updated.out;
  }

  // The version the host has installed, as `plugin list --json` reports it.
  std::string installed_version() {
    const auto listed = run_host({"plugin", "list", "--json"}, "plugin list");
    for (const json& plugin : json::parse(listed.out, nullptr, false)) {
      if (plugin.is_object() && plugin.value("id", "") == "kivo@" + marketplace_name_) {
        return plugin.value("version", "");
      }
    }
    return {};
  }

  SpoolRows rows() const { return version_change_rows(perch() / "spool.db"); }

  void expect_announcement(std::int64_t rows_expected, std::string_view why) {
    const SpoolRows now = rows();
    EXPECT_EQ(now.count, rows_expected) << why;
    EXPECT_THAT(now.latest_body, ::testing::HasSubstr("<zor-version-changelog>"))
        << "the version block is in the body";
    EXPECT_THAT(now.latest_body, ::testing::HasSubstr(fmt::format("<new>{}</new>", own_version())));
    EXPECT_THAT(read_text(sentinel()), ::testing::HasSubstr(fmt::format(R"("{}")", own_version())))
        << "the sentinel moved on to the own version";
  }

  std::optional<std::string> missing_tools() const {
    if (::access(KIVO_E2E_HOST, X_OK) != 0) {
      return fmt::format("the plugin host {} is not installed", KIVO_E2E_HOST);
    }
    if (::access(KIVO_E2E_PYTHON, X_OK) != 0) {
      return fmt::format("python3 ({}) is not installed", KIVO_E2E_PYTHON);
    }
    if (::access(kTmux, X_OK) != 0) return fmt::format("tmux ({}) is not installed", kTmux);
    return std::nullopt;
  }

  static std::optional<fs::path> other_kivo() {
    const char* chosen = std::getenv("VERSION_CHANGELOG_KIVO");
    if (chosen == nullptr || *chosen == '\0') return std::nullopt;
    return testsupport::kivo_under_test();
  }

  void check_host_version() {
    const auto run = run_host({"--version"}, "host --version");
    ASSERT_TRUE(run.status.success()) << run.err;
    ASSERT_EQ(run.out.substr(0, run.out.find(' ')), KIVO_E2E_HOST_VERSION)
        << "the test is pinned to the host version in tests/e2e/host-version: " << run.out;
  }

  void start_mock() {
    const fs::path port_file = root() / "port";
    mock_.emplace(Command(KIVO_E2E_PYTHON)
                      .arg(KIVO_E2E_MOCK)
                      .arg("--port-file")
                      .arg(port_file.string())
                      .arg("--log")
                      .arg((root() / "requests.jsonl").string())
                      .arg("--lifetime")
                      .arg(std::to_string(mock_lifetime_seconds_))
                      .arg("--rearm-marker")
                      .arg(std::string(kRearmMarker))
                      .arg("--rearm-file")
                      .arg(sentinel().string())
                      .arg("--rearm-content")
                      .arg(sentinel_text(kOlderVersion))
                      .start());
    const auto port = port_in(port_file);
    ASSERT_TRUE(port) << "the model API mock did not start within 10 s";
    port_ = *port;
  }

  // The port a server of the test's writes to `port_file` once it listens; none after 10 s.
  static std::optional<int> port_in(const fs::path& port_file) {
    for (int i = 0; i < 500 && !fs::exists(port_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!fs::exists(port_file)) return std::nullopt;
    return std::stoi(read_text(port_file));
  }

  // The marketplace that `cmake --install` lays out from this build, as a user unpacks it.
  void lay_out_marketplace() {
    const auto install = Command(KIVO_CMAKE)
                             .arg("--install")
                             .arg(KIVO_BUILD_DIR)
                             .arg("--prefix")
                             .arg(marketplace().string())
                             .run();
    ASSERT_TRUE(install.status.success()) << "cmake --install: " << install.err;
    const json manifest = json::parse(
        read_text(marketplace() / ".claude-plugin" / "marketplace.json"), nullptr, false);
    ASSERT_TRUE(manifest.is_object()) << "the install lays out .claude-plugin/marketplace.json";
    marketplace_name_ = manifest.value("name", "");
    for (const json& plugin : manifest.value("plugins", json::array())) {
      if (plugin.value("name", "") == "kivo") plugin_ = marketplace() / plugin.value("source", "");
    }
    ASSERT_FALSE(plugin_.empty()) << "the marketplace lists kivo: " << manifest.dump();
    if (const auto other = other_kivo()) {
      fs::copy_file(*other, plugin_ / "bin" / "kivo", fs::copy_options::overwrite_existing);
    }
  }

  // Both manifests validated strictly (a warning fails too), then the marketplace added and the
  // plugin installed with the host's own commands, as a user does.
  void install_plugin() {
    for (const fs::path& target : {marketplace(), plugin_}) {
      const auto run =
          run_host({"plugin", "validate", "--strict", target.string()}, "plugin validate --strict");
      ASSERT_TRUE(run.status.success()) << "plugin validate " << target << ":\n"
                                        << run.out << run.err;
    }
    const auto add = run_host({"plugin", "marketplace", "add", "--json", marketplace().string()},
                              "plugin marketplace add");
    ASSERT_TRUE(add.status.success()) << add.out << add.err;
    const auto installed =
        run_host({"plugin", "install", "--json", "kivo@" + marketplace_name_}, "plugin install");
    ASSERT_TRUE(installed.status.success()) << installed.out << installed.err;
    EXPECT_THAT(installed.out, ::testing::HasSubstr(R"("outcome":"ok")"));
  }

  // The probe beside kivo's own hooks, in the test's settings (the user's settings stay the
  // host's): it records each Stop and SessionStart, and blocks one stop while block_flag() exists.
  // It is registered in exec form, as kivo's hooks are, so that it sees what starts them.
  void write_settings() const {
    const json args = {KIVO_E2E_PROBE, (root() / "hooks.jsonl").string(), "--block-once",
                       block_flag().string()};
    json hooks = json::object();
    for (const char* event : {"Stop", "SessionStart"}) {
      hooks[event] = {{{"hooks",
                        {{{"type", "command"},
                          {"command", KIVO_E2E_PYTHON},
                          {"args", args},
                          {"timeout", 60}}}}}};
    }
    write_text(root() / "settings.json", json{{"hooks", hooks}}.dump(2));
  }

  // A tmux of the test's own, on a socket in the tree, with no configuration of the user's.
  testsupport::RunResult tmux(std::vector<std::string> args) {
    Command command = clean(kTmux);
    command.arg("-S").arg(tmux_socket().string()).arg("-f").arg("/dev/null");
    for (auto& a : args) command.arg(std::move(a));
    command.env("PATH", "/usr/bin:/bin").env("TMPDIR", tmp().string());
    tmux_used_ = true;
    return command.run();
  }

  std::string screen() { return tmux({"capture-pane", "-p", "-t", "kivo", "-S", "-200"}).out; }

  // Hook records of `event` so far, this turn's included.
  std::size_t hook_lines(std::string_view event) const {
    std::size_t count = 0;
    for (const json& run : json_lines(root() / "hooks.jsonl")) {
      if (run.is_object() && run["payload"].is_object() &&
          run["payload"].value("hook_event_name", "") == event) {
        ++count;
      }
    }
    return count;
  }

  template <class Condition>
  static bool wait_for(Condition condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // The host's own record of the user (CLAUDE_CONFIG_DIR/.claude.json), with what an interactive
  // start asks about answered: onboarding done, the fake key approved, the project trusted.
  void seed_interactive_config() const {
    const fs::path path = home() / ".claude" / ".claude.json";
    json config = json::parse(read_text(path), nullptr, false);
    if (!config.is_object()) config = json::object();
    config["hasCompletedOnboarding"] = true;
    config["customApiKeyResponses"] = {
        {"approved", {std::string(kFakeApiKey.substr(kFakeApiKey.size() - 20))}},
        {"rejected", json::array()}};
    config["projects"][project().string()]["hasTrustDialogAccepted"] = true;
    write_text(path, config.dump(2));
  }

  static std::vector<json> new_lines(const fs::path& path, std::size_t& seen) {
    std::vector<json> lines = json_lines(path);
    const std::size_t from = std::min(seen, lines.size());
    seen = lines.size();
    return {std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(from)),
            std::make_move_iterator(lines.end())};
  }

  // What the host really passed, once, so that a change in the host reads as one.
  void print_host_record() const {
    std::cout << "---- e2e record (host " << KIVO_E2E_HOST_VERSION << ")\n";
    for (const auto& line : log_) std::cout << line << "\n";
    const auto probes = json_lines(root() / "hooks.jsonl");
    if (!probes.empty()) {
      std::cout << "first hook run (payload, stdin kind, cwd, environment):\n"
                << abridged(probes.front()).dump(2) << "\n";
    }
    std::cout << "hook runs: " << probes.size() << "\n";
    for (const auto& probe : probes) {
      std::cout << "  " << abridged(probe.value("payload", json())).dump() << " stdin "
                << probe.value("stdin_kind", "") << " " << probe.value("stdin_bytes", 0)
                << " bytes, blocked " << probe.value("blocked", false) << "\n";
    }
    std::cout << "requests to the mock:\n";
    for (const auto& request : json_lines(root() / "requests.jsonl")) {
      std::cout << "  " << request.value("method", "") << " " << request.value("path", "") << "\n";
    }
    for (int i = 1; i <= turns_; ++i) {
      std::istringstream debug(read_text(root() / fmt::format("debug-{}.log", i)));
      std::cout << "hooks in the host's debug log of turn " << i << ":\n";
      for (std::string line; std::getline(debug, line);) {
        if (line.find("Hooks: Stop") != std::string::npos ||
            line.find("Hooks: SessionStart") != std::string::npos ||
            line.find("stderr:") != std::string::npos) {
          std::cout << "  " << line.substr(0, 400) << "\n";
        }
      }
    }
    std::cout << "sentinel: " << read_text(sentinel()) << "\n---- end of e2e record" << std::endl;
  }

  testsupport::TempDir dir_{"kivo-e2e"};
  std::optional<testsupport::Child> mock_;
  int port_ = 0;
  std::string marketplace_name_;
  fs::path plugin_;  // the plugin's directory in the marketplace
  int turns_ = 0;
  std::size_t hooks_seen_ = 0;
  std::size_t requests_seen_ = 0;
  std::vector<std::string> log_;
  std::vector<std::pair<std::string, std::string>> extra_env_;
  bool tmux_used_ = false;
  int mock_lifetime_seconds_ = 590;  // how long the model API mock serves before it ends
};

TEST_F(host_e2e, resumed_turn_announces_once_and_a_later_turn_adds_nothing) {
  const std::string session = first_turn();
  ASSERT_FALSE(HasFailure());
  lay_out_perch(session, kOlderVersion);

  turn("second turn", session);
  expect_announcement(1, "the resumed turn announces the upgrade once");

  const std::string after = read_text(sentinel());
  turn("third turn", session);
  EXPECT_EQ(rows().count, 1) << "a later turn adds nothing";
  EXPECT_EQ(read_text(sentinel()), after) << "a later turn leaves the sentinel as it was";
}

TEST_F(host_e2e, a_reply_of_several_mib_does_not_delay_the_announcement) {
  const std::string session = first_turn();
  ASSERT_FALSE(HasFailure());
  lay_out_perch(session, kOlderVersion);

  const Turn large =
      turn(fmt::format("a long answer, please: reply-bytes={}", kLargeReplyBytes), session);
  const std::vector<json> stops = large.runs_of("Stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_GE(stops.front().value("stdin_bytes", 0u), kLargeReplyBytes)
      << "the host passes the reply in the Stop payload, so the payload is large";
  expect_announcement(1, "the stop after a reply of several MiB announces the upgrade");
}

TEST_F(host_e2e, a_blocked_stops_second_run_with_stop_hook_active_stays_silent) {
  const std::string session = first_turn();
  ASSERT_FALSE(HasFailure());
  // Current at the first stop; the mock rewinds it while the host continues after the block, so
  // only the stop with stop_hook_active true finds an upgrade to announce.
  lay_out_perch(session, own_version());
  write_text(block_flag(), "");

  const Turn blocked = turn("a turn whose stop is blocked once", session);
  const std::vector<json> stops = blocked.runs_of("Stop");
  ASSERT_EQ(stops.size(), 2u) << "the blocked stop and the one after it";
  EXPECT_TRUE(stops[0].value("blocked", false));
  EXPECT_EQ(stops[1]["payload"].value("stop_hook_active", false), true)
      << "the host marks the stop that follows a block";
  EXPECT_EQ(read_text(sentinel()), sentinel_text(kOlderVersion))
      << "the mock rewound the sentinel, and the active stop left it alone";
  EXPECT_EQ(rows().count, 0) << "a stop with stop_hook_active true announces nothing";

  turn("the next turn", session);
  expect_announcement(1, "the next plain stop announces what the active one held back");
}

// With just the plugin (no kivohold: no perch system), the SessionStart hook carries the
// announcement, to the first session a person attends. Print mode is nobody's: the host says so
// (CLAUDE_CODE_SESSION_ATTENDED 0, CLAUDE_CODE_ENTRYPOINT sdk-cli) and the news waits; the
// interactive session (1, cli) shows the notice, and the model gets the block, the changelog's
// absolute path and the entry's text; after it, even a session that would announce unattended
// finds nothing left to tell.
TEST_F(host_e2e,
       without_perches_print_mode_leaves_the_news_and_the_first_attended_session_gets_it_once) {
  write_text(sentinel(), sentinel_text(kOlderVersion));
  const std::string notice =
      fmt::format("kivo was updated from {} to {}", kOlderVersion, own_version());

  const Turn print = turn("a print-mode session after the upgrade");
  const std::vector<json> print_starts = print.runs_of("SessionStart");
  ASSERT_EQ(print_starts.size(), 1u);
  EXPECT_EQ(print_starts.front()["env"].value("CLAUDE_CODE_SESSION_ATTENDED", "<unset>"), "0");
  EXPECT_EQ(print_starts.front()["env"].value("CLAUDE_CODE_ENTRYPOINT", "<unset>"), "sdk-cli");
  EXPECT_FALSE(print.requests.empty());
  EXPECT_EQ(print.requests_holding("<zor-version-changelog>"), 0u) << "nobody to tell";
  EXPECT_EQ(read_text(sentinel()), sentinel_text(kOlderVersion)) << "the news is left for later";

  const Session attended = interactive_session("hello from a person");
  const std::vector<json> starts = attended.turn.runs_of("SessionStart");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts.front()["env"].value("CLAUDE_CODE_SESSION_ATTENDED", "<unset>"), "1");
  EXPECT_EQ(starts.front()["env"].value("CLAUDE_CODE_ENTRYPOINT", "<unset>"), "cli");
  EXPECT_EQ(starts.front()["payload"].value("source", ""), "startup");
  EXPECT_THAT(attended.screen, ::testing::HasSubstr("SessionStart:startup says: " + notice + ":"))
      << "the user sees the notice";
  EXPECT_THAT(attended.screen, ::testing::HasSubstr("- First release: `kivo hook-idle` announces"))
      << "with the new entry's lines";
  EXPECT_THAT(attended.screen,
              ::testing::HasSubstr(fmt::format("Read it all with /kivo:changelog, or at a terminal "
                                               "with `kivo changelog --since {}`.",
                                               kOlderVersion)));
  const std::string request = attended.turn.request_holding("<zor-version-changelog>");
  EXPECT_THAT(request, ::testing::Not(::testing::HasSubstr("Before you go on")))
      << "the model is told the facts, not to interrupt the user's task";
  EXPECT_THAT(request, ::testing::HasSubstr(fmt::format("<old>{}</old>", kOlderVersion)));
  EXPECT_THAT(request, ::testing::HasSubstr(fmt::format("<new>{}</new>", own_version())));
  const std::string changelog = (plugin() / "CHANGELOG.md").lexically_normal().string();
  EXPECT_THAT(request, ::testing::HasSubstr("<changelog_file>" + changelog + "</changelog_file>"))
      << "an absolute path the model's tools can open";
  EXPECT_THAT(request, ::testing::HasSubstr(fmt::format("## [{}]", own_version())))
      << "the text of the entry announced";
  EXPECT_EQ(testsupport::written_sentinel(sentinel()), own_version()) << "the sentinel moved on";
  EXPECT_FALSE(fs::exists(zor_home() / "kivohold")) << "nothing made a perch system appear";

  set_host_env("KIVO_ANNOUNCE_UNATTENDED", "1");
  const Turn next = turn("the next session, one that would announce unattended");
  EXPECT_FALSE(next.requests.empty()) << "the next session reached the model too";
  EXPECT_EQ(next.requests_holding("<zor-version-changelog>"), 0u) << "told once, not again";
  EXPECT_EQ(testsupport::written_sentinel(sentinel()), own_version());
}

// The unattended setting announces in print mode too; and a changelog far longer than the host
// shows inline still reaches the model whole where it matters: the block, the newest entries and
// the line for the rest, not a preview of a saved file.
TEST_F(host_e2e, the_unattended_setting_announces_in_print_mode_within_the_hosts_inline_limit) {
  std::string entries;
  for (int patch = 300; patch >= 1; --patch) {
    entries += fmt::format("## [0.0.{}] - 2026-01-01\n\n- Change number {} {}\n\n", patch, patch,
                           std::string(100, 'n'));
  }
  const fs::path changelog = plugin() / "CHANGELOG.md";
  const std::string shipped = read_text(changelog);
  write_text(changelog, shipped + "\n" + entries);  // the older releases below the shipped one
  write_text(sentinel(), sentinel_text("0.0.0"));
  set_host_env("KIVO_ANNOUNCE_UNATTENDED", "1");

  const Turn first = turn("a print-mode session that announces");
  const std::string request = first.request_holding("<zor-version-changelog>");
  EXPECT_THAT(request, ::testing::HasSubstr(fmt::format("<new>{}</new>", own_version())));
  EXPECT_THAT(request, ::testing::HasSubstr(fmt::format("## [{}]", own_version())));
  EXPECT_THAT(request, ::testing::HasSubstr("## [0.0.300] - 2026-01-01"));
  EXPECT_THAT(request, ::testing::HasSubstr("run `kivo changelog --since 0.0.0` for all of them"));
  EXPECT_THAT(request, ::testing::HasSubstr("</zor-version-changelog-entries>"));
  EXPECT_THAT(request, ::testing::Not(::testing::HasSubstr("persisted-output")))
      << "the host saved the context to a file instead of showing it";
  EXPECT_EQ(testsupport::written_sentinel(sentinel()), own_version());
}

// An upgrade made as the manual says: the next release unpacked over the installed one, the
// marketplace and the plugin updated with the host's commands; the next print-mode session leaves
// the news, the next attended one tells it once, with the new entry's text.
TEST_F(host_e2e, an_upgrade_as_the_manual_says_is_told_to_the_next_attended_session_once) {
  turn("a session of the installed release");  // records the first install
  EXPECT_EQ(testsupport::written_sentinel(sentinel()), own_version());

  const std::string next = std::to_string(std::stoi(own_version()) + 1) + ".0.0";
  const std::string entry = "- The next release, for the upgrade test.";
  ASSERT_NO_FATAL_FAILURE(upgrade_as_the_manual_says(make_next_release(next, entry)));
  EXPECT_EQ(installed_version(), next) << "the host installed the next release";

  const Turn print = turn("a print-mode session after the upgrade");
  EXPECT_EQ(print.requests_holding("<zor-version-changelog>"), 0u);
  EXPECT_EQ(testsupport::written_sentinel(sentinel()), own_version()) << "left for a person";

  const Session attended = interactive_session("hello after the upgrade");
  EXPECT_THAT(attended.screen, ::testing::HasSubstr(fmt::format("kivo was updated from {} to {}",
                                                                own_version(), next)));
  const std::string request = attended.turn.request_holding("<zor-version-changelog>");
  EXPECT_THAT(request, ::testing::HasSubstr(fmt::format("<new>{}</new>", next)));
  EXPECT_THAT(request, ::testing::HasSubstr(entry));
  EXPECT_THAT(request,
              ::testing::HasSubstr("<changelog_file>" +
                                   (plugin() / "CHANGELOG.md").lexically_normal().string()));
  EXPECT_EQ(testsupport::written_sentinel(sentinel()), next);

  set_host_env("KIVO_ANNOUNCE_UNATTENDED", "1");
  const Turn later = turn("a later session that would announce unattended");
  EXPECT_EQ(later.requests_holding("<zor-version-changelog>"), 0u) << "told once";
}

// Uninstalling as the manual says leaves nothing of kivo's: after a session has made kivo's files
// (an announcement told, a setting recorded, a line in the log), with a killed write's temporary
// beside them, the manual's Uninstall shell block, run word for word with sh, removes the plugin
// and the marketplace from the host, every copy in the host's plugin cache, the unpacked release,
// and ZOR_HOME with everything in it.
TEST_F(host_e2e, uninstalling_as_the_manual_says_leaves_no_file_of_kivos) {
  write_text(sentinel(), sentinel_text(kOlderVersion));
  // A value that means nothing, so that kivo writes a line to its log.
  set_host_env("KIVO_VERSION_CHANGELOG_LEVEL", "huge");
  const auto level = clean(plugin() / "bin" / "kivo")
                         .arg("announce")
                         .arg("level")
                         .arg("minor")
                         .env("ZOR_HOME", zor_home().string())
                         .env("HOME", home().string())
                         .run();
  ASSERT_TRUE(level.status.success()) << level.out << level.err;
  const Session attended = interactive_session("hello before the uninstall");
  EXPECT_THAT(attended.screen, ::testing::HasSubstr(fmt::format("kivo was updated from {} to {}",
                                                                kOlderVersion, own_version())));
  const fs::path cache = home() / ".claude" / "plugins" / "cache";
  const std::vector<std::string> made = entries_under(zor_home());
  for (const char* file :
       {"last-seen-version.json", "last-announcement.json", "kivo-settings.json", "kivo.log"}) {
    EXPECT_THAT(made, ::testing::Contains(file)) << "the session made kivo's files";
  }
  // What a hook killed in the middle of a write leaves beside the file.
  write_text(zor_home() / ".tmp-last-seen-version.json-12345", sentinel_text(own_version()));
  ASSERT_TRUE(fs::exists(cache / "kivo" / "kivo" / own_version() / "bin" / "kivo"))
      << "the host installed its copy into its plugin cache";
  ASSERT_EQ(installed_version(), own_version());

  const std::string uninstall = shell_blocks("docs/manual.md", "Uninstall");
  ASSERT_THAT(uninstall, ::testing::HasSubstr("claude plugin uninstall kivo@kivo"));
  const auto ran = run_as_a_user(uninstall, "the manual's Uninstall");
  EXPECT_TRUE(ran.status.success()) << uninstall << ran.out << ran.err;

  EXPECT_THAT(entries_under(zor_home()), ::testing::IsEmpty()) << "ZOR_HOME keeps files";
  EXPECT_FALSE(fs::exists(zor_home())) << "the manual removes ZOR_HOME itself";
  std::vector<std::string> cached;
  for (const std::string& entry : entries_under(cache)) {
    if (entry.find("kivo") != std::string::npos) cached.push_back(entry);
  }
  EXPECT_THAT(cached, ::testing::IsEmpty()) << "the host's plugin cache keeps kivo";
  EXPECT_FALSE(fs::exists(marketplace())) << "the unpacked release is gone";
  const auto plugins = run_host({"plugin", "list", "--json"}, "plugin list");
  ASSERT_TRUE(plugins.status.success()) << plugins.err;
  EXPECT_THAT(plugins.out, ::testing::Not(::testing::HasSubstr("kivo"))) << plugins.out;
  const auto marketplaces =
      run_host({"plugin", "marketplace", "list", "--json"}, "plugin marketplace list");
  ASSERT_TRUE(marketplaces.status.success()) << marketplaces.err;
  EXPECT_THAT(marketplaces.out, ::testing::Not(::testing::HasSubstr("kivo"))) << marketplaces.out;
}

// Auto-update as a user gets it: the releases published with scripts/publish into a release
// repository that a git server of the test's serves on 127.0.0.1, the marketplace added by URL at
// the platform's branch and auto-update turned on by the README's Quick start itself (its shell
// blocks, run with sh, with only the maintainer's RELEASE_REPO line pointing at the test's server
// instead), and no update command typed.
// Release B is a second build of kivo from these sources with its version set at configure time
// (CMAKE_PROJECT_kivo_INCLUDE sets PROJECT_VERSION after project()), so that its binary, its
// manifest and its archive's name all say B, as a real release's do; only its changelog entry is
// added to the archive. The host fetches and installs B by itself, minutes into a session that
// keeps A; the next attended session runs B and tells it once.
constexpr int kAutoUpdateWaitSeconds = 15 * 60;
constexpr int kAutoUpdatePollSeconds = 10;
// Long enough for the builds, the sessions and the whole wait.
constexpr int kAutoUpdateServeSeconds = kAutoUpdateWaitSeconds + 600;

class host_e2e_autoupdate : public host_e2e {
 protected:
  host_e2e_autoupdate() { mock_lifetime_seconds_ = kAutoUpdateServeSeconds; }

  void SetUp() override {
    prepare_host();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start_git_server());
    marketplace_name_ = "kivo";  // what the release repository's marketplace.json names
    write_settings();
  }

  // The host's plugin auto-update also refreshes the host's own plugin directory, at
  // api.anthropic.com, whichever marketplaces have auto-update on; the mock refuses the tunnel
  // (403) and the host goes on ("Anthropic Directory is unavailable" in its debug log). That one
  // tunnel is expected here; any other attempt still fails the case.
  bool expected_outside_attempt(const json& request) const override {
    return request.value("method", "") == "CONNECT" &&
           request.value("path", "") == "api.anthropic.com:443";
  }

  fs::path served() const { return root() / "served"; }
  fs::path release_repo() const { return served() / "releases.git"; }
  fs::path cache() const { return home() / ".claude" / "plugins" / "cache" / "kivo" / "kivo"; }
  std::string release_url() const {
    return fmt::format("http://127.0.0.1:{}/releases.git", git_port_);
  }

  void start_git_server() {
    fs::create_directories(served());
    const fs::path port_file = root() / "git-port";
    git_server_.emplace(Command(KIVO_E2E_PYTHON)
                            .arg(KIVO_E2E_GIT_SERVER)
                            .arg("--root")
                            .arg(served().string())
                            .arg("--port-file")
                            .arg(port_file.string())
                            .arg("--log")
                            .arg((root() / "git-requests.jsonl").string())
                            .arg("--lifetime")
                            .arg(std::to_string(kAutoUpdateServeSeconds))
                            .start());
    const auto port = port_in(port_file);
    ASSERT_TRUE(port) << "the git server did not start within 10 s";
    git_port_ = *port;
  }

  // The plugin's directory in an unpacked marketplace, as its manifest names it.
  static fs::path plugin_in(const fs::path& stage) {
    const json manifest =
        json::parse(read_text(stage / ".claude-plugin" / "marketplace.json"), nullptr, false);
    for (const json& plugin : manifest.value("plugins", json::array())) {
      if (plugin.value("name", "") == "kivo") return stage / plugin.value("source", "");
    }
    ADD_FAILURE() << "the marketplace lists no kivo: " << manifest.dump();
    return stage;
  }

  // Release B: kivo built again from these sources at `version`, packed by cpack, with a
  // changelog entry for it.
  fs::path build_release(const std::string& version, const std::string& entry) {
    const fs::path build = root() / "build-b";
    const fs::path include = root() / "version-b.cmake";
    write_text(include, "set(PROJECT_VERSION " + version + ")\n");
    const auto start = std::chrono::steady_clock::now();
    const auto configured = clean(KIVO_CMAKE)
                                .arg("-S")
                                .arg(KIVO_SOURCE_DIR)
                                .arg("-B")
                                .arg(build.string())
                                .arg("-G")
                                .arg(KIVO_CMAKE_GENERATOR)
                                .arg("-DCMAKE_MAKE_PROGRAM=" KIVO_MAKE_PROGRAM)
                                .arg("-DCMAKE_BUILD_TYPE=Release")
                                .arg("-DCMAKE_C_COMPILER=" KIVO_C_COMPILER)
                                .arg("-DCMAKE_CXX_COMPILER=" KIVO_CXX_COMPILER)
                                .arg("-DKIVO_TESTS=OFF")
                                .arg("-DCMAKE_PROJECT_kivo_INCLUDE=" + include.string())
                                .env("PATH", "/usr/bin:/bin")
                                .run();
    EXPECT_TRUE(configured.status.success()) << configured.out << configured.err;
    const auto built = clean(KIVO_CMAKE)
                           .arg("--build")
                           .arg(build.string())
                           .arg("-j")
                           .arg("4")
                           .env("PATH", "/usr/bin:/bin")
                           .run();
    EXPECT_TRUE(built.status.success()) << built.out.substr(0, 4000) << built.err;
    const fs::path packed = pack(build, root() / "cpack-b");
    const fs::path stage = unpack(packed, root() / "unpacked-b");
    add_changelog_entry(plugin_in(stage), version, entry);
    const fs::path archive = root() / "release-b" / packed.filename();
    fs::create_directories(archive.parent_path());
    pack_directory(stage, archive);
    log_.push_back(fmt::format(
        "release {} built and packed in {:.1f} s", version,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()));
    std::cout << log_.back() << std::endl;
    return archive;
  }

  // `archive` checked as scripts/package checks what it publishes (the host's strict validator
  // on the marketplace and the plugin; the binary reports `version`), then recorded as checked in
  // a dist directory of its own with its SHA-256, and published with scripts/publish.
  void publish(const fs::path& archive, const std::string& version) {
    const fs::path dist = root() / ("dist-" + version);
    const fs::path stage = unpack(archive, root() / ("checked-" + version));
    const fs::path plugin = plugin_in(stage);
    for (const fs::path& target : {stage, plugin}) {
      const auto run =
          run_host({"plugin", "validate", "--strict", target.string()}, "plugin validate --strict");
      ASSERT_TRUE(run.status.success()) << "plugin validate " << target << ":\n"
                                        << run.out << run.err;
    }
    const auto reported = clean(plugin / "bin" / "kivo").arg("--version").run();
    ASSERT_EQ(reported.out, "kivo " + version + "\n") << "the release's own binary reports it";

    fs::create_directories(dist);
    fs::copy_file(archive, dist / archive.filename());
    const auto sum = clean("/usr/bin/sha256sum").arg(archive.filename().string()).cwd(dist).run();
    ASSERT_TRUE(sum.status.success()) << sum.err;
    write_text(dist / ("kivo-" + version + "-checked.sha256"), sum.out);

    std::string platform = archive.filename().string();
    platform = platform.substr(("kivo-" + version + "-").size());
    platform = platform.substr(0, platform.size() - std::string_view(".tar.gz").size());
    branch_ = platform;
    const auto published = clean(KIVO_PUBLISH)
                               .arg("--dist")
                               .arg(dist.string())
                               .arg("--platform")
                               .arg(platform)
                               .arg(release_repo().string())
                               .env("PATH", "/usr/bin:/bin")
                               .env("TMPDIR", tmp().string())
                               .run();
    ASSERT_TRUE(published.status.success()) << published.out << published.err;
    log_.push_back("scripts/publish: " + published.out);
    std::cout << log_.back() << std::flush;
  }

  // Polls `plugin list --json` until the host reports `version` installed, for at most the wait;
  // the seconds it took, or nothing.
  std::optional<double> wait_for_installed(const std::string& version) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(kAutoUpdateWaitSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (installed_version() == version) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
      std::this_thread::sleep_for(std::chrono::seconds(kAutoUpdatePollSeconds));
    }
    return std::nullopt;
  }

  // kivo's own command line, the copy the host installed for `version`, with the hooks' ZOR_HOME.
  testsupport::RunResult installed_kivo(const std::string& version,
                                        std::vector<std::string> args) const {
    Command command = clean(cache() / version / "bin" / "kivo");
    for (auto& a : args) command.arg(std::move(a));
    return command.env("ZOR_HOME", zor_home().string()).env("HOME", home().string()).run();
  }

  // The lines of the host's debug log of session `session` about its plugin auto-update.
  std::string autoupdate_lines(int session) const {
    std::istringstream debug(read_text(root() / fmt::format("debug-{}.log", session)));
    std::string lines;
    for (std::string line; std::getline(debug, line);) {
      if (line.find("utoupdate") != std::string::npos) lines += "  " + line.substr(0, 300) + "\n";
    }
    return lines;
  }

  std::optional<testsupport::Child> git_server_;
  int git_port_ = 0;
  std::string branch_;
};

TEST_F(host_e2e_autoupdate,
       a_release_arrives_by_itself_mid_session_and_the_next_session_tells_it_once) {
  const auto started = std::chrono::steady_clock::now();
  const std::string a = own_version();
  const std::string b =
      fmt::format("{}.{}.0", std::stoi(a), std::stoi(a.substr(a.find('.') + 1)) + 1);
  const std::string entry = "- The release that arrived by itself, for the auto-update test.";

  // (1) A published; the README's Quick start, word for word but for the repository it names:
  // the marketplace added at the branch that uname gives, kivo installed, auto-update on.
  ASSERT_NO_FATAL_FAILURE(publish(pack(KIVO_BUILD_DIR, root() / "cpack-a"), a));
  const std::string quick_start = shell_blocks("README.md", "Quick start");
  std::string script;
  int maintainer_lines = 0;
  std::istringstream lines(quick_start);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("RELEASE_REPO=")) {
      line = "RELEASE_REPO=" + release_url();
      ++maintainer_lines;
    }
    script += line + "\n";
  }
  ASSERT_EQ(maintainer_lines, 1) << "the Quick start sets RELEASE_REPO once:\n" << quick_start;
  const auto ran = run_as_a_user(script, "the README's Quick start");
  ASSERT_TRUE(ran.status.success()) << script << ran.out << ran.err;
  ASSERT_EQ(installed_version(), a) << ran.out << ran.err;
  ASSERT_TRUE(fs::exists(cache() / a / "bin" / "kivo")) << "the host's cache holds A";
  const auto listed = run_host({"plugin", "marketplace", "list", "--json"}, "marketplace list");
  const json sources = json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(sources.is_array()) << listed.out << listed.err;
  json added;
  for (const json& source : sources) {
    if (source.is_object() && source.value("name", "") == "kivo") added = source;
  }
  EXPECT_EQ(added.value("url", ""), release_url()) << listed.out;
  EXPECT_EQ(added.value("ref", ""), branch_)
      << "the marketplace is added at the branch uname names, the one published: " << listed.out;
  const json settings = json::parse(read_text(home() / ".claude" / "settings.json"));
  ASSERT_EQ(settings["extraKnownMarketplaces"]["kivo"].value("autoUpdate", false), true)
      << settings.dump(2);
  // The host's own updater stays off here (offline), which holds plugins back unless this is set.
  set_host_env("FORCE_AUTOUPDATE_PLUGINS", "1");
  // A setting made under A, with A's own command line.
  ASSERT_TRUE(installed_kivo(a, {"announce", "level", "minor"}).status.success());

  const Session first = interactive_session("hello from the first session");
  EXPECT_THAT(first.screen, ::testing::Not(::testing::HasSubstr("kivo was updated")))
      << "a first install announces nothing";
  EXPECT_EQ(first.turn.requests_holding("<zor-version-changelog>"), 0u);
  EXPECT_EQ(testsupport::written_sentinel(sentinel()), a) << "the first install is recorded";

  // (2) B published on the same branch.
  ASSERT_NO_FATAL_FAILURE(publish(build_release(b, entry), b));

  // (3) A session as a user has one: a prompt, then the session stays open, and nobody types an
  // update command; the host installs B by itself, minutes in.
  const std::size_t fetches_before = json_lines(root() / "git-requests.jsonl").size();
  std::optional<double> waited;
  const Session open = interactive_session(
      "a prompt, then the session stays open",
      [&] {
        waited = wait_for_installed(b);
        log_.push_back(waited ? fmt::format("B installed {:.0f} s after the turn", *waited)
                              : fmt::format("B not installed within {} s", kAutoUpdateWaitSeconds));
        std::cout << log_.back() << "\n" << autoupdate_lines(turns_) << std::flush;
      },
      kAutoUpdateWaitSeconds + kTurnSeconds);
  ASSERT_TRUE(waited) << "the host did not install " << b << " by itself within "
                      << kAutoUpdateWaitSeconds << " s:\n"
                      << autoupdate_lines(turns_);
  EXPECT_GT(json_lines(root() / "git-requests.jsonl").size(), fetches_before)
      << "the host fetched the release repository by itself";
  EXPECT_TRUE(fs::exists(cache() / b / "bin" / "kivo")) << "the host's cache holds B";
  EXPECT_THAT(open.screen, ::testing::Not(::testing::HasSubstr("kivo was updated")));
  EXPECT_EQ(testsupport::written_sentinel(sentinel()), a) << "the running session kept A";
  std::cout << "versions in the host's cache after the update:";
  for (const auto& e : fs::directory_iterator(cache())) std::cout << " " << e.path().filename();
  std::cout << std::endl;

  // (4) The next attended session runs B and tells it once; the setting made under A holds.
  const auto reported = installed_kivo(b, {"--version"});
  EXPECT_EQ(reported.out, "kivo " + b + "\n") << "the installed binary is B's own";
  const auto level = installed_kivo(b, {"announce"});
  EXPECT_THAT(level.out, ::testing::ContainsRegex("level +minor +\\(settings file"))
      << "the setting made under A holds under B:\n"
      << level.out << level.err;

  const Session next = interactive_session("hello from the next session");
  EXPECT_THAT(next.screen,
              ::testing::HasSubstr(fmt::format("kivo was updated from {} to {}", a, b)));
  const std::string request = next.turn.request_holding("<zor-version-changelog>");
  EXPECT_THAT(request, ::testing::HasSubstr(fmt::format("<old>{}</old>", a)));
  EXPECT_THAT(request, ::testing::HasSubstr(fmt::format("<new>{}</new>", b)));
  EXPECT_THAT(request, ::testing::HasSubstr(entry));
  EXPECT_THAT(request, ::testing::HasSubstr("<changelog_file>" + (cache() / b).string()))
      << "the changelog of the copy the host runs";
  EXPECT_EQ(testsupport::written_sentinel(sentinel()), b);

  const Session later = interactive_session("hello from a later session");
  EXPECT_THAT(later.screen, ::testing::Not(::testing::HasSubstr("kivo was updated")));
  EXPECT_EQ(later.turn.requests_holding("<zor-version-changelog>"), 0u) << "told once";
  EXPECT_EQ(testsupport::written_sentinel(sentinel()), b);

  log_.push_back(fmt::format(
      "the whole case in {:.0f} s",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
  std::cout << log_.back() << std::endl;
}

// The plugin's /kivo:changelog, as a person types it: the host validates and installs it with
// the plugin, runs `kivo changelog` from the plugin's bin/ without asking for permission, and
// hands its output to the model with the word to show it as it is. Without a version it shows
// what the last announcement covered; with one, the entries after it, in the terminal too.
TEST_F(host_e2e, the_changelog_command_shows_the_entries_inside_the_host) {
  write_text(sentinel(), sentinel_text(own_version()));
  write_text(zor_home() / "last-announcement.json",
             fmt::format(R"({{"from":"{}","to":"{}"}})", kOlderVersion, own_version()));
  const std::string entry_heading = fmt::format("## [{}]", own_version());
  const std::string instruction = "Show the user the output above as it is, in full";

  const Turn told = turn("/kivo:changelog");
  EXPECT_THAT(told.result.value("permission_denials", json::array()), ::testing::IsEmpty());
  const std::string request = told.request_holding("<command-name>/kivo:changelog</command-name>");
  EXPECT_THAT(request,
              ::testing::HasSubstr("as `kivo changelog ` prints it:\\n\\n" + entry_heading))
      << "the entries the last announcement covered, as kivo printed them";
  EXPECT_THAT(request, ::testing::HasSubstr(instruction));

  const Session typed = interactive_session("/kivo:changelog v" + std::string(kOlderVersion));
  const std::string asked = typed.turn.request_holding("<command-name>/kivo:changelog");
  EXPECT_THAT(asked, ::testing::HasSubstr(fmt::format("as `kivo changelog v{}` prints it:\\n\\n{}",
                                                      kOlderVersion, entry_heading)));
  EXPECT_THAT(typed.screen, ::testing::HasSubstr("/kivo:changelog v" + std::string(kOlderVersion)));

  // Past every entry: the command says so rather than showing nothing.
  const Turn past = turn("/kivo:changelog 99.0.0");
  EXPECT_THAT(past.request_holding("<command-name>/kivo:changelog"),
              ::testing::HasSubstr(fmt::format(
                  "kivo: nothing is newer than 99.0.0: this is kivo {}", own_version())));
  EXPECT_EQ(read_text(sentinel()), sentinel_text(own_version())) << "reading changes nothing";
}

// The host runs a new binary as soon as its marketplace is replaced, so a session that is going on
// meets the upgrade at its /clear or /compact: there the news waits, and the sentinel with it.
// A resumed session is one a person has just started: the host shows the notice below the
// conversation it brings back, and the model gets the facts, so it is told there.
TEST_F(host_e2e, clear_and_compact_leave_the_news_and_a_resumed_session_tells_it) {
  write_text(sentinel(), sentinel_text(own_version()));
  const std::string notice =
      fmt::format("kivo was updated from {} to {}", kOlderVersion, own_version());
  // The mock rewinds the sentinel during the first turn, as an upgrade in place would.
  const Session going_on =
      interactive_session({{std::string("a turn ") + std::string(kRearmMarker), "Stop"},
                           {"/clear", "SessionStart"},
                           {"after the clear", "Stop"},
                           {"/compact", "SessionStart"}});
  std::vector<std::string> sources;
  for (const json& start : going_on.turn.runs_of("SessionStart")) {
    sources.push_back(start["payload"].value("source", ""));
  }
  EXPECT_EQ(sources, (std::vector<std::string>{"startup", "clear", "compact"}));
  EXPECT_EQ(read_text(sentinel()), sentinel_text(kOlderVersion)) << "the news is left";
  EXPECT_THAT(going_on.screen + going_on.screens.back(),
              ::testing::Not(::testing::HasSubstr(notice)));
  EXPECT_EQ(going_on.turn.requests_holding("<zor-version-changelog>"), 0u);

  const std::string id =
      going_on.turn.runs_of("SessionStart").back()["payload"].value("session_id", "");
  const Session resumed = interactive_session({{"back again", "Stop"}}, {"--resume", id});
  const std::vector<json> starts = resumed.turn.runs_of("SessionStart");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts.front()["payload"].value("source", ""), "resume");
  EXPECT_THAT(resumed.screen, ::testing::HasSubstr("SessionStart:resume says: " + notice));
  EXPECT_THAT(resumed.turn.request_holding("<zor-version-changelog>"),
              ::testing::HasSubstr(fmt::format("<new>{}</new>", own_version())));
  EXPECT_EQ(testsupport::written_sentinel(sentinel()), own_version());
}

}  // namespace
