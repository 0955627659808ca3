#pragma once

#include <span>
#include <vector>

namespace velmora::bench {

// A target on a figure that a benchmark program measured by itself.
struct FigureTarget {
  const char* what;  // the figure and the target, as printed
  double value;
  double wanted;
  bool higherIsBetter;
};

// Prints each target with its figure and whether it was met; the number of
// targets missed.
int printFigureTargets(std::span<const FigureTarget> targets);

// The least, the median and the 90th percentile of a benchmark's samples
// (at least one).
struct Spread {
  double min, p50, p90;
};
Spread spreadOf(std::vector<double> values);

}  // namespace velmora::bench
