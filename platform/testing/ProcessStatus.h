#pragma once

#include <sys/types.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace velmora::testing {

// A size that /proc/PID/status gives in kB for process `pid` ("VmHWM", the
// most memory it has held resident so far; "VmSize", the address space it
// holds), in bytes; 0 when it cannot be read.
inline std::size_t processStatusBytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(prefix)) return std::stoull(line.substr(prefix.size())) * 1024;
  }
  return 0;
}

}  // namespace velmora::testing
