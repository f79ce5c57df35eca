// The perch scan against the number of perches: every Stop hook lists kivohold and reads the
// records in it, so a home that gathers perches slows every turn.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "perch.h"
#include "support/kivo_home.h"

namespace {
namespace fs = std::filesystem;

// `n` perches: the one of "test-session" and n - 1 of other sessions. Every other name sorts
// before "test-kivo", so the scan has to read every record whatever the listing order.
fs::path kivohold_with(int n) {
  static std::map<int, testsupport::TempDir> homes;
  auto [it, fresh] = homes.try_emplace(n, "kivo-bench");
  const fs::path& home = it->second.path();
  if (fresh) {
    testsupport::make_perch(home, "test-kivo", "test-session");
    for (int i = 1; i < n; ++i) {
      testsupport::make_perch(home, "kivo-" + std::to_string(i),
                              "5e2c7f3a-0000-4000-8000-" + std::to_string(100000 + i));
    }
  }
  return home / kivo::kPerchDir;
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
