// Changelog parsing and step counting against the number of entries: both run on every
// announcement, over a CHANGELOG.md that only ever grows.
#include <benchmark/benchmark.h>

#include <string>

#include "announce/changelog.h"
#include "announce/semver.h"

namespace {

// `n` entries, newest first, in the layout of a real CHANGELOG.md.
std::string changelog_text(int n) {
  std::string text = "# Changelog\n\n";
  for (int i = n - 1; i >= 0; --i) {
    const std::string version = "1." + std::to_string(i / 1000) + "." + std::to_string(i % 1000);
    text += "## [" + version + "] - 2026-05-16\n\n- Entry for " + version + ".\n\n";
  }
  return text;
}

kivo::SemVer version(const char* text) { return *kivo::SemVer::parse(text); }

void BM_ChangelogParse(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string text = changelog_text(n);
  for (auto _ : state) {
    auto log = kivo::Changelog::parse(text);
    benchmark::DoNotOptimize(log);
  }
  state.SetComplexityN(n);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void count_steps(benchmark::State& state, const char* from, const char* to) {
  const int n = static_cast<int>(state.range(0));
  const auto log = kivo::Changelog::parse(changelog_text(n));
  const auto low = version(from), high = version(to);
  for (auto _ : state) benchmark::DoNotOptimize(log.step_count(low, high));
  state.SetComplexityN(n);
}

// Every entry lies in the range, the most a transition can count.
void BM_ChangelogStepCount(benchmark::State& state) { count_steps(state, "0.0.0", "999.0.0"); }

// An announcement's own case: a few releases in range, however long the changelog.
void BM_ChangelogStepCountNarrow(benchmark::State& state) { count_steps(state, "1.0.5", "1.0.10"); }

BENCHMARK(BM_ChangelogParse)->RangeMultiplier(10)->Range(10, 100'000)->Complexity(benchmark::oN);
BENCHMARK(BM_ChangelogStepCount)
    ->RangeMultiplier(10)
    ->Range(10, 100'000)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_ChangelogStepCountNarrow)
    ->RangeMultiplier(10)
    ->Range(100, 100'000)
    ->Complexity(benchmark::oN);

}  // namespace
