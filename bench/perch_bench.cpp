// Finding a session's perch against the number of perches: the full scan reads every record in
// kivohold; the perch index answers by key, for a session that has no perch too.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "perch/perch.h"
#include "perch_index/perch_lookup.h"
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
    // Old enough for a listing of it to be trusted, as a home is between two perches.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The first stop after the perches came lists them all, once; that is not what is timed.
    kivo::StringDiagnostics err;
    kivo::find_perch(home / kivo::kPerchDir, "test-session", err);
  }
  return home / kivo::kPerchDir;
}

void find_in(benchmark::State& state, decltype(&kivo::find_perch) find,
             std::string_view session = "test-session") {
  const int n = static_cast<int>(state.range(0));
  const fs::path kivohold = kivohold_with(n);
  kivo::StringDiagnostics err;
  for (auto _ : state) {
    auto perch = find(kivohold, session, err);
    if (perch.has_value() != (session == "test-session")) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(perch);
  }
  state.SetComplexityN(n);
}

// The full scan: the first turn of a session, or one whose perch the index does not know.
void BM_ScanPerches(benchmark::State& state) { find_in(state, kivo::scan_perches); }

// Every turn once the index knows kivohold: it names the perch, which is checked and returned.
void BM_FindPerch(benchmark::State& state) { find_in(state, kivo::find_perch); }

// A session that has no perch: the index says so without a scan.
void BM_FindPerchMiss(benchmark::State& state) { find_in(state, kivo::find_perch, "nobody"); }

BENCHMARK(BM_ScanPerches)->RangeMultiplier(10)->Range(1, 10'000)->Complexity(benchmark::oN);
BENCHMARK(BM_FindPerch)->RangeMultiplier(10)->Range(1, 100'000)->Complexity(benchmark::o1);
BENCHMARK(BM_FindPerchMiss)->RangeMultiplier(10)->Range(1, 100'000)->Complexity(benchmark::o1);

}  // namespace
