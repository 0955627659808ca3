#include "platform/standins/MainBundle.h"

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

TEST(MainBundleTest, AnExecutableInContentsMacOSBelongsToTheBundleAround) {
  const struct {
    std::string_view executable;
    std::string_view bundle;
  } kCases[] = {
      {"/A/Velmora.app/Contents/PlugIns/S.appex/Contents/MacOS/S", "/A/Velmora.app/Contents/PlugIns/S.appex"},
      {"/A/Velmora.app/Contents/MacOS/Velmora", "/A/Velmora.app"},
      {"/usr/bin/tool", "/usr/bin/tool"},
      {"/A/Contents/MacOS/sub/tool", "/A/Contents/MacOS/sub/tool"},
      {"/Contents/MacOS/tool", "/Contents/MacOS/tool"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(bundleURLForExecutable(c.executable), c.bundle);
  }
}

TEST(MainBundleTest, TheRunningProgramIsItsOwnBundleOutsideOne) {
  // Test programs lie in the build tree, in no bundle.
  EXPECT_TRUE(mainBundleURL().ends_with("/platform_standins_test")) << mainBundleURL();
}

}  // namespace
}  // namespace velmora::platform
