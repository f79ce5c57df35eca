// What a user installs: the marketplace that `cmake --install` lays out and that each release
// archive holds. The host reads these files and runs no build step, so a missing field, a version
// that disagrees with the changelog or a binary for the wrong machine reaches users as it is.
//
// Divisions, in order:
//   the marketplace     what the installed tree and every archive hold, and the host's validator
//   the installed tree  package_layout: `cmake --install` of this build
//   a release archive   package_layout_archive: the archive KIVO_ARCHIVE names, unpacked; a Linux
//                       binary (static, stripped, for its machine, alone in an empty root), a
//                       macOS binary (its Mach-O headers, symbols and signature), a Windows one
//                       (its PE headers and the DLLs it imports), and the validator
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "announce/changelog.h"
#include "announce/semver.h"
#include "executable_facts.h"
#include "support/child_process.h"
#include "support/kivo_home.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Command;
using testsupport::TempDir;

// Exec form: the host starts the binary itself with these arguments, no shell in front of it, so
// the plugin's path needs no quoting and a stop pays no shell. On Windows the host adds the
// ".exe" itself, so one hooks.json serves every archive.
constexpr const char* kHookBinary = "${CLAUDE_PLUGIN_ROOT}/bin/kivo";

std::optional<fs::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

json read_json(const fs::path& path) {
  const auto text = testsupport::read_file(path);
  if (!text) throw std::runtime_error(path.string() + ": cannot read");
  return json::parse(*text);  // throws with the position of a syntax error
}

bool non_empty_string(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() &&
         !j[key].get<std::string>().empty();
}

// Every regular file under `root`, relative to it.
std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) found.insert(fs::relative(entry.path(), root).string());
  }
  return found;
}

// The marketplace at `root`: the host's required fields, the one plugin it lists, the plugin's
// manifest, hook and files, and a version that agrees with this build and the shipped changelog.
// `binary` is the executable's name in bin/: kivo, or kivo.exe for Windows.
void expect_marketplace_of_the_built_plugin(const fs::path& root,
                                            const std::string& binary = "kivo") {
  EXPECT_EQ(files_under(root),
            (std::set<std::string>{
                ".claude-plugin/marketplace.json", "plugins/kivo/.claude-plugin/plugin.json",
                "plugins/kivo/.claude-plugin/icon.png", "plugins/kivo/hooks/hooks.json",
                "plugins/kivo/commands/changelog.md", "plugins/kivo/bin/" + binary,
                "plugins/kivo/CHANGELOG.md", "plugins/kivo/LICENSE", "plugins/kivo/README.md"}));

  const json market = read_json(root / ".claude-plugin/marketplace.json");
  ASSERT_TRUE(non_empty_string(market, "name")) << market;
  EXPECT_TRUE(
      std::regex_match(market["name"].get<std::string>(), std::regex("[a-z0-9]+(-[a-z0-9]+)*")))
      << "marketplace names are kebab-case: " << market["name"];
  EXPECT_TRUE(market.contains("owner") && non_empty_string(market["owner"], "name")) << market;
  ASSERT_TRUE(market.contains("plugins") && market["plugins"].is_array()) << market;
  ASSERT_EQ(market["plugins"].size(), 1u) << market["plugins"];
  const json& entry = market["plugins"][0];
  EXPECT_EQ(entry.value("name", ""), "kivo");
  EXPECT_EQ(entry.value("source", ""), "./plugins/kivo");
  EXPECT_TRUE(non_empty_string(entry, "description")) << entry;
  // One place for the version: the plugin's own manifest, which the host prefers anyway.
  EXPECT_FALSE(entry.contains("version")) << entry;

  const fs::path plugin = root / "plugins/kivo";
  const json manifest = read_json(plugin / ".claude-plugin/plugin.json");
  EXPECT_EQ(manifest.value("name", ""), "kivo");
  EXPECT_EQ(manifest.value("version", ""), KIVO_VERSION);
  EXPECT_TRUE(non_empty_string(manifest, "description")) << manifest;
  EXPECT_EQ(manifest.value("license", ""), "MIT");
  EXPECT_TRUE(manifest.contains("author") && non_empty_string(manifest["author"], "name"))
      << manifest;
  ASSERT_TRUE(manifest.contains("keywords") && manifest["keywords"].is_array()) << manifest;
  EXPECT_FALSE(manifest["keywords"].empty());
  for (const json& k : manifest["keywords"]) EXPECT_TRUE(k.is_string() && !k.empty()) << k;

  kivo::StringDiagnostics err;
  const auto entries = kivo::Changelog::load(plugin, err).entries();
  ASSERT_FALSE(entries.empty()) << "the shipped CHANGELOG.md has no release heading" << err.str();
  EXPECT_EQ(entries.front().version.text(), KIVO_VERSION)
      << "the newest CHANGELOG.md heading is not the built version";
  EXPECT_TRUE(entries.front().date.has_value()) << "the newest CHANGELOG.md heading has no date";

  // The hooks as the host runs them: one each, the binary itself in exec form (a shell string in
  // "command" would put /bin/sh in front of every stop).
  const json hooks = read_json(plugin / "hooks/hooks.json");
  ASSERT_TRUE(hooks.contains("hooks") && hooks["hooks"].is_object()) << hooks;
  std::vector<std::string> events;
  std::vector<json> args;
  for (const auto& [event, groups] : hooks["hooks"].items()) {
    events.push_back(event);
    for (const json& group : groups) {
      for (const json& hook : group.value("hooks", json::array())) {
        EXPECT_EQ(hook.value("type", ""), "command") << hook;
        EXPECT_EQ(hook.value("command", ""), kHookBinary) << hook;
        EXPECT_FALSE(hook.contains("shell")) << hook;
        args.push_back(hook.value("args", json()));
      }
    }
  }
  EXPECT_EQ(events, (std::vector<std::string>{"SessionStart", "Stop"}));
  EXPECT_EQ(args, (std::vector<json>{json{"hook-session-start"}, json{"hook-idle"}}));

  const fs::path kivo = plugin / "bin" / binary;
  EXPECT_EQ(::access(kivo.c_str(), X_OK), 0) << kivo << " is not executable";
  const auto license = testsupport::read_file(plugin / "LICENSE");
  EXPECT_TRUE(license && license->starts_with("MIT License\n")) << "LICENSE is not the MIT text";
}

// The host's own checks of the marketplace and of the plugin in it, as for a submission to its
// plugin directory, with a home of their own so that nothing of the user's is read.
void expect_host_validator_accepts(const fs::path& root) {
  const fs::path claude = KIVO_HOST_CLI;
  if (::access(claude.c_str(), X_OK) != 0) {
    const std::string missing = "the plugin host " + claude.string() +
                                " is not installed (scripts/install-deps installs it)";
    if (testsupport::in_ci()) FAIL() << "CI must run the host's validator, but " << missing;
    GTEST_SKIP() << missing << ": its validator is not run";
  }
  const TempDir home("kivo-claude-home");
  const std::vector<std::vector<std::string>> runs = {
      {"plugin", "validate", "--strict", root.string()},
      {"plugin", "validate", "--strict", (root / "plugins/kivo").string()},
      {"plugin", "validate", "--profile", "directory", (root / "plugins/kivo").string()},
  };
  for (const auto& args : runs) {
    Command command(claude);
    for (const std::string& a : args) command.arg(a);
    const auto result = command.env("HOME", home.path().string())
                            .env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1")
                            .env("DISABLE_AUTOUPDATER", "1")
                            .env("DISABLE_TELEMETRY", "1")
                            .cwd(home.path())
                            .run();
    EXPECT_TRUE(result.status.success()) << "claude " << args[2] << " ... " << args.back() << ": "
                                         << result.status.describe() << "\n"
                                         << result.out << result.err;
  }
}

// `cmake --install` of this build into a fresh prefix.
struct InstalledTree {
  TempDir prefix{"kivo-install"};
  InstalledTree() {
    const auto result = Command(KIVO_CMAKE_COMMAND)
                            .arg("--install")
                            .arg(KIVO_BUILD_DIR)
                            .arg("--prefix")
                            .arg(prefix.path().string())
                            .run();
    if (!result.status.success()) {
      throw std::runtime_error("cmake --install: " + result.status.describe() + "\n" + result.out +
                               result.err);
    }
  }
};

TEST(package_layout, the_installed_tree_is_a_marketplace_of_the_built_plugin) {
  const InstalledTree tree;
  expect_marketplace_of_the_built_plugin(tree.prefix.path());
  const auto version = Command(tree.prefix.path() / "plugins/kivo/bin/kivo")
                           .arg("--version")
                           .env_remove("ZOR_OVERRIDE_PKG_VERSION")
                           .run();
  EXPECT_EQ(version.out, std::string("kivo ") + KIVO_VERSION + "\n") << version.err;
}

TEST(package_layout, the_hosts_validator_accepts_the_installed_tree) {
  const InstalledTree tree;
  expect_host_validator_accepts(tree.prefix.path());
}

// ---------------------------------------------------------------------------------------------
// A release archive, named by KIVO_ARCHIVE: scripts/package sets it for each one it writes.

// Only the headers of a macOS or Windows binary can be checked here: no machine here runs one
// natively.
constexpr const char* kNotOnLinux = "not a Linux archive: its binary cannot run on Linux";

// The archive that KIVO_ARCHIVE names, unpacked into a fresh directory; it must hold one
// directory, kivo/. The Windows one is a zip, which Windows opens with nothing installed.
class package_layout_archive : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* archive = std::getenv("KIVO_ARCHIVE");
    if (archive == nullptr || *archive == '\0') {
      GTEST_SKIP() << "KIVO_ARCHIVE names no release archive (scripts/package sets it)";
    }
    const std::regex name(
        "kivo-(.+)-(linux-x86_64|linux-aarch64|darwin-arm64|darwin-x86_64)\\.tar\\.gz|"
        "kivo-(.+)-(windows-x86_64)\\.zip");
    std::smatch m;
    const std::string file = fs::path(archive).filename().string();
    ASSERT_TRUE(std::regex_match(file, m, name)) << file;
    const bool zip = m[3].matched;
    ASSERT_EQ(m[zip ? 3 : 1].str(), KIVO_VERSION) << "the archive's name carries another version";
    const std::string platform = m[zip ? 4 : 2].str();
    system_ = platform.substr(0, platform.find('-'));
    arch_ = platform.substr(platform.find('-') + 1);
    // Info-ZIP's unzip, not the libarchive that CPack wrote the zip with: a second reader's word.
    Command unpack = zip ? Command(KIVO_UNZIP)
                               .arg("-q")
                               .arg(fs::absolute(archive).string())
                               .arg("-d")
                               .arg(dir_.path().string())
                         : Command(KIVO_TAR)
                               .arg("-xzf")
                               .arg(fs::absolute(archive).string())
                               .arg("-C")
                               .arg(dir_.path().string());
    const auto result = unpack.run();
    ASSERT_TRUE(result.status.success()) << result.status.describe() << result.err;
    std::vector<std::string> tops;
    for (const auto& e : fs::directory_iterator(dir_.path())) tops.push_back(e.path().filename());
    // Not named after the archive: a new release must unpack over the old one, which the host
    // remembers by its path.
    ASSERT_EQ(tops, std::vector<std::string>{"kivo"})
        << "the archive must unpack into one directory whose name carries no version";
    top_ = dir_.path() / tops.front();
  }

  bool linux() const { return system_ == "linux"; }

  std::string system_;  // linux, darwin or windows, from the archive's name
  std::string arch_;    // from the archive's name
  TempDir dir_{"kivo-archive"};
  fs::path top_;
};

TEST_F(package_layout_archive, is_one_marketplace_with_a_static_stripped_binary_for_its_machine) {
  if (!linux()) GTEST_SKIP() << kNotOnLinux;
  expect_marketplace_of_the_built_plugin(top_);

  const fs::path kivo = top_ / "plugins/kivo/bin/kivo";
  const testsupport::ElfFacts elf = testsupport::read_elf(kivo);
  EXPECT_EQ(elf.machine, arch_ == "aarch64" ? EM_AARCH64 : EM_X86_64)
      << "the binary is not built for " << arch_;
  EXPECT_FALSE(elf.has_interpreter) << "the binary is not statically linked";
  EXPECT_FALSE(elf.has_symbol_table) << "the binary is not stripped";

  // The version the binary reports, on this machine or under the user-mode emulator.
  std::optional<Command> version;
  if (arch_ == KIVO_HOST_PROCESSOR) {
    version.emplace(kivo);
  } else if (const auto qemu = find_on_path("qemu-" + arch_ + "-static")) {
    version.emplace(*qemu);
    version->arg(kivo.string());
  }
  if (!version) GTEST_SKIP() << "cannot run an " << arch_ << " binary here";
  const auto result = version->arg("--version").env_remove("ZOR_OVERRIDE_PKG_VERSION").run();
  EXPECT_EQ(result.out, std::string("kivo ") + KIVO_VERSION + "\n") << result.err;
}

TEST_F(package_layout_archive, passes_the_hosts_validator) { expect_host_validator_accepts(top_); }

// A macOS archive's binary as macOS would load it: one thin Mach-O executable for the archive's
// machine that needs nothing of the system but libSystem (libc++ is inside), asks for no newer
// macOS than the host itself needs, stripped as the Linux ones are (of its symbols only the imports
// and what dyld looks up are left, and every stub still names its import), and, on arm64, where the
// kernel runs nothing unsigned, carries an ad-hoc signature whose page hashes match the bytes
// shipped (a strip or any edit after signing voids it).
TEST_F(package_layout_archive, a_macos_binary_loads_on_macos_13_with_only_libsystem) {
  if (system_ != "darwin") GTEST_SKIP() << "not a macOS archive";
  expect_marketplace_of_the_built_plugin(top_);

  const fs::path kivo = top_ / "plugins/kivo/bin/kivo";
  const testsupport::MachOFacts macho = testsupport::read_mach_o(kivo);
  EXPECT_EQ(macho.cpu_type,
            arch_ == "arm64" ? testsupport::kMachOCpuArm64 : testsupport::kMachOCpuX86_64)
      << "the binary is not built for " << arch_;
  EXPECT_EQ(macho.file_type, testsupport::kMachOExecute);
  EXPECT_THAT(macho.libraries, ::testing::ElementsAre("/usr/lib/libSystem.B.dylib"));
  ASSERT_TRUE(macho.minimum_macos.has_value()) << "no minimum macOS in the load commands";
  EXPECT_EQ(testsupport::macos_version_text(*macho.minimum_macos), "13.0.0");

  const testsupport::MachOSymbols& symbols = macho.symbols;
  EXPECT_EQ(symbols.debug, 0u) << "the binary carries a debug map";
  EXPECT_THAT(symbols.strippable, ::testing::IsEmpty())
      << "the binary is not stripped: " << symbols.strippable.size() << " of its " << symbols.count
      << " symbols are neither imports nor marked for dyld";
  EXPECT_GT(symbols.undefined, 0u) << "no imports left for the stubs to bind";
  EXPECT_GT(symbols.indirect, 0u) << "no indirect table: nothing binds the stubs";
  EXPECT_EQ(symbols.indirect_unnamed, 0u)
      << "stubs or pointers whose import the symbol table no longer holds";

  if (arch_ == "arm64") {
    ASSERT_TRUE(macho.signature.has_value()) << "arm64 runs nothing unsigned";
  }
  if (!macho.signature) return;
  const testsupport::MachOSignature& signature = *macho.signature;
  EXPECT_TRUE(signature.ad_hoc);
  EXPECT_EQ(signature.identifier, "kivo");
  ASSERT_EQ(signature.hash_type, testsupport::kMachOHashSha256)
      << "the page hashes are not SHA-256";
  EXPECT_EQ(signature.code_limit, macho.signature_offset)
      << "the signature does not cover every byte before it";
  EXPECT_GT(signature.pages, 0u);
  EXPECT_EQ(signature.pages_matching, signature.pages) << "the signature does not match the file";

  // The same check sees one changed byte: the copy's page hashes no longer all match.
  const TempDir scratch("kivo-macho");
  auto bytes = *testsupport::read_file(kivo);
  bytes[signature.code_limit / 2] ^= 0x01;
  testsupport::write_file(scratch.path() / "kivo", bytes);
  const auto changed = testsupport::read_mach_o(scratch.path() / "kivo").signature;
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->pages_matching, signature.pages - 1);
}

// The DLLs a Windows binary may import: those that every Windows 10 and 11 ships in System32, on
// x86-64 and on arm64 (whose x86-64 emulation runs this build), as part of the Windows API. msvcrt
// is the C runtime Windows keeps for its own programs, which MinGW-w64 builds against. The
// Universal CRT's api-ms-win-crt-* would be system DLLs too, but nothing here links them: one in
// the table would mean another toolchain, which deserves a look first.
const std::set<std::string> kSystemDlls = {"kernel32.dll", "ntdll.dll",   "advapi32.dll",
                                           "bcrypt.dll",   "shell32.dll", "user32.dll",
                                           "ws2_32.dll",   "ole32.dll",   "msvcrt.dll"};
// The MinGW-w64 runtime, which a g++ build loads unless it is linked statically: a user's machine
// has none of it, and the host's spawn of the hook would fail.
const std::set<std::string> kMinGWRuntimeDlls = {"libstdc++-6.dll", "libgcc_s_seh-1.dll",
                                                 "libwinpthread-1.dll"};

std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The imports that are not system DLLs, as the file spells them (Windows takes names in any case).
std::vector<std::string> not_system_dlls(const std::vector<std::string>& imports) {
  std::vector<std::string> others;
  for (const std::string& dll : imports) {
    if (!kSystemDlls.contains(lowercase(dll))) others.push_back(dll);
  }
  return others;
}

// The Windows archive's binary as Windows' loader takes it: a 64-bit x86-64 executable image for
// the console subsystem (the host reads its standard streams; a GUI one would have none), stripped,
// whose import tables name only system DLLs, the MinGW runtime linked in.
TEST_F(package_layout_archive, a_windows_binary_is_an_x86_64_console_exe_needing_only_system_dlls) {
  if (system_ != "windows") GTEST_SKIP() << "not a Windows archive";
  expect_marketplace_of_the_built_plugin(top_, "kivo.exe");

  const fs::path kivo = top_ / "plugins/kivo/bin/kivo.exe";
  const testsupport::PeFacts pe = testsupport::read_pe(kivo);
  EXPECT_EQ(pe.machine, testsupport::kPeMachineAmd64) << "the binary is not built for " << arch_;
  EXPECT_TRUE(pe.executable) << "not an executable image";
  ASSERT_EQ(pe.magic, testsupport::kPeMagic32Plus) << "not a PE32+ (64-bit) image";
  EXPECT_EQ(pe.subsystem, testsupport::kPeSubsystemConsole) << "not a console program";
  EXPECT_EQ(pe.coff_symbols, 0u) << "the binary is not stripped";
  std::vector<std::string> imports;
  for (const std::string& dll : pe.imports) imports.push_back(lowercase(dll));
  EXPECT_THAT(imports, ::testing::Contains("kernel32.dll")) << "no import table read";
  for (const std::string& dll : imports) {
    EXPECT_FALSE(kMinGWRuntimeDlls.contains(dll)) << "the MinGW runtime is not linked in: " << dll;
  }
  EXPECT_THAT(not_system_dlls(pe.imports), ::testing::IsEmpty());

  // The same check sees an import renamed in the file: a copy whose KERNEL32 is KERNEL33.
  const auto kernel32 = std::find(imports.begin(), imports.end(), "kernel32.dll");
  ASSERT_NE(kernel32, imports.end());
  const std::string spelt = pe.imports[static_cast<std::size_t>(kernel32 - imports.begin())];
  std::string renamed = spelt;
  renamed.replace(renamed.find("32"), 2, "33");
  auto bytes = *testsupport::read_file(kivo);
  const std::string needle = spelt + '\0';
  std::size_t replaced = 0;
  for (std::size_t at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at)) {
    bytes.replace(at, spelt.size(), renamed);
    ++replaced;
  }
  ASSERT_GT(replaced, 0u);
  const TempDir scratch("kivo-pe");
  testsupport::write_file(scratch.path() / "kivo.exe", bytes);
  const testsupport::PeFacts changed = testsupport::read_pe(scratch.path() / "kivo.exe");
  std::vector<std::string> expected = not_system_dlls(pe.imports);
  expected.insert(expected.begin(), renamed);
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> found = not_system_dlls(changed.imports);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expected) << "the renamed import is not seen as the one DLL more to find";
}

// The archive's binary in a root that holds nothing but it, the data home it works on and, for
// another machine's binary, the emulator: no C library, no loader, no /etc, no /proc. A static
// binary that still reached for one of them (a libc that loads NSS modules, a path under /proc)
// fails here, and so would on a musl system or in a bare container.
TEST_F(package_layout_archive, runs_alone_in_an_empty_root) {
  if (!linux()) GTEST_SKIP() << kNotOnLinux;
  const TempDir root("kivo-empty-root");
  fs::copy_file(top_ / "plugins/kivo/bin/kivo", root.path() / "kivo");
  std::vector<std::string> program = {"/kivo"};
  if (arch_ != KIVO_HOST_PROCESSOR) {
    const auto qemu = find_on_path("qemu-" + arch_ + "-static");
    if (!qemu) GTEST_SKIP() << "cannot run an " << arch_ << " binary here";
    fs::copy_file(*qemu, root.path() / "qemu");
    program = {"/qemu", "/kivo"};
  }
  // The home inside the root, which doubles as the plugin root (CHANGELOG.md at its top).
  const fs::path home = root.path() / "home";
  testsupport::write_file(home / "CHANGELOG.md", testsupport::kSixEntryChangelog);
  testsupport::make_perch(home, testsupport::kPerchId, testsupport::kSession);

  // unshare(1) as root, or in a user namespace of its own where that is allowed.
  const auto unshare = find_on_path("unshare");
  if (!unshare) GTEST_SKIP() << "no unshare(1) on PATH (Debian's util-linux has it)";
  const auto in_root = [&](const std::vector<std::string>& args, bool own_user) {
    Command command(*unshare);
    if (own_user) command.arg("--map-root-user");
    command.arg("--root=" + root.path().string());
    for (const auto& a : program) command.arg(a);
    for (const auto& a : args) command.arg(a);
    return std::move(command.env("ZOR_HOME", "/home")
                         .env("CLAUDE_PLUGIN_ROOT", "/home")
                         .env("HOME", "/home")
                         .env("ZOR_OVERRIDE_PKG_VERSION", std::string(testsupport::kNewVersion))
                         .cwd("/"));
  };
  bool own_user = ::geteuid() != 0;
  if (!in_root({"--version"}, own_user).run().status.success()) {
    const std::string why = "unshare --root cannot enter an empty root here (run as root)";
    if (testsupport::in_ci()) FAIL() << "CI runs as root, but " << why;
    GTEST_SKIP() << why;
  }

  const auto remind =
      in_root({"version-remind", std::string(testsupport::kOldVersion)}, own_user).run();
  EXPECT_TRUE(remind.status.success()) << remind.status.describe() << remind.err;
  EXPECT_EQ(testsupport::sentinel_version(home / "last-seen-version.json"),
            std::string(testsupport::kOldVersion));

  const auto stop =
      in_root({"hook-idle"}, own_user).stdin_bytes(std::string(testsupport::kSessionPayload)).run();
  EXPECT_TRUE(stop.status.success()) << stop.status.describe() << stop.err;
  EXPECT_EQ(stop.out, "");
  const fs::path spool = home / "kivohold" / testsupport::kPerchId / "spool.db";
  EXPECT_EQ(testsupport::count_version_change_rows(spool), 1) << stop.err;
  EXPECT_EQ(testsupport::written_sentinel(home / "last-seen-version.json"),
            testsupport::kNewVersion);

  const auto status = in_root({"status", "--json"}, own_user).run();
  ASSERT_TRUE(status.status.success()) << status.status.describe() << status.err;
  const json reported = json::parse(status.out, nullptr, false);
  ASSERT_TRUE(reported.is_object()) << status.out;
  EXPECT_EQ(reported.value("version", ""), testsupport::kNewVersion) << reported;
  EXPECT_EQ(reported.value("home", ""), "/home") << reported;
  EXPECT_EQ(reported.value("sentinel_version", json()), testsupport::kNewVersion) << reported;
  EXPECT_EQ(reported.value("channel", ""), "stop") << reported;
}

}  // namespace
