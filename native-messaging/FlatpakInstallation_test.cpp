#include "native-messaging/FlatpakInstallation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "VelmoraWire/socket/Branding.h"
#include "native-messaging/HostManifest.h"
#include "native-messaging/ManifestFile.h"
#include "platform/testing/Files.h"
#include "platform/testing/TempDirectory.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Installation::Step;
using testing::putFile;
using testing::readFile;

// A home with Flatpak app folders, a bridge, and a stand-in for the flatpak
// program: "info --show-permissions ID" prints permissions/ID (and fails
// for an app without that file, as for one not installed), "override"
// appends its arguments to overrides.
class FlatpakInstallationTest : public ::testing::Test {
 protected:
  FlatpakInstallationTest() {
    putFile(bridge, "#!/bin/sh\n");
    fs::permissions(bridge, fs::perms::owner_all);
    putFile(flatpak,
            "#!/bin/sh\n"
            "case $1 in\n"
            "  info) [ -f '" +
                home +
                "/permissions/'\"$3\" ] || { echo \"error: $3 not installed\" >&2; exit 1; }\n"
                "        cat '" +
                home +
                "/permissions/'\"$3\" ;;\n"
                "  override) echo \"$@\" >>'" +
                home +
                "/overrides' ;;\n"
                "  *) exit 3 ;;\n"
                "esac\n");
    fs::permissions(flatpak, fs::perms::owner_all);
  }

  // An installed app, allowed to start host programs or not, that has run
  // once (its app folder exists).
  const FlatpakBrowsers::Browser& useApp(std::string_view id, bool allowed) {
    putFile(home + "/permissions/" + std::string(id),
            allowed ? "[Session Bus Policy]\norg.freedesktop.Flatpak=talk\n" : "[Context]\nshared=ipc;\n");
    fs::create_directories(appFolder(id));
    return *FlatpakBrowsers::find(id);
  }

  std::string appFolder(std::string_view id) const { return home + "/.var/app/" + std::string(id); }
  std::string manifest(std::string_view id, std::string_view name = Branding::hostID) const {
    return appFolder(id) + "/" + FlatpakBrowsers::manifestFolder(*FlatpakBrowsers::find(id)) + "/" +
           HostManifest::fileName(name);
  }
  std::string wrapper(std::string_view id) const { return appFolder(id) + "/velmora-bridge-flatpak"; }

  FlatpakInstallation::Install install(std::vector<const FlatpakBrowsers::Browser*> browsers, bool force = false,
                                       FlatpakInstallation::Request request = {}) {
    Installation::Options options;
    options.force = force;
    return FlatpakInstallation::install(browsers, settings, bridge, options, request);
  }

  velmora::testing::TempDirectory directory;
  std::string home = directory.path();
  std::string bridge = home + "/bin/velmora-bridge";
  std::string flatpak = home + "/bin/flatpak";
  FlatpakInstallation::Settings settings{home, flatpak};
};

TEST_F(FlatpakInstallationTest, WritesTheScriptAndManifestsNamingItAndSaysWhatToAllow) {
  const auto& firefox = useApp("org.mozilla.firefox", false);
  const auto& chromium = useApp("org.chromium.Chromium", true);
  EXPECT_EQ(FlatpakInstallation::browsersInUse(home),
            (std::vector<const FlatpakBrowsers::Browser*>{&chromium, &firefox}));

  const auto installed = install({&firefox, &chromium});
  EXPECT_FALSE(installed.report.failed()) << installed.report.text();
  for (std::string_view id : {"org.mozilla.firefox", "org.chromium.Chromium"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(FlatpakBrowsers::wrapperBridge(readFile(wrapper(id))), bridge);
    EXPECT_EQ(ManifestFile::programProblem(wrapper(id)), std::nullopt);
    for (std::string_view name : HostManifest::ourHostNames()) {
      const auto read = ManifestFile::read(manifest(id, name));
      ASSERT_TRUE(read && *read) << manifest(id, name);
      EXPECT_EQ(HostManifest::programPath(**read), wrapper(id));
    }
  }
  // Only Firefox may not start host programs yet: one note, and no change.
  ASSERT_EQ(installed.notes.size(), 1u);
  EXPECT_NE(installed.notes[0].find("\"flatpak override --user --talk-name=org.freedesktop.Flatpak "
                                    "org.mozilla.firefox\" (the app may then run any program outside its sandbox"),
            std::string::npos)
      << installed.notes[0];
  EXPECT_FALSE(fs::exists(home + "/overrides"));

  const auto diagnosis = FlatpakInstallation::diagnose(FlatpakInstallation::browsersInUse(home), settings);
  EXPECT_EQ(diagnosis.ready, (std::vector<const FlatpakBrowsers::Browser*>{&chromium})) << diagnosis.text;
  EXPECT_NE(diagnosis.text.find("  script:     " + wrapper("org.mozilla.firefox") + ": ours, starts " + bridge),
            std::string::npos)
      << diagnosis.text;
  EXPECT_NE(diagnosis.text.find("  permission: org.mozilla.firefox may not talk to org.freedesktop.Flatpak"),
            std::string::npos)
      << diagnosis.text;

  // Asked to, it runs the command for the user.
  const auto allowed = install({&firefox}, false, {.allowHostCommands = true});
  EXPECT_FALSE(allowed.report.failed()) << allowed.report.text();
  EXPECT_EQ(readFile(home + "/overrides"), "override --user --talk-name=org.freedesktop.Flatpak org.mozilla.firefox\n");

  const auto removed = FlatpakInstallation::uninstall(settings, {});
  EXPECT_FALSE(removed.failed()) << removed.text();
  for (std::string_view id : {"org.mozilla.firefox", "org.chromium.Chromium"}) {
    EXPECT_FALSE(fs::exists(wrapper(id))) << id;
    EXPECT_FALSE(fs::exists(manifest(id))) << id;
    EXPECT_TRUE(fs::is_directory(appFolder(id))) << id;
  }
}

TEST_F(FlatpakInstallationTest, LeavesOtherProgramsFilesAloneUnlessForced) {
  const auto& firefox = useApp("org.mozilla.firefox", true);
  const std::string foreignScript = "#!/bin/sh\nexec flatpak-spawn --host /usr/bin/other-host \"$@\"\n";
  const std::string foreignManifest =
      R"({"name":"com.velmora.bridge","description":"someone else's","path":"/x","type":"stdio","allowed_extensions":[]})";
  putFile(wrapper("org.mozilla.firefox"), foreignScript);
  putFile(manifest("org.mozilla.firefox"), foreignManifest);

  const auto refused = install({&firefox});
  EXPECT_EQ(refused.report.steps[0].kind, Step::Kind::leftAlone) << refused.report.text();
  EXPECT_NE(refused.report.steps[0].text.find("belongs to another program; --force replaces it"), std::string::npos);
  EXPECT_EQ(readFile(wrapper("org.mozilla.firefox")), foreignScript);
  EXPECT_EQ(readFile(manifest("org.mozilla.firefox")), foreignManifest);
  const auto kept = FlatpakInstallation::uninstall(settings, {});
  EXPECT_EQ(readFile(wrapper("org.mozilla.firefox")), foreignScript) << kept.text();
  EXPECT_EQ(readFile(manifest("org.mozilla.firefox")), foreignManifest) << kept.text();

  // --force replaces the script; another program's manifest stays, as in
  // every browser's folder.
  const auto forced = install({&firefox}, true);
  EXPECT_EQ(FlatpakBrowsers::wrapperBridge(readFile(wrapper("org.mozilla.firefox"))), bridge) << forced.report.text();
  EXPECT_EQ(readFile(manifest("org.mozilla.firefox")), foreignManifest);

  // A link at the script's name is never replaced or removed.
  fs::remove(wrapper("org.mozilla.firefox"));
  fs::create_symlink(bridge, wrapper("org.mozilla.firefox"));
  install({&firefox}, true);
  EXPECT_TRUE(fs::is_symlink(wrapper("org.mozilla.firefox")));
  Installation::Options force;
  force.force = true;
  EXPECT_EQ(FlatpakInstallation::uninstall(settings, force).steps.back().kind, Step::Kind::leftAlone);
  EXPECT_TRUE(fs::is_symlink(wrapper("org.mozilla.firefox")));
}

TEST_F(FlatpakInstallationTest, RefusesAnAppFolderThatLeadsOutOfVarApp) {
  const auto& chromium = *FlatpakBrowsers::find("org.chromium.Chromium");
  putFile(home + "/permissions/org.chromium.Chromium", "[Session Bus Policy]\norg.freedesktop.Flatpak=talk\n");
  fs::create_directories(home + "/.var/app");
  fs::create_directories(home + "/elsewhere");
  fs::create_directory_symlink(home + "/elsewhere", appFolder("org.chromium.Chromium"));

  const auto installed = install({&chromium});
  EXPECT_TRUE(installed.report.failed());
  ASSERT_EQ(installed.report.steps.size(), 1u) << installed.report.text();
  EXPECT_NE(installed.report.steps[0].text.find("leads out of " + home + "/.var/app"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(home + "/elsewhere"));
  const auto diagnosis = FlatpakInstallation::diagnose(std::vector{&chromium}, settings);
  EXPECT_TRUE(diagnosis.ready.empty());
  EXPECT_NE(diagnosis.text.find("leads out of"), std::string::npos) << diagnosis.text;
  EXPECT_EQ(FlatpakInstallation::uninstall(settings, {}).steps.at(0).kind, Step::Kind::leftAlone);

  // A link inside the app folder leads to its place inside the folder.
  fs::remove(appFolder("org.chromium.Chromium"));
  fs::create_directories(appFolder("org.chromium.Chromium"));
  fs::create_directory_symlink(home + "/elsewhere", appFolder("org.chromium.Chromium") + "/config");
  EXPECT_FALSE(install({&chromium}).report.failed());
  EXPECT_TRUE(fs::is_empty(home + "/elsewhere"));
}

TEST_F(FlatpakInstallationTest, WritesNothingForAnAppNotInstalledOrWithoutFlatpak) {
  const auto& firefox = *FlatpakBrowsers::find("org.mozilla.firefox");
  fs::create_directories(appFolder("org.mozilla.firefox"));
  const struct {
    std::string_view name;
    std::optional<std::string> flatpak;
    std::string_view says;
  } cases[] = {
      {"not installed", flatpak, "org.mozilla.firefox is not installed as a Flatpak app: nothing written for it"},
      {"no flatpak", std::nullopt, "flatpak is not installed (no flatpak on PATH): nothing written for it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.flatpak = c.flatpak;
    const auto installed = install({&firefox});
    ASSERT_EQ(installed.report.steps.size(), 1u) << installed.report.text();
    EXPECT_EQ(installed.report.steps[0].kind, Step::Kind::failed);
    EXPECT_EQ(installed.report.steps[0].text, c.says);
    EXPECT_TRUE(fs::is_empty(appFolder("org.mozilla.firefox")));
    // Found by its folder rather than named, it does not fail the install.
    const auto found = install({&firefox}, false, {.named = false});
    ASSERT_EQ(found.report.steps.size(), 1u) << found.report.text();
    EXPECT_EQ(found.report.steps[0].kind, Step::Kind::leftAlone);
    EXPECT_EQ(found.report.steps[0].text, c.says);
  }
}

}  // namespace
}  // namespace velmora
