#include "core/session/AppLaunchers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/Files.h"
#include "platform/testing/TempDirectory.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(AppLaunchersTest, EnvironmentPicksTheLauncher) {
  const struct {
    std::string_view name;
    platform::Environment environment;
    bool opens;
  } kCases[] = {
      {"nothing set", {}, true},
      {"no launch", {{"VELMORA_NO_LAUNCH", "1"}}, false},
      {"no launch 0", {{"VELMORA_NO_LAUNCH", "0"}}, true},
      {"no launch true", {{"VELMORA_NO_LAUNCH", "true"}}, true},
      {"no launch blank", {{"VELMORA_NO_LAUNCH", " 1"}}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto launcher = OpenAppLauncher::forEnvironment(c.environment);
    const auto* opener = dynamic_cast<const OpenAppLauncher*>(launcher.get());
    EXPECT_EQ(opener != nullptr, c.opens);
    if (opener != nullptr) {
      EXPECT_EQ(opener->bundleID, "app.velmora.mac");
    } else {
      EXPECT_NE(dynamic_cast<const NoAppLauncher*>(launcher.get()), nullptr);
    }
  }
}

TEST(AppLaunchersTest, LaunchRunsTheOpenCommandOncePerInterval) {
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  const auto record = [&](const std::string& path,
                          const std::vector<std::string>& arguments) -> std::expected<void, std::string> {
    calls.emplace_back(path, arguments);
    return {};
  };
  const OpenAppLauncher launcher("app.velmora.mac", OpenAppLauncher::openCommandBesideThisProgram(), record, 1h);
  launcher.launch();
  launcher.launch();  // the application may still be starting
  ASSERT_EQ(calls.size(), 1u);
  // The open command beside this program, as velmora-open lies beside the bridge.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(calls[0].first, self.substr(0, self.rfind('/')) + "/velmora-open");
  EXPECT_EQ(calls[0].second, (std::vector<std::string>{"-g", "-b", "app.velmora.mac"}));

  const OpenAppLauncher eager("x.y", "/opt/open", record, 0s);
  eager.launch();
  eager.launch();
  EXPECT_EQ(calls.size(), 3u);
}

TEST(AppLaunchersTest, AnOpenCommandThatCannotStartIsLoggedOnceWithItsReason) {
  const testing::TempDirectory directory;
  const std::string notExecutable = directory.path() + "/velmora-open";
  testing::writeFile(notExecutable, "#!/bin/sh\n");
  const struct {
    std::string_view name;
    std::string path;
    std::string_view reason;
  } kCases[] = {
      {"missing", directory.path() + "/missing/velmora-open", "No such file or directory"},
      {"not executable", notExecutable, "Permission denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    const OpenAppLauncher launcher("app.velmora.mac", c.path, OpenAppLauncher::spawn, 0s,
                                   [&](std::string_view line) { lines.emplace_back(line); });
    launcher.launch();
    launcher.launch();
    EXPECT_EQ(lines, std::vector<std::string>{"launch failed: cannot start " + c.path + ": " + std::string(c.reason)});
  }
}

}  // namespace
}  // namespace velmora
