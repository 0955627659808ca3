#include "bench/FigureTargets.h"

#include <algorithm>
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

Spread spreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto at = [&](double fraction) {
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
  };
  return {values.front(), at(0.5), at(0.9)};
}

}  // namespace velmora::bench
