#include "core/session/LaunchGate.h"

#include <gtest/gtest.h>

#include "platform/testing/FakeClock.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(LaunchGateTest, LetsOneLaunchThroughPerIntervalCountedFromTheLastOneLetThrough) {
  auto clock = std::make_shared<FakeClock>();
  LaunchGate gate(5s, clock);
  const struct {
    std::string_view name;
    FakeClock::Duration step;  // before the call
    bool passes;
  } kSteps[] = {
      {"the first call", 0s, true},
      {"again at once", 0s, false},
      {"one tick before the interval", 5s - 1ns, false},
      {"at the interval", 1ns, true},
      // Refused calls do not move the interval on.
      {"within the next interval", 4s, false},
      {"at the end of it", 1s, true},
      {"long after", 1h, true},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    clock->advance(s.step);
    EXPECT_EQ(gate.pass(), s.passes);
  }
}

}  // namespace
}  // namespace velmora
