#pragma once

#include <span>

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

}  // namespace velmora::bench
