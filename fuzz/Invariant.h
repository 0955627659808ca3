#pragma once

#include <cstdio>
#include <cstdlib>

namespace velmora::fuzz {

// Ends the run when an invariant does not hold; libFuzzer keeps the input
// that broke it as a crash file.
inline void require(bool holds, const char* invariant) {
  if (holds) return;
  std::fprintf(stderr, "broken invariant: %s\n", invariant);
  std::abort();
}

}  // namespace velmora::fuzz
