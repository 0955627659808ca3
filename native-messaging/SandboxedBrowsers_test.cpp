#include "native-messaging/SandboxedBrowsers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/TempDirectory.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(SandboxedBrowsersTest, FindsSnapAndFlatpakDataDirectoriesAndSaysWhatWorks) {
  velmora::testing::TempDirectory home;
  EXPECT_TRUE(SandboxedBrowsers::find(home.path()).empty());
  fs::create_directories(home.path() + "/snap/chromium/common/chromium");
  fs::create_directories(home.path() + "/.var/app/org.chromium.Chromium/config/chromium");
  // A file of that name is no data directory.
  fs::create_directories(home.path() + "/.var/app");
  std::ofstream(home.path() + "/.var/app/com.google.Chrome") << "";

  const auto found = SandboxedBrowsers::find(home.path());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].directory, home.path() + "/snap/chromium");
  EXPECT_EQ(found[0].browser->packaging, SandboxedBrowsers::Packaging::snap);
  EXPECT_EQ(found[1].directory, home.path() + "/.var/app/org.chromium.Chromium");
  EXPECT_EQ(found[1].browser->packaging, SandboxedBrowsers::Packaging::flatpak);

  const std::string snap = SandboxedBrowsers::explanation(found[0]);
  EXPECT_TRUE(snap.starts_with("Chromium from Snap (" + home.path() + "/snap/chromium): not installed for it.\n"))
      << snap;
  EXPECT_NE(snap.find("Debian package"), std::string::npos) << snap;
  const std::string flatpak = SandboxedBrowsers::explanation(found[1]);
  EXPECT_TRUE(flatpak.starts_with("Chromium from Flatpak (" + home.path() +
                                  "/.var/app/org.chromium.Chromium): not installed for it.\n"))
      << flatpak;
  EXPECT_NE(flatpak.find("flatpak override --user --talk-name=org.freedesktop.Flatpak org.chromium.Chromium"),
            std::string::npos)
      << flatpak;
}

// Firefox from Snap or Flatpak is found and explained in its own terms: the
// Debian package to use instead, and where its sandbox reads manifests.
TEST(SandboxedBrowsersTest, ExplainsFirefoxInItsOwnTerms) {
  velmora::testing::TempDirectory home;
  fs::create_directories(home.path() + "/snap/firefox/common/.mozilla");
  fs::create_directories(home.path() + "/.var/app/org.mozilla.firefox/.mozilla");
  const auto found = SandboxedBrowsers::find(home.path());
  ASSERT_EQ(found.size(), 2u);
  const std::string snap = SandboxedBrowsers::explanation(found[0]);
  EXPECT_TRUE(snap.starts_with("Firefox from Snap (" + home.path() + "/snap/firefox): not installed for it.\n"))
      << snap;
  EXPECT_NE(snap.find("\"apt install firefox-esr\""), std::string::npos) << snap;
  const std::string flatpak = SandboxedBrowsers::explanation(found[1]);
  EXPECT_NE(flatpak.find("point a manifest in " + home.path() +
                         "/.var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts at a script"),
            std::string::npos)
      << flatpak;
}

}  // namespace
}  // namespace velmora
