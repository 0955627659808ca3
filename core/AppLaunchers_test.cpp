#include "core/AppLaunchers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "VelmoraWire/testing/TempDirectory.h"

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
  const auto record = [&](const std::string& path, const std::vector<std::string>& arguments) {
    calls.emplace_back(path, arguments);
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

std::string readWhenPresent(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    if (content.str().ends_with("done\n")) return content.str();
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// Children of this process that have ended but were not reaped.
int zombieChildren() {
  int zombies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state == 'Z' && parent == ::getpid()) ++zombies;
  }
  return zombies;
}

TEST(AppLaunchersTest, SpawnDetachesStreamsAndReaps) {
  testing::TempDirectory directory;
  const std::string script = directory.path() + "/child.sh";
  const std::string report = directory.path() + "/report";
  // The shell's own streams, read before anything is redirected.
  std::ofstream(script) << "#!/bin/sh\n"
                           "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
                           "printf 'args:%s\\n%s\\n%s\\ndone\\n' \"$*\" \"$in\" \"$out\" > "
                        << report << "\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  OpenAppLauncher::spawn(script, {"-g", "-b", "app.velmora.mac"});
  const std::string content = readWhenPresent(report);
  EXPECT_EQ(content, "args:-g -b app.velmora.mac\n/dev/null\n/dev/null\ndone\n");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (zombieChildren() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(zombieChildren(), 0);
  OpenAppLauncher::spawn(directory.path() + "/missing", {});  // dropped without a trace
}

}  // namespace
}  // namespace velmora
