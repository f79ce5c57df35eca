// The Stop hook's payload reader, reached the way the host reaches it: arbitrary bytes on the
// hook's stdin, with a data home whose perch matches session "fuzz-session" and whose sentinel
// already holds the own version, so that no input may write anything.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "hooks/hook_idle.h"
#include "hooks/hook_payload.h"
#include "scratch_dir.h"

namespace {

constexpr std::string_view kSentinel = R"({"version":"1.0.0"})";

const kivo::Environment& fuzz_home() {
  static const kivo::Environment env = [] {
    const auto& home = scratch_dir();
    std::filesystem::create_directories(home / "kivohold" / "fuzz-perch");
    put_file(home / "kivohold" / "fuzz-perch" / "ready", "");
    put_file(home / "kivohold" / "fuzz-perch" / "info.json",
             R"({"kivo_id":"fuzz-perch","mode":"listen","session_id":"fuzz-session"})");
    put_file(home / "last-seen-version.json", kSentinel);
    kivo::Environment e;
    e.zor_home = home.string();
    e.version_override = "1.0.0";
    return e;
  }();
  return env;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

bool refused_for_a_surrogate(const std::string& text) {
  try {
    (void)nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::string_view(e.what()).find("surrogate") != std::string_view::npos;
  }
  return false;
}

// The streaming reader must judge every text as a whole-document parse does.
void agrees_with_a_whole_document_parse(const std::string& text) {
  // nlohmann takes a NUL byte for the end of its input (for C strings); JSON has no such rule.
  if (text.find('\0') != std::string::npos) return;
  std::istringstream in(text);
  kivo::StringDiagnostics err;
  const kivo::HookPayload streamed = kivo::read_hook_payload(in, err);
  const auto whole = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Half a surrogate pair is JSON by the grammar, which the reader follows; nlohmann refuses it.
  if (whole.is_discarded() && refused_for_a_surrogate(text)) return;
  if (!whole.is_object()) {
    if (!streamed.session_id.empty() || streamed.stop_hook_active) __builtin_trap();
    return;
  }
  const auto session = whole.find("session_id");
  const std::string want =
      session != whole.end() && session->is_string() ? session->get<std::string>() : "";
  if (streamed.session_id != want || !err.str().empty()) __builtin_trap();
  if (streamed.stop_hook_active != (whole.value("stop_hook_active", nlohmann::json()) == true)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& env = fuzz_home();
  agrees_with_a_whole_document_parse(std::string(reinterpret_cast<const char*>(data), size));
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  kivo::StringDiagnostics err;
  if (kivo::run_hook_idle(env, in, err, "/nonexistent/kivo") != 0) __builtin_trap();
  const auto& home = scratch_dir();
  if (slurp(home / "last-seen-version.json") != kSentinel) __builtin_trap();
  if (std::filesystem::exists(home / "kivohold" / "fuzz-perch" / "spool.db")) __builtin_trap();
  return 0;
}
