#include "bench/FigureTargets.h"

#include <cstdio>

namespace velmora::bench {

int printFigureTargets(std::span<const FigureTarget> targets) {
  int missed = 0;
  std::printf("\n");
  for (const auto& target : targets) {
    const bool met = target.higherIsBetter ? target.value >= target.wanted : target.value <= target.wanted;
    if (!met) ++missed;
    std::printf("%-64s %8.2f  %s\n", target.what, target.value, met ? "met" : "MISSED");
  }
  return missed;
}

}  // namespace velmora::bench
