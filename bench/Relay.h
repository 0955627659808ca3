#pragma once

#include <string>
#include <vector>

#include "platform/testing/ChildProcess.h"

namespace velmora::bench {

// A program that carries browser frames to the application, as a benchmark
// starts it: velmora-bridge, or a relay measured beside it.
struct Relay {
  std::string name;
  std::string program;
  std::vector<std::string> arguments;
  // "NAME=value" entries.
  std::vector<std::string> environment;
};

// Starts `relay` with its input and output on pipes and its log discarded;
// ends the benchmark with status 2 when it cannot.
testing::ChildProcess start(const Relay& relay);

}  // namespace velmora::bench
