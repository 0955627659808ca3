#pragma once

#include <filesystem>

namespace velmora::testing {

// How many descriptors this process has open: tests compare it before and
// after to find a leak.
inline int openDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

}  // namespace velmora::testing
