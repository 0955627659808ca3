#include "bench/Relay.h"

#include <cstdio>
#include <cstdlib>

namespace velmora::bench {

testing::ChildProcess start(const Relay& relay) {
  testing::ChildProcess::Options options;
  options.arguments = relay.arguments;
  options.environment = relay.environment;
  options.input = testing::ChildProcess::Stream::pipe;
  options.error = testing::ChildProcess::Stream::null;
  auto child = testing::ChildProcess::start(relay.program, options);
  if (!child) {
    std::fprintf(stderr, "cannot start %s: %s\n", relay.name.c_str(), child.error().c_str());
    std::exit(2);
  }
  return std::move(*child);
}

}  // namespace velmora::bench
