// Speed of base64_encode with each encoder this machine runs, on 4 KiB (about
// one terminal read) and 32 KiB (a gathered output event), and on a short
// 48-byte chunk where a vector step barely starts. Google Benchmark reports
// each repetition; at the end the median rate of every encoder and size, its
// spread over the repetitions, and the ratio of each encoder's median to the
// portable one's, all from this one run. Repetitions of the cases run in a
// random interleaving so a change in machine load hits them alike.
//
//   util_bench [Google Benchmark flags; default --benchmark_repetitions=9
//               --benchmark_enable_random_interleaving=true]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "util/base64.h"

namespace {

constexpr size_t sizes[] = {48, 4 * 1024, 32 * 1024};
const std::pair<base64_impl, const char*> impls[] = {{base64_impl::portable, "portable"},
                                                     {base64_impl::avx2, "avx2"}};

void encode_case(benchmark::State& state, base64_impl impl, size_t len) {
  if (base64_impl_select(impl) != 0) {
    state.SkipWithError("not run on this machine");
    return;
  }
  std::vector<uint8_t> data(len);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::vector<char> text(base64_encoded_length(len) + 1);
  for (auto _ : state) {
    size_t n = base64_encode(text, data);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

// The console's report, and each repetition's rate kept by case name.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates[r.run_name.function_name].push_back(it->second.value);
    }
  }
  std::map<std::string, std::vector<double>> rates;
};

std::string case_name(const char* impl, size_t len) {
  return std::string("base64_encode/") + impl + "/" + std::to_string(len);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The defaults come first so the caller's flags win.
  std::vector<char*> args = {argv[0]};
  std::string repetitions = "--benchmark_repetitions=9";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(repetitions.data());
  args.push_back(interleave.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

  const base64_impl chosen = base64_impl_selected();
  for (const auto& [impl, name] : impls) {
    if (!base64_impl_available(impl)) {
      std::printf("base64_encode %s: not run on this machine\n", name);
      continue;
    }
    for (size_t len : sizes)
      benchmark::RegisterBenchmark(case_name(name, len).c_str(), encode_case, impl, len);
  }
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (base64_impl_select(chosen) != 0) return 1;

  std::printf("\nMedian input rate over the repetitions (GB/s: 10^9 input bytes a second)\n");
  std::printf("%-34s %8s %17s %10s\n", "case", "GB/s", "spread (min-max)", "/portable");
  for (size_t len : sizes) {
    auto base = reporter.rates.find(case_name("portable", len));
    for (const auto& [impl, name] : impls) {
      auto it = reporter.rates.find(case_name(name, len));
      if (it == reporter.rates.end() || it->second.empty()) continue;
      const auto [lo, hi] = std::minmax_element(it->second.begin(), it->second.end());
      const double m = median(it->second);
      std::printf("%-34s %8.2f %8.2f-%-8.2f", it->first.c_str(), m / 1e9, *lo / 1e9, *hi / 1e9);
      if (base != reporter.rates.end() && !base->second.empty())
        std::printf(" %10.2f", m / median(base->second));
      std::printf("\n");
    }
  }
  return 0;
}
