#include "native-messaging/Installation.h"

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
using nlohmann::json;
using testing::putFile;
using testing::readFile;

// A temporary home with browsers' user data directories and a bridge to
// point them at.
class InstallationTest : public ::testing::Test {
 protected:
  InstallationTest() {
    fs::create_directories(home + "/bin");
    putFile(bridge, "#!/bin/sh\n");
    fs::permissions(bridge, fs::perms::owner_all);
  }

  // Creating the directory is all it takes for browsersInUse to list the browser. The result of
  // find is dereferenced unchecked, so the key must be one the table knows.
  void useBrowser(std::string_view key) {
    fs::create_directories(BrowserTable::userDataDirectory(*BrowserTable::find(key), homes));
  }

  // Only builds the path; neither the file nor its directory need exist. The key must be known to
  // the table, as in useBrowser.
  std::string userManifest(std::string_view key, std::string_view name) const {
    return BrowserTable::userManifestDirectory(*BrowserTable::find(key), homes) + "/" + HostManifest::fileName(name);
  }

  // Keeps the order of the steps. For leftAlone and failed the strings are reasons rather than
  // bare paths, as Step::text holds either.
  static std::vector<std::string> paths(const Installation::Report& report, Step::Kind kind) {
    std::vector<std::string> result;
    for (const Step& step : report.steps) {
      if (step.kind == kind) result.push_back(step.text);
    }
    return result;
  }

  // Looks up the browsers anew on each call, so directories created since the last install count.
  // Uses the default options, hence no force and no extra extensions.
  Installation::Report installInUse() {
    const auto browsers = Installation::browsersInUse(homes);
    return Installation::installForUser(browsers, homes, bridge);
  }

  // Members are initialised in the order of declaration and each initialiser below reads members
  // above it, so this order must stay. Being first, the directory is also destroyed last.
  velmora::testing::TempDirectory directory;
  std::string home = directory.path();
  std::string configurationHome = home + "/.config";
  BrowserTable::Homes homes{home, configurationHome, configurationHome};
  std::string bridge = home + "/bin/velmora-bridge";
};

// The expected list goes browser by browser, with the current host name before the legacy one: two
// browsers give four files.
TEST_F(InstallationTest, UserInstallWritesBothNamesForEachBrowserInUse) {
  useBrowser("chromium");
  useBrowser("brave");
  const auto report = installInUse();
  EXPECT_FALSE(report.failed()) << report.text();
  const std::vector<std::string> expected = {
      userManifest("chromium", Branding::hostID), userManifest("chromium", Branding::legacyHostID),
      userManifest("brave", Branding::hostID), userManifest("brave", Branding::legacyHostID)};
  EXPECT_EQ(paths(report, Step::Kind::wrote), expected);
  // The wrote steps already match, so an equal total shows that no step of another kind was
  // reported.
  EXPECT_EQ(report.steps.size(), expected.size());
  // The 6 is the length of "wrote " and the 1 is the line break, so exactly the first line of the
  // text is compared.
  EXPECT_EQ(report.text().substr(0, 6 + expected[0].size() + 1), "wrote " + expected[0] + "\n");
  for (const std::string& path : expected) {
    SCOPED_TRACE(path);
    const auto manifest = ManifestFile::read(path);
    // The result of read is nested, and both layers must hold a value before the double
    // dereference below.
    ASSERT_TRUE(manifest.has_value() && manifest->has_value());
    // The name a manifest states has to agree with its file name, so the name to check for is
    // recovered from the end of the path.
    const std::string name = path.ends_with(HostManifest::fileName(Branding::hostID))
                                 ? std::string(Branding::hostID)
                                 : std::string(Branding::legacyHostID);
    // Comparing with an empty list, rather than asking whether it is empty, makes a failure print
    // the problems found.
    EXPECT_EQ(HostManifest::problems(**manifest, name, Branding::chromeExtensionIDs()), std::vector<std::string>());
    EXPECT_EQ(HostManifest::programPath(**manifest), bridge);
  }
  // Browsers that are not in use get nothing.
  EXPECT_FALSE(fs::exists(BrowserTable::userDataDirectory(*BrowserTable::find("google-chrome"), homes)));
}

TEST_F(InstallationTest, UninstallRemovesExactlyWhatInstallWrote) {
  useBrowser("chromium");
  useBrowser("google-chrome");
  const auto installed = installInUse();
  ASSERT_FALSE(installed.failed()) << installed.text();
  // Files of others beside ours, and one of another program in place of one
  // of ours (installed after us).
  const std::string neighbour = userManifest("chromium", "org.example.other");
  putFile(neighbour, R"({"name":"org.example.other","path":"/usr/bin/other"})");
  const std::string foreign = userManifest("google-chrome", Branding::legacyHostID);
  const std::string theirs = R"({"name":"com.quenlark.bridge","path":"/opt/quenlark/host"})";
  putFile(foreign, theirs);

  const auto removed = Installation::uninstallForUser(homes);
  EXPECT_FALSE(removed.failed()) << removed.text();
  std::vector<std::string> expected = paths(installed, Step::Kind::wrote);
  std::erase(expected, foreign);
  EXPECT_EQ(paths(removed, Step::Kind::removed), expected);
  ASSERT_EQ(paths(removed, Step::Kind::leftAlone).size(), 1u);
  EXPECT_EQ(paths(removed, Step::Kind::leftAlone)[0],
            foreign + " belongs to another program (it starts /opt/quenlark/host)");
  for (const std::string& path : expected) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_EQ(readFile(foreign), theirs);
  EXPECT_TRUE(fs::exists(neighbour));
  // Nothing left of ours: a second uninstall has nothing to do.
  EXPECT_EQ(Installation::uninstallForUser(homes).steps.size(), 1u);
}

TEST_F(InstallationTest, TheFormerProductsOwnManifestStays) {
  useBrowser("chromium");
  const std::string legacy = userManifest("chromium", Branding::legacyHostID);
  const std::string theirs = R"({"name":"com.quenlark.bridge","path":"/opt/quenlark/host"})";
  putFile(legacy, theirs);
  const auto report = installInUse();
  EXPECT_FALSE(report.failed()) << report.text();
  EXPECT_EQ(paths(report, Step::Kind::wrote), std::vector<std::string>{userManifest("chromium", Branding::hostID)});
  EXPECT_EQ(paths(report, Step::Kind::leftAlone).size(), 1u);
  EXPECT_EQ(readFile(legacy), theirs);
}

TEST_F(InstallationTest, NothingIsWrittenForABridgeThatCannotStart) {
  useBrowser("chromium");
  // Takes away the execute bit the constructor set, so the file exists but cannot be started.
  fs::permissions(bridge, fs::perms::owner_read | fs::perms::owner_write);
  // Three ways to be unusable: present but not executable, absent, and a path that is not
  // absolute.
  for (const std::string& path : {bridge, home + "/bin/missing", std::string("bin/velmora-bridge")}) {
    SCOPED_TRACE(path);
    const auto report = Installation::installForUser(Installation::browsersInUse(homes), homes, path);
    EXPECT_TRUE(report.failed());
    EXPECT_TRUE(paths(report, Step::Kind::wrote).empty());
    EXPECT_TRUE(report.text().starts_with("failed: no manifest written: ")) << report.text();
  }
  // The bridge is checked before anything is created, so a refused install does not leave even an
  // empty manifest directory.
  EXPECT_FALSE(fs::exists(BrowserTable::userManifestDirectory(*BrowserTable::find("chromium"), homes)));
}

TEST_F(InstallationTest, SystemInstallBelowARootReachesEverySystemDirectory) {
  const std::string root = home + "/stage";
  const std::string installedBridge = "/usr/libexec/velmora/velmora-bridge";
  putFile(root + installedBridge, "#!/bin/sh\n");
  fs::permissions(root + installedBridge, fs::perms::owner_all);

  const auto report = Installation::installSystemWide(root, installedBridge);
  EXPECT_FALSE(report.failed()) << report.text();
  for (std::string_view browser : {"chromium", "google-chrome", "brave", "microsoft-edge"}) {
    for (std::string_view name : HostManifest::ourHostNames()) {
      const std::string path =
          root + std::string(BrowserTable::find(browser)->systemManifestDirectory) + "/" + HostManifest::fileName(name);
      SCOPED_TRACE(path);
      const auto manifest = ManifestFile::read(path);
      ASSERT_TRUE(manifest.has_value() && manifest->has_value());
      // The path the browser will see, not the staged one.
      EXPECT_EQ(HostManifest::programPath(**manifest), installedBridge);
    }
  }
  EXPECT_EQ(paths(report, Step::Kind::wrote).size(), 2 * BrowserTable::systemManifestDirectories().size());

  const auto diagnosis = Installation::diagnose(homes, root);
  EXPECT_EQ(diagnosis.ready.size(), BrowserTable::knownBrowsers().size()) << diagnosis.text;

  const auto removed = Installation::uninstallSystemWide(root);
  EXPECT_EQ(paths(removed, Step::Kind::removed), paths(report, Step::Kind::wrote));
}

TEST_F(InstallationTest, DiagnoseShowsWhatEachBrowserFinds) {
  useBrowser("chromium");
  useBrowser("google-chrome");
  useBrowser("brave");
  ASSERT_FALSE(installInUse().failed());
  putFile(userManifest("google-chrome", Branding::hostID), "{\"name\": ");
  fs::create_directories(userManifest("vivaldi", Branding::hostID));
  const std::string stoppedBridge = home + "/bin/old/velmora-bridge";
  putFile(stoppedBridge, "");
  putFile(userManifest("brave", Branding::hostID),
          HostManifest::text(*HostManifest::make(Branding::hostID, stoppedBridge, Branding::chromeExtensionIDs())));

  const auto diagnosis = Installation::diagnose(homes, home + "/no-system");
  EXPECT_EQ(diagnosis.ready, std::vector<const BrowserTable::Browser*>{BrowserTable::find("chromium")})
      << diagnosis.text;
  const auto has = [&](const std::string& line) {
    EXPECT_NE(diagnosis.text.find(line), std::string::npos) << "missing line: " << line << "\n" << diagnosis.text;
  };
  has("Chromium (user data directory " + configurationHome + "/chromium)\n");
  has("Microsoft Edge (user data directory " + configurationHome + "/microsoft-edge, absent)\n");
  has("  user:   " + userManifest("chromium", Branding::hostID) + ": parses, starts " + bridge +
      ", which is executable [the one the browser reads]\n");
  has("  system: " + home + "/no-system/etc/chromium/native-messaging-hosts/com.velmora.bridge.json: missing\n");
  has("  user:   " + userManifest("google-chrome", Branding::hostID) +
      ": does not parse: it is not JSON"
      " [the one the browser reads]\n");
  has("  user:   " + userManifest("vivaldi", Branding::hostID) +
      ": cannot be read: it is not a regular file [the one the browser reads]\n");
  has("  user:   " + userManifest("brave", Branding::hostID) + ": parses, but " + stoppedBridge +
      " is not executable [the one the browser reads]\n");
}

// A manifest for a wrapper script is ours by what it says, not by the
// script's name: the next install replaces it and uninstall removes it.
TEST_F(InstallationTest, AWrapperScriptsManifestIsReplacedAndRemovedLikeAnyOfOurs) {
  useBrowser("chromium");
  const std::string wrapper = home + "/bin/run-bridge.sh";
  putFile(wrapper, "#!/bin/sh\nexec " + bridge + " \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  const auto browsers = Installation::browsersInUse(homes);
  ASSERT_FALSE(Installation::installForUser(browsers, homes, wrapper).failed());
  const std::string manifest = userManifest("chromium", Branding::hostID);
  EXPECT_EQ(HostManifest::programPath(**ManifestFile::read(manifest)), wrapper);

  const auto replaced = installInUse();
  EXPECT_EQ(paths(replaced, Step::Kind::wrote).size(), 2u) << replaced.text();
  EXPECT_EQ(HostManifest::programPath(**ManifestFile::read(manifest)), bridge);

  ASSERT_FALSE(Installation::installForUser(browsers, homes, wrapper).failed());
  const auto removed = Installation::uninstallForUser(homes);
  EXPECT_EQ(paths(removed, Step::Kind::removed),
            (std::vector<std::string>{manifest, userManifest("chromium", Branding::legacyHostID)}))
      << removed.text();
}

// A truncated file under our name is what the browser fails on: an install
// says so and fails until --force replaces it; a removal leaves it unless
// forced. Another program's file stays even with --force.
TEST_F(InstallationTest, ABrokenManifestFailsTheInstallUntilForced) {
  useBrowser("chromium");
  const std::string broken = userManifest("chromium", Branding::hostID);
  const std::string truncated =
      HostManifest::text(*HostManifest::make(Branding::hostID, bridge, Branding::chromeExtensionIDs())).substr(0, 40);
  const std::string foreign = userManifest("chromium", Branding::legacyHostID);
  const std::string theirs = R"({"name":"com.quenlark.bridge","path":"/opt/quenlark/host"})";
  putFile(broken, truncated);
  putFile(foreign, theirs);

  const auto refused = installInUse();
  EXPECT_TRUE(refused.failed());
  EXPECT_EQ(refused.text(), "failed: " + broken +
                                " is broken: it is not JSON; a browser fails on it: --force replaces it\n"
                                "left alone: " +
                                foreign + " belongs to another program (it starts /opt/quenlark/host)\n");
  EXPECT_EQ(readFile(broken), truncated);

  const auto kept = Installation::uninstallForUser(homes);
  EXPECT_FALSE(kept.failed());
  EXPECT_EQ(paths(kept, Step::Kind::leftAlone).front(), broken + " is broken: it is not JSON; --force removes it");
  EXPECT_EQ(readFile(broken), truncated);

  const Installation::Options force{.force = true};
  const auto forced = Installation::installForUser(Installation::browsersInUse(homes), homes, bridge, force);
  EXPECT_FALSE(forced.failed()) << forced.text();
  EXPECT_EQ(paths(forced, Step::Kind::wrote), std::vector<std::string>{broken});
  EXPECT_EQ(readFile(foreign), theirs);
  EXPECT_TRUE(Installation::diagnose(homes, home + "/no-system").ready.size() == 1);

  putFile(broken, "[]");
  EXPECT_EQ(paths(Installation::uninstallForUser(homes, force), Step::Kind::removed), std::vector<std::string>{broken});
  EXPECT_EQ(readFile(foreign), theirs);
}

// One extra has the Chromium form and the other repeats an identifier that is allowed anyway.
TEST_F(InstallationTest, ExtraExtensionIDsAreAllowedAndShown) {
  useBrowser("chromium");
  const std::string unpacked(32, 'a');
  const Installation::Options options{.extraExtensionIDs = {unpacked, std::string(Branding::devChromeExtensionID)}};
  ASSERT_FALSE(Installation::installForUser(Installation::browsersInUse(homes), homes, bridge, options).failed());
  const auto manifest = ManifestFile::read(userManifest("chromium", Branding::hostID));
  ASSERT_TRUE(manifest.has_value() && manifest->has_value());
  // Ours first, each origin once.
  const std::vector<std::string> origins = {HostManifest::allowedOrigin(Branding::devChromeExtensionID),
                                            HostManifest::allowedOrigin(unpacked)};
  EXPECT_EQ(HostManifest::allowedOrigins(**manifest), origins);
  // Asks about the extra extension alone, to show that the manifest would be accepted for it too.
  EXPECT_TRUE(HostManifest::problems(**manifest, Branding::hostID, std::vector<std::string_view>{unpacked}).empty());

  const auto diagnosis = Installation::diagnose(homes, home + "/no-system");
  // The leading line break ties the match to the start of a line, so the indentation is checked
  // exactly.
  EXPECT_NE(diagnosis.text.find("\n          allows " + origins[0] + ", " + origins[1] + "\n"), std::string::npos)
      << diagnosis.text;

  const Installation::Options invalid{.extraExtensionIDs = {"not-an-id"}};
  const auto refused = Installation::installForUser(Installation::browsersInUse(homes), homes, bridge, invalid);
  EXPECT_TRUE(refused.failed());
  // An identifier of no known form fails the install before anything is overwritten: the manifest
  // still holds the two origins of the earlier install.
  EXPECT_EQ(HostManifest::allowedOrigins(**ManifestFile::read(userManifest("chromium", Branding::hostID))), origins);
}

// The browser follows a symbolic link to a manifest, so the diagnosis does
// too; one browser can be asked about alone.
TEST_F(InstallationTest, DiagnoseFollowsLinksAndShowsOneBrowserWhenAsked) {
  useBrowser("chromium");
  useBrowser("brave");
  const std::string target = home + "/shared/com.velmora.bridge.json";
  putFile(target, HostManifest::text(*HostManifest::make(Branding::hostID, bridge, Branding::chromeExtensionIDs())));
  const std::string link = userManifest("chromium", Branding::hostID);
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink(target, link);
  const std::string dangling = userManifest("brave", Branding::hostID);
  fs::create_directories(fs::path(dangling).parent_path());
  fs::create_symlink(home + "/gone.json", dangling);

  const std::vector<const BrowserTable::Browser*> chromium = {BrowserTable::find("chromium")};
  const auto diagnosis = Installation::diagnose(homes, home + "/no-system", chromium);
  EXPECT_EQ(diagnosis.ready, chromium) << diagnosis.text;
  EXPECT_EQ(diagnosis.programs, std::vector<std::string>{bridge});
  EXPECT_NE(diagnosis.text.find("  user:   " + link + " -> " + target + ": parses, starts " + bridge +
                                ", which is executable [the one the browser reads]\n"),
            std::string::npos)
      << diagnosis.text;
  EXPECT_EQ(diagnosis.text.find("Brave"), std::string::npos) << diagnosis.text;

  const auto all = Installation::diagnose(homes, home + "/no-system");
  EXPECT_NE(all.text.find("  user:   " + dangling + " -> " + home +
                          "/gone.json: cannot be read: it is a symbolic link to nothing [the one the browser reads]\n"),
            std::string::npos)
      << all.text;
}

// The Firefox family reads per-user manifests below the home directory, and
// allows extensions by add-on id; each browser gets the extra identifiers of
// its own form.
TEST_F(InstallationTest, FirefoxFamilyManifestsLieBelowTheHomeAndAllowTheAddOn) {
  useBrowser("chromium");
  fs::create_directories(home + "/.librewolf");
  // Newer Firefox releases keep their profiles below $XDG_CONFIG_HOME.
  fs::create_directories(configurationHome + "/mozilla/firefox");
  // LibreWolf's directory was made before Firefox's, yet the result has Firefox first: the order
  // is the table's, not that of creation.
  const auto inUse = Installation::browsersInUse(homes);
  EXPECT_EQ(inUse,
            (std::vector<const BrowserTable::Browser*>{BrowserTable::find("chromium"), BrowserTable::find("firefox"),
                                                       BrowserTable::find("librewolf")}));

  const std::string unpacked(32, 'a');
  const std::string addon = "{0b9a7c2e-1d3f-4a5b-8c6d-7e8f9a0b1c2d}";
  // One extra of each form in a single list; the install must sort them out per browser without
  // failing on the one that does not fit.
  const Installation::Options options{.extraExtensionIDs = {unpacked, addon}};
  const auto report = Installation::installForUser(inUse, homes, bridge, options);
  EXPECT_FALSE(report.failed()) << report.text();
  // The profile directory lies below the configuration home, but the manifests still go below
  // ~/.mozilla, which the install has to create.
  const std::string firefox = home + "/.mozilla/native-messaging-hosts/";
  const std::string librewolf = home + "/.librewolf/native-messaging-hosts/";
  EXPECT_EQ(paths(report, Step::Kind::wrote),
            (std::vector<std::string>{userManifest("chromium", Branding::hostID),
                                      userManifest("chromium", Branding::legacyHostID),
                                      firefox + "com.velmora.bridge.json", firefox + "com.quenlark.bridge.json",
                                      librewolf + "com.velmora.bridge.json", librewolf + "com.quenlark.bridge.json"}));

  const json gecko = **ManifestFile::read(firefox + "com.velmora.bridge.json");
  // Compares the whole object, so a stray key such as allowed_origins, or the Chromium identifier
  // among the add-ons, would fail here.
  EXPECT_EQ(gecko, (json{{"name", Branding::hostID},
                         {"description", HostManifest::description()},
                         {"path", bridge},
                         {"type", "stdio"},
                         {"allowed_extensions", {Branding::geckoAddonID, addon}}}));
  const json chromium = **ManifestFile::read(userManifest("chromium", Branding::hostID));
  EXPECT_EQ(HostManifest::allowedOrigins(chromium),
            (std::vector<std::string>{HostManifest::allowedOrigin(Branding::devChromeExtensionID),
                                      HostManifest::allowedOrigin(unpacked)}));

  // No extras are passed to the removal, so manifests that allow additional extensions are still
  // recognised as ours.
  const auto removed = Installation::uninstallForUser(homes);
  EXPECT_EQ(paths(removed, Step::Kind::removed), paths(report, Step::Kind::wrote));
}

// Another program's manifest under our name stays, --force or not; a broken
// one fails the install with its path until --force replaces it.
TEST_F(InstallationTest, AFirefoxManifestNotOursStaysAndABrokenOneIsNamed) {
  fs::create_directories(home + "/.mozilla/firefox");
  const std::string directory = home + "/.mozilla/native-messaging-hosts/";
  const std::string theirs = R"({"name":"com.velmora.bridge","path":"/opt/other/host","allowed_extensions":[]})";
  putFile(directory + "com.velmora.bridge.json", theirs);
  putFile(directory + "com.quenlark.bridge.json", "{\"name\": ");

  const auto refused = Installation::installForUser(Installation::browsersInUse(homes), homes, bridge);
  EXPECT_TRUE(refused.failed());
  EXPECT_EQ(refused.text(), "left alone: " + directory +
                                "com.velmora.bridge.json belongs to another program (it starts /opt/other/host)\n"
                                "failed: " +
                                directory +
                                "com.quenlark.bridge.json is broken: it is not JSON; a browser fails on it: --force "
                                "replaces it\n");
  const auto forced = Installation::installForUser(Installation::browsersInUse(homes), homes, bridge,
                                                   Installation::Options{.force = true});
  EXPECT_FALSE(forced.failed()) << forced.text();
  EXPECT_EQ(paths(forced, Step::Kind::wrote), std::vector<std::string>{directory + "com.quenlark.bridge.json"});
  EXPECT_EQ(readFile(directory + "com.velmora.bridge.json"), theirs);
}

// Firefox takes the first manifest that is valid and allows the add-on:
// past a per-user one for other add-ons, it reads the system one.
TEST_F(InstallationTest, DiagnoseShowsTheFirefoxManifestThatAllowsTheAddOn) {
  const std::string root = home + "/root";
  const std::string installedBridge = "/usr/libexec/velmora/velmora-bridge";
  putFile(root + installedBridge, "#!/bin/sh\n");
  fs::permissions(root + installedBridge, fs::perms::owner_all);
  ASSERT_FALSE(Installation::installSystemWide(root, installedBridge).failed());
  const std::vector<std::string_view> others = {"other@example.org"};
  const std::string user = home + "/.mozilla/native-messaging-hosts/com.velmora.bridge.json";
  putFile(user, HostManifest::text(*HostManifest::make(Branding::hostID, bridge, others, HostManifest::Family::gecko)));

  const std::vector<const BrowserTable::Browser*> firefox = {BrowserTable::find("firefox")};
  const auto diagnosis = Installation::diagnose(homes, root, firefox);
  EXPECT_EQ(diagnosis.ready, firefox) << diagnosis.text;
  EXPECT_EQ(diagnosis.programs, std::vector<std::string>{installedBridge});
  EXPECT_EQ(diagnosis.manifests,
            std::vector<std::string>{"/usr/lib/mozilla/native-messaging-hosts/com.velmora.bridge.json"});
  for (const std::string& line : {
           "  user:   " + user + ": parses, but it does not allow the add-on \"extension@velmora.app\"\n",
           std::string("          allows other@example.org\n"),
           "  system: " + root + "/usr/lib/mozilla/native-messaging-hosts/com.velmora.bridge.json: parses, starts " +
               installedBridge + ", which is executable [the one the browser reads]\n",
           std::string("          allows extension@velmora.app\n"),
           "  system: " + root + "/usr/lib64/mozilla/native-messaging-hosts/com.velmora.bridge.json: missing\n",
       }) {
    EXPECT_NE(diagnosis.text.find(line), std::string::npos) << "missing: " << line << diagnosis.text;
  }
}

}  // namespace
}  // namespace velmora
