// The perch scan against the number of perches: every Stop hook lists kivohold and reads the
// records in it, so a home that gathers perches slows every turn.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "perch.h"

namespace {
namespace fs = std::filesystem;

// A temporary directory removed with its contents when the owner ends.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "kivo-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void make_perch(const fs::path& kivohold, const std::string& kivo_id,
                const std::string& session_id) {
  const fs::path dir = kivohold / kivo_id;
  fs::create_directories(dir);
  write_file(dir / "ready", "");
  write_file(dir / "info.json", R"({"kivo_id":")" + kivo_id +
                                    R"(","started":"2026-05-17 00:00:00 PDT","pid":512,)"
                                    R"("parent_pid":512,"mode":"listen","session_id":")" +
                                    session_id + R"(","state":"listener","project_history":[]})");
}

// `n` perches: the one of "test-session" and n - 1 of other sessions. Every other name sorts
// before "test-kivo", so the scan has to read every record whatever the listing order.
fs::path kivohold_with(int n) {
  static std::map<int, ScratchDir> homes;
  auto [it, fresh] = homes.try_emplace(n);
  const fs::path kivohold = it->second.path() / kivo::kPerchDir;
  if (fresh) {
    make_perch(kivohold, "test-kivo", "test-session");
    for (int i = 1; i < n; ++i) {
      make_perch(kivohold, "kivo-" + std::to_string(i),
                 "5e2c7f3a-0000-4000-8000-" + std::to_string(100000 + i));
    }
  }
  return kivohold;
}

void find_in(benchmark::State& state, decltype(&kivo::find_perch) find) {
  const int n = static_cast<int>(state.range(0));
  const fs::path kivohold = kivohold_with(n);
  std::ostringstream err;
  for (auto _ : state) {
    auto perch = find(kivohold, "test-session", err);
    if (!perch) state.SkipWithError("the session's perch was not found");
    benchmark::DoNotOptimize(perch);
  }
  state.SetComplexityN(n);
}

// The full scan: the first turn of a session, or one whose perch the index does not know.
void BM_ScanPerches(benchmark::State& state) { find_in(state, kivo::scan_perches); }

// Every later turn: the index names the perch, which is checked and returned without a scan.
void BM_FindPerch(benchmark::State& state) { find_in(state, kivo::find_perch); }

BENCHMARK(BM_ScanPerches)->RangeMultiplier(10)->Range(1, 10'000)->Complexity(benchmark::oN);
BENCHMARK(BM_FindPerch)->RangeMultiplier(10)->Range(1, 10'000)->Complexity(benchmark::oN);

}  // namespace
