#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace velmora::bench {

// A target checked against measured figures: `measured` / `baseline` must
// be at least `minRatio` (or, with an absolute `maxSeconds`, the measured
// time per iteration must stay below it).
struct Target {
  std::string description;
  std::string measured;
  std::string baseline;  // empty for an absolute target
  double minRatio = 0;   // of throughput: baseline time / measured time
  double maxSeconds = 0;
};

// Prints the usual console table, then each target with its figures and
// whether it was met.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(std::vector<Target> targets) : targets_(std::move(targets)) {}

  void ReportRuns(const std::vector<Run>& runs) override;

  // Prints the summary; returns the number of targets missed.
  int printSummary() const;

 private:
  std::vector<Target> targets_;
  std::map<std::string, double> secondsPerIteration_;
};

// The main of a Google Benchmark program with targets: runs the benchmarks
// the command line selects, then prints the summary. 0 when every target
// was met, 1 otherwise.
int runBenchmarks(int argc, char** argv, std::vector<Target> targets);

}  // namespace velmora::bench
