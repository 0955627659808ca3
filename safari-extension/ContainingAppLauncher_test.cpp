#include "safari-extension/ContainingAppLauncher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/testing/TempDirectory.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(ContainingAppLauncherTest, TheAppLiesThreeLevelsAboveTheExtensionBundle) {
  const struct {
    std::string_view extensionBundle;
    std::string_view app;
  } kCases[] = {
      {"/Applications/Velmora.app/Contents/PlugIns/VelmoraSafari.appex", "/Applications/Velmora.app"},
      {"/Applications/Velmora.app/Contents/PlugIns/VelmoraSafari.appex/", "/Applications/Velmora.app"},
      {"/Contents/PlugIns/VelmoraSafari.appex", "/"},
      {"/opt/velmora/VelmoraSafari", "/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.extensionBundle);
    EXPECT_EQ(ContainingAppLauncher::containingAppURL(c.extensionBundle), c.app);
    EXPECT_EQ(ContainingAppLauncher(std::string(c.extensionBundle), [](std::string_view) {}).appURL, c.app);
  }
}

// An application bundle with the extension inside, laid out on disk as it
// is installed: Velmora.app/Contents/MacOS/Velmora and
// Velmora.app/Contents/PlugIns/VelmoraSafari.appex/Contents/MacOS/VelmoraSafari.
// Launches go to a recorder, not to the workspace.
class ContainingAppLauncherLaunchTest : public ::testing::Test {
 protected:
  ContainingAppLauncherLaunchTest()
      : app_(directory_.path() + "/Velmora.app"), extension_(app_ + "/Contents/PlugIns/VelmoraSafari.appex") {
    fs::create_directories(extension_ + "/Contents/MacOS");
    std::ofstream(extension_ + "/Contents/MacOS/VelmoraSafari") << "extension";
    fs::create_directories(app_ + "/Contents/MacOS");
    std::ofstream(executable()) << "#!/bin/sh\n";
    fs::permissions(executable(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  }

  std::string executable() const { return app_ + "/Contents/MacOS/Velmora"; }

  ContainingAppLauncher launcher(std::string extensionBundle,
                                 std::chrono::steady_clock::duration interval = std::chrono::hours(1)) {
    return ContainingAppLauncher(
        std::move(extensionBundle),
        [this](std::string_view line) {
          const std::lock_guard hold(lock_);
          logLines_.emplace_back(line);
        },
        [this](const std::string& appURL, const platform::Workspace::OpenConfiguration& configuration) {
          const std::lock_guard hold(lock_);
          opened_.push_back(appURL);
          configurations_.push_back(configuration);
        },
        interval);
  }

  testing::TempDirectory directory_;
  const std::string app_;
  const std::string extension_;

  std::mutex lock_;  // guards the records below
  std::vector<std::string> logLines_;
  std::vector<std::string> opened_;
  std::vector<platform::Workspace::OpenConfiguration> configurations_;
};

TEST_F(ContainingAppLauncherLaunchTest, OpensTheAppHiddenInTheBackgroundOncePerInterval) {
  const ContainingAppLauncher launcher = this->launcher(extension_);
  launcher.launch();
  launcher.launch();
  ASSERT_EQ(opened_, std::vector<std::string>{app_});
  EXPECT_FALSE(configurations_[0].activates);
  EXPECT_FALSE(configurations_[0].addsToRecentItems);
  EXPECT_TRUE(configurations_[0].hides);
  EXPECT_TRUE(logLines_.empty());

  const ContainingAppLauncher eager = this->launcher(extension_, std::chrono::steady_clock::duration::zero());
  eager.launch();
  eager.launch();
  EXPECT_EQ(opened_.size(), 3u);
}

TEST_F(ContainingAppLauncherLaunchTest, StartsNothingOutsideARealBundleOrForAnExecutableOthersControl) {
  const std::string extensionElsewhere = app_ + "/Contents/Resources/VelmoraSafari.appex";
  fs::create_directories(extensionElsewhere + "/Contents/MacOS");
  const std::string bareExtension = app_ + "/Contents/PlugIns/Bare.appex";
  std::ofstream(bareExtension) << "an executable, not a bundle";
  const std::string elsewhere = directory_.path() + "/elsewhere";
  std::ofstream(elsewhere) << "#!/bin/sh\n";

  const struct {
    std::string_view name;
    std::function<void()> arrange;
    std::string extensionBundle;
    std::string_view reason;
  } kCases[] = {
      {"extension outside PlugIns", [] {}, extensionElsewhere, "is not an app extension"},
      {"extension that is no bundle", [] {}, bareExtension, "is not an app extension"},
      {"executable missing", [&] { fs::remove(executable()); }, extension_, "No such file or directory"},
      {"executable writable by the group",
       [&] { fs::permissions(executable(), fs::perms::group_write, fs::perm_options::add); }, extension_,
       "may be written by group or others"},
      {"executable writable by others",
       [&] { fs::permissions(executable(), fs::perms::others_write, fs::perm_options::add); }, extension_,
       "may be written by group or others"},
      {"executable is a link",
       [&] {
         fs::remove(executable());
         fs::create_symlink(elsewhere, executable());
       },
       extension_, "is not a regular file"},
      {"executable is a directory",
       [&] {
         fs::remove(executable());
         fs::create_directory(executable());
       },
       extension_, "is not a regular file"},
      {"executable of another user", [&] { ASSERT_EQ(::chown(executable().c_str(), 65534, 65534), 0); }, extension_,
       "belongs to another user"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.name == "executable of another user" && ::getuid() != 0) continue;  // only root can give files away
    fs::remove_all(executable());
    std::ofstream(executable()) << "#!/bin/sh\n";
    fs::permissions(executable(), fs::perms::owner_all);
    c.arrange();
    logLines_.clear();
    const ContainingAppLauncher launcher = this->launcher(c.extensionBundle);
    launcher.launch();
    launcher.launch();
    EXPECT_TRUE(opened_.empty());
    ASSERT_EQ(logLines_.size(), 1u) << "said once";
    EXPECT_TRUE(logLines_[0].starts_with("Velmora is not started: ")) << logLines_[0];
    EXPECT_NE(logLines_[0].find(c.reason), std::string::npos) << logLines_[0];
  }
}

}  // namespace
}  // namespace velmora
