#include "platform/system/Environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace velmora::platform {
namespace {

TEST(EnvironmentTest, SnapshotHoldsValuesWithEqualsSigns) {
  ASSERT_EQ(setenv("VELMORA_ENV_TEST", "a=b=c", 1), 0);
  const auto environment = currentEnvironment();
  unsetenv("VELMORA_ENV_TEST");
  ASSERT_TRUE(environment.contains("VELMORA_ENV_TEST"));
  EXPECT_EQ(environment.find("VELMORA_ENV_TEST")->second, "a=b=c");
  EXPECT_FALSE(currentEnvironment().contains("VELMORA_ENV_TEST"));
}

}  // namespace
}  // namespace velmora::platform
