#include "native-messaging/SandboxedBrowsers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/TempDirectory.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(SandboxedBrowsersTest, FindsSnapDataDirectoriesAndSaysAChromiumSnapHasNoRoute) {
  velmora::testing::TempDirectory home;
  EXPECT_TRUE(SandboxedBrowsers::find(home.path()).empty());
  fs::create_directories(home.path() + "/snap/chromium/common/chromium");
  // A file of that name is no data directory.
  std::ofstream(home.path() + "/snap/brave") << "";

  const auto found = SandboxedBrowsers::find(home.path());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].directory, home.path() + "/snap/chromium");

  const std::string snap = SandboxedBrowsers::explanation(found[0], std::nullopt);
  EXPECT_TRUE(
      snap.starts_with("Chromium from Snap (" + home.path() + "/snap/chromium): no route, not installed for it.\n"))
      << snap;
  EXPECT_NE(snap.find("\"apt install chromium\""), std::string::npos) << snap;
  EXPECT_NE(snap.find("--browser flatpak:org.chromium.Chromium"), std::string::npos) << snap;
}

// Firefox from Snap reaches hosts through the native-messaging proxy, which
// reads the ordinary folders: the explanation says whether the proxy's
// service is installed, wherever the session bus would find it.
TEST(SandboxedBrowsersTest, FirefoxSnapIsToldAboutTheProxyAndWhetherItIsInstalled) {
  velmora::testing::TempDirectory home;
  fs::create_directories(home.path() + "/snap/firefox/common/.mozilla");
  const std::string serviceName = "dbus-1/services/org.freedesktop.NativeMessagingProxy.service";
  const struct {
    std::string_view name;
    std::string serviceFolder;  // relative to home; empty: none
    platform::Environment environment;
    bool found;
  } cases[] = {
      {"nowhere", "", {{"XDG_DATA_DIRS", home.path() + "/none"}}, false},
      {"default data home", ".local/share", {{"XDG_DATA_DIRS", home.path() + "/none"}}, true},
      {"XDG_DATA_HOME", "data", {{"XDG_DATA_HOME", home.path() + "/data"}, {"XDG_DATA_DIRS", "/nonexistent"}}, true},
      {"second of XDG_DATA_DIRS", "b", {{"XDG_DATA_DIRS", home.path() + "/a:relative:" + home.path() + "/b"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file;
    if (!c.serviceFolder.empty()) {
      file = home.path() + "/" + c.serviceFolder + "/" + serviceName;
      fs::create_directories(fs::path(file).parent_path());
      std::ofstream(file) << "[D-BUS Service]\n";
    }
    const auto service = SandboxedBrowsers::proxyServiceFile(c.environment, home.path());
    EXPECT_EQ(service.has_value(), c.found);
    if (c.found && service) {
      EXPECT_EQ(*service, file);
    }
    const auto found = SandboxedBrowsers::find(home.path());
    ASSERT_EQ(found.size(), 1u);
    const std::string text = SandboxedBrowsers::explanation(found[0], service);
    EXPECT_NE(text.find("org.freedesktop.NativeMessagingProxy"), std::string::npos) << text;
    EXPECT_NE(text.find("--user --browser firefox"), std::string::npos) << text;
    EXPECT_NE(text.find(c.found ? "The proxy is installed (" + file + ")" : "The proxy is not installed"),
              std::string::npos)
        << text;
    if (!c.found) {
      EXPECT_NE(text.find("\"apt install firefox-esr\""), std::string::npos) << text;
    }
    if (!file.empty()) fs::remove(file);
  }
}

}  // namespace
}  // namespace velmora
