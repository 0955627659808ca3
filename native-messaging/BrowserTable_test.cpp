#include "native-messaging/BrowserTable.h"

#include <gtest/gtest.h>

#include <set>

namespace velmora {
namespace {

using platform::Environment;

TEST(BrowserTableTest, ConfigurationHomeFollowsTheBrowsers) {
  const struct {
    std::string_view name;
    Environment environment;
    std::string expected;
  } kCases[] = {
      {"nothing set", {}, "/home/ada/.config"},
      {"XDG directory", {{"XDG_CONFIG_HOME", "/xdg"}}, "/xdg"},
      {"relative XDG directory ignored", {{"XDG_CONFIG_HOME", "cfg"}}, "/home/ada/.config"},
      {"empty XDG directory ignored", {{"XDG_CONFIG_HOME", ""}}, "/home/ada/.config"},
      {"browser's own setting wins", {{"CHROME_CONFIG_HOME", "/chrome"}, {"XDG_CONFIG_HOME", "/xdg"}}, "/chrome"},
      {"relative browser setting ignored", {{"CHROME_CONFIG_HOME", "chrome"}, {"XDG_CONFIG_HOME", "/xdg"}}, "/xdg"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BrowserTable::configurationHome(c.environment, "/home/ada"), c.expected);
  }
}

TEST(BrowserTableTest, CoversTheBrowsersWeInstallFor) {
  for (std::string_view key : {"chromium", "google-chrome", "google-chrome-beta", "google-chrome-unstable", "brave",
                               "microsoft-edge", "vivaldi", "firefox", "librewolf", "waterfox", "floorp"}) {
    SCOPED_TRACE(key);
    ASSERT_NE(BrowserTable::find(key), nullptr);
  }
  EXPECT_EQ(BrowserTable::find("netscape"), nullptr);

  const auto systemDirectories = BrowserTable::systemManifestDirectories();
  std::set<std::string_view> keys;
  for (const auto& browser : BrowserTable::knownBrowsers()) {
    SCOPED_TRACE(browser.key);
    EXPECT_TRUE(keys.insert(browser.key).second) << "key used twice";
    EXPECT_FALSE(browser.name.empty());
    EXPECT_FALSE(browser.userDataDirectory.starts_with('/'));
    const bool gecko = browser.family == HostManifest::Family::gecko;
    EXPECT_TRUE(browser.systemManifestDirectory.starts_with(gecko ? "/usr/lib/" : "/etc/"));
    EXPECT_EQ(browser.userManifestDirectory.empty(), !gecko);
  }
  EXPECT_EQ(std::set<std::string_view>(systemDirectories.begin(), systemDirectories.end()).size(),
            systemDirectories.size());
}

// Chromium's per-user manifests lie in its user data directory; Firefox's
// below the home directory, wherever it keeps its profiles.
TEST(BrowserTableTest, PerUserManifestsLieWhereEachFamilyLooks) {
  const BrowserTable::Homes homes =
      BrowserTable::homes({{"CHROME_CONFIG_HOME", "/chrome"}, {"XDG_CONFIG_HOME", "/xdg"}}, "/home/ada");
  EXPECT_EQ(homes.configuration, "/chrome");
  EXPECT_EQ(homes.xdgConfiguration, "/xdg");
  EXPECT_EQ(BrowserTable::homes({}, "/home/ada").xdgConfiguration, "/home/ada/.config");
  const auto& brave = *BrowserTable::find("brave");
  EXPECT_EQ(BrowserTable::userDataDirectory(brave, homes), "/chrome/BraveSoftware/Brave-Browser");
  EXPECT_EQ(BrowserTable::userManifestDirectory(brave, homes),
            "/chrome/BraveSoftware/Brave-Browser/NativeMessagingHosts");
  EXPECT_EQ(BrowserTable::find("google-chrome")->systemManifestDirectory, "/etc/opt/chrome/native-messaging-hosts");
  const auto& firefox = *BrowserTable::find("firefox");
  EXPECT_EQ(BrowserTable::userManifestDirectory(firefox, homes), "/home/ada/.mozilla/native-messaging-hosts");
  EXPECT_EQ(firefox.systemManifestDirectory, "/usr/lib/mozilla/native-messaging-hosts");
  EXPECT_EQ(BrowserTable::userManifestDirectory(*BrowserTable::find("librewolf"), homes),
            "/home/ada/.librewolf/native-messaging-hosts");
}

}  // namespace
}  // namespace velmora
