#include "platform/MainBundle.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(MainBundleTest, InfoDictionaryIsFixedAtBuildTime) {
  const auto& info = mainBundleInfoDictionary();
  ASSERT_TRUE(info.contains("CFBundleIdentifier"));
  EXPECT_EQ(info.at("CFBundleIdentifier"), "app.velmora.test");
  // Without a team identifier at configure time the key is absent, not empty.
  if (auto team = info.find("VelmoraTeamID"); team != info.end()) {
    EXPECT_FALSE(team->second.get<std::string>().empty());
  }
}

}  // namespace
}  // namespace velmora::platform
