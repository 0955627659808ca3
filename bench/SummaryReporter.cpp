#include "bench/SummaryReporter.h"

#include <cstdio>

namespace velmora::bench {

void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const auto& run : runs) {
    if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
    secondsPerIteration_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
  }
}

int SummaryReporter::printSummary() const {
  int missed = 0;
  std::printf("\n%-62s %14s %14s %8s  %s\n", "target", "measured", "baseline", "ratio", "result");
  for (const auto& target : targets_) {
    const auto measured = secondsPerIteration_.find(target.measured);
    if (measured == secondsPerIteration_.end()) continue;  // filtered out
    bool met = false;
    if (target.baseline.empty()) {
      met = measured->second <= target.maxSeconds;
      std::printf("%-62s %11.3f us %14s %8s  %s\n", target.description.c_str(), measured->second * 1e6, "-", "-",
                  met ? "met" : "MISSED");
    } else {
      const auto baseline = secondsPerIteration_.find(target.baseline);
      if (baseline == secondsPerIteration_.end()) continue;
      const double ratio = baseline->second / measured->second;
      met = ratio >= target.minRatio;
      std::printf("%-62s %11.3f us %11.3f us %7.2fx  %s (>= %.1fx)\n", target.description.c_str(),
                  measured->second * 1e6, baseline->second * 1e6, ratio, met ? "met" : "MISSED", target.minRatio);
    }
    if (!met) ++missed;
  }
  return missed;
}

int runBenchmarks(int argc, char** argv, std::vector<Target> targets) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter(std::move(targets));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const int missed = reporter.printSummary();
  benchmark::Shutdown();
  return missed == 0 ? 0 : 1;
}

}  // namespace velmora::bench
