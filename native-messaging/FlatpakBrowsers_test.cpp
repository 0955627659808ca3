#include "native-messaging/FlatpakBrowsers.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(FlatpakBrowsersTest, AppIdsFollowFlatpaksRules) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"org.mozilla.firefox", true},
      {"io.github.ungoogled_software.ungoogled_chromium", true},
      {"io.gitlab.librewolf-community", true},
      {"org.mozilla", false},
      {"", false},
      {"org..firefox", false},
      {"org.mozilla.", false},
      {".org.mozilla", false},
      {"org.2mozilla.firefox", false},
      {"org.mo-zilla.firefox", false},
      {"org.mozilla.fire fox", false},
      {"org.mozilla.firefox/../..", false},
      {"org.mozilla.f\xc3\xbc", false},
      {"org.mozilla." + std::string(243, 'a'), true},
      {"org.mozilla." + std::string(244, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(FlatpakBrowsers::isValidAppID(c.id), c.valid);
  }
  for (const auto& browser : FlatpakBrowsers::knownBrowsers()) {
    EXPECT_TRUE(FlatpakBrowsers::isValidAppID(browser.appID)) << browser.appID;
  }
}

TEST(FlatpakBrowsersTest, EachBrowserKeepsItsManifestsWhereThePackagedOneDoes) {
  const struct {
    std::string_view id;
    std::string_view folder;
  } cases[] = {
      {"org.chromium.Chromium", "config/chromium/NativeMessagingHosts"},
      {"io.github.ungoogled_software.ungoogled_chromium", "config/chromium/NativeMessagingHosts"},
      {"com.google.Chrome", "config/google-chrome/NativeMessagingHosts"},
      {"com.brave.Browser", "config/BraveSoftware/Brave-Browser/NativeMessagingHosts"},
      {"com.microsoft.Edge", "config/microsoft-edge/NativeMessagingHosts"},
      {"com.vivaldi.Vivaldi", "config/vivaldi/NativeMessagingHosts"},
      {"org.mozilla.firefox", ".mozilla/native-messaging-hosts"},
      {"io.gitlab.librewolf-community", ".librewolf/native-messaging-hosts"},
      {"net.waterfox.waterfox", ".waterfox/native-messaging-hosts"},
      {"one.ablaze.floorp", ".floorp/native-messaging-hosts"},
  };
  ASSERT_EQ(FlatpakBrowsers::knownBrowsers().size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto* browser = FlatpakBrowsers::find(c.id);
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(FlatpakBrowsers::manifestFolder(*browser), c.folder);
    EXPECT_EQ(FlatpakBrowsers::appFolder(*browser, "/home/u"), "/home/u/.var/app/" + std::string(c.id));
  }
  EXPECT_EQ(FlatpakBrowsers::find("org.example.Browser"), nullptr);
}

// The script names the bridge so that no path can end the quoting or add a
// command, and only a script of exactly our form reads back as ours.
TEST(FlatpakBrowsersTest, TheScriptQuotesTheBridgeAndReadsBackAsOurs) {
  for (const std::string bridge : {"/usr/libexec/velmora/velmora-bridge", "/home/o'brien/$(rm -rf ~)/velmora-bridge",
                                   "/a b/\"c\"\n;/velmora-bridge"}) {
    SCOPED_TRACE(bridge);
    const std::string text = FlatpakBrowsers::wrapperText(bridge);
    EXPECT_TRUE(text.starts_with("#!/bin/sh\n")) << text;
    EXPECT_NE(text.find("exec flatpak-spawn --host --watch-bus '"), std::string::npos) << text;
    EXPECT_EQ(FlatpakBrowsers::wrapperBridge(text), bridge);
  }
  const std::string ours = FlatpakBrowsers::wrapperText("/usr/bin/velmora-bridge");
  for (const std::string& other : {std::string("#!/bin/sh\nexec something \"$@\"\n"), ours + "rm -rf ~\n",
                                   "#!/bin/bash\n" + ours.substr(10), std::string()}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(FlatpakBrowsers::wrapperBridge(other), std::nullopt);
  }
}

TEST(FlatpakBrowsersTest, ReadsWhetherTheAppMayTalkToFlatpaksHostCommandService) {
  const struct {
    std::string_view name;
    std::string permissions;
    bool allowed;
  } cases[] = {
      {"none at all", "[Context]\nshared=network;ipc;\n", false},
      {"talk", "[Context]\nshared=ipc;\n\n[Session Bus Policy]\norg.freedesktop.Flatpak=talk\n", true},
      {"own", "[Session Bus Policy]\norg.freedesktop.Flatpak=own\n", true},
      {"overridden to none", "[Session Bus Policy]\norg.freedesktop.Flatpak=none\n", false},
      {"another name", "[Session Bus Policy]\norg.freedesktop.Notifications=talk\n", false},
      {"a pattern", "[Session Bus Policy]\norg.freedesktop.*=talk\n", true},
      {"a pattern, but the name none", "[Session Bus Policy]\norg.freedesktop.*=talk\norg.freedesktop.Flatpak=none\n",
       false},
      {"the system bus", "[System Bus Policy]\norg.freedesktop.Flatpak=talk\n", false},
      {"a longer name", "[Session Bus Policy]\norg.freedesktop.FlatpakX=talk\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FlatpakBrowsers::allowsHostCommands(c.permissions), c.allowed);
  }
  EXPECT_EQ(FlatpakBrowsers::allowCommandText(*FlatpakBrowsers::find("org.mozilla.firefox")),
            "flatpak override --user --talk-name=org.freedesktop.Flatpak org.mozilla.firefox");
}

}  // namespace
}  // namespace velmora
