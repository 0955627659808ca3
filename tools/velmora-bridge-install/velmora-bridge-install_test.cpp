// velmora-bridge-install run as a user runs it, in a temporary home, and
// `cmake --install` staging the programs and the system manifests.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "VelmoraWire/socket/Branding.h"
#include "native-messaging/BrowserTable.h"
#include "native-messaging/HostManifest.h"
#include "native-messaging/ManifestFile.h"
#include "platform/codesigning/CodeSigning.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/TempDirectory.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ExitStatus;

// The limit run() uses unless told otherwise. The cmake --install test passes installPatience
// instead.
constexpr auto patience = 10s;
// Copying the programs of a sanitizer build takes a while.
constexpr auto installPatience = 60s;

using Outcome = testing::Ran;

Outcome run(const std::string& program, std::vector<std::string> arguments, std::vector<std::string> environment,
            std::chrono::milliseconds timeout = patience) {
  ChildProcess::Options options;
  options.arguments = std::move(arguments);
  // Nothing of the test's own home or configuration leaks in; the
  // sanitizers keep the options the test suite runs with.
  if (std::ranges::none_of(environment, [](const std::string& entry) { return entry.starts_with("PATH="); })) {
    environment.push_back("PATH=/usr/bin:/bin");
  }
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  options.environment = std::move(environment);
  return testing::runToEnd(program, options, timeout);
}

// Splits output at newlines. The newline that ends the text gives no empty last element, so
// "a\nb\n" becomes {"a", "b"}. Empty text gives an empty vector, on which front() and back() must
// not be called.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

class InstallProgramTest : public ::testing::Test {
 protected:
  Outcome install(std::vector<std::string> arguments, std::string path = {}) {
    std::vector<std::string> environment = {"HOME=" + home.path(), "CHROME_CONFIG_HOME=" + configurationHome};
    if (!path.empty()) environment.push_back("PATH=" + path);
    return run(VELMORA_BRIDGE_INSTALL_PATH, std::move(arguments), std::move(environment));
  }

  // A stand-in for the flatpak program first on PATH: it knows the apps
  // with a file in permissions/ and prints that file as their permissions.
  std::string fakeFlatpak() {
    const std::string folder = home.path() + "/fake-bin";
    fs::create_directories(folder);
    fs::create_directories(home.path() + "/permissions");
    std::ofstream(folder + "/flatpak") << "#!/bin/sh\n"
                                          "[ \"$1\" = info ] && [ -f '"
                                       << home.path() << "/permissions/'\"$3\" ] && exec cat '" << home.path()
                                       << "/permissions/'\"$3\"\nexit 1\n";
    fs::permissions(folder + "/flatpak", fs::perms::owner_all);
    return folder + ":/usr/bin:/bin";
  }

  // The path at which a per-user manifest is expected for a browser key such as "chromium" and a
  // host name. The result of find() is dereferenced unchecked, so the key must be one the table
  // knows.
  std::string userManifest(std::string_view key, std::string_view name) const {
    return BrowserTable::userManifestDirectory(*BrowserTable::find(key), homes) + "/" + HostManifest::fileName(name);
  }

  // Must stay the first member. Members are initialized in the order they are declared, and both
  // configurationHome and homes call home.path().
  velmora::testing::TempDirectory home;
  // The browsers' own setting, so the test also shows it is followed.
  std::string configurationHome = home.path() + "/browsers";
  // Has to agree with the environment install() passes. If the two differ, userManifest() computes
  // paths the program never writes to.
  BrowserTable::Homes homes{home.path(), configurationHome, home.path() + "/.config"};
};

// Takes one home through install, diagnosis, removal and a second diagnosis. The steps depend on
// each other: the removal is compared with what the install reported, and the last diagnosis needs
// the removal to have happened.
TEST_F(InstallProgramTest, InstallsPerUserReportsItAndRemovesExactlyThat) {
  // A browser counts as in use when its user data directory exists. With these two present and no
  // --browser given, the install should pick exactly Chromium and Edge.
  fs::create_directories(configurationHome + "/chromium");
  fs::create_directories(configurationHome + "/microsoft-edge");

  const Outcome installed = install({"--user", "--bridge", VELMORA_BRIDGE_PATH});
  EXPECT_EQ(installed.status, ExitStatus::exited(0)) << installed.error;
  // Two browsers times two host names gives four lines. The vectors are compared in order, so this
  // also pins the sequence: Chromium before Edge, and the current host name before the legacy one.
  const std::vector<std::string> written = {
      "wrote " + userManifest("chromium", Branding::hostID),
      "wrote " + userManifest("chromium", Branding::legacyHostID),
      "wrote " + userManifest("microsoft-edge", Branding::hostID),
      "wrote " + userManifest("microsoft-edge", Branding::legacyHostID),
  };
  EXPECT_EQ(lines(installed.output), written);

  // Uses the same HOME and CHROME_CONFIG_HOME as install(), so the diagnosis looks at the
  // manifests that were just written.
  const Outcome diagnosed = run(VELMORA_BRIDGE_INSTALL_PATH, {"--diagnose", "--root", home.path()},
                                {"HOME=" + home.path(), "CHROME_CONFIG_HOME=" + configurationHome});
  EXPECT_EQ(diagnosed.status, ExitStatus::exited(0)) << diagnosed.output;
  // One line has to carry the whole finding: the manifest parses, names the bridge given with
  // --bridge, that bridge can be executed, and this is the manifest the browser reads.
  EXPECT_NE(diagnosed.output.find(userManifest("chromium", Branding::hostID) + ": parses, starts " +
                                  VELMORA_BRIDGE_PATH + ", which is executable [the one the browser reads]"),
            std::string::npos)
      << diagnosed.output;
  // The summary is the last line and uses display names, "Chromium, Microsoft Edge", not the table
  // keys used on the command line.
  EXPECT_EQ(lines(diagnosed.output).back(),
            "Ready for " + std::string(Branding::hostID) + " in: Chromium, Microsoft Edge.");

  // Needs neither --bridge nor --browser: the program finds for itself what there is to remove.
  const Outcome removed = install({"--user", "--uninstall"});
  EXPECT_EQ(removed.status, ExitStatus::exited(0)) << removed.error;
  std::vector<std::string> expected;
  // "wrote " is six characters long, so substr(6) leaves the path: "wrote /h/x.json" becomes
  // "removed /h/x.json". Comparing the full list shows that the removal reports the installed
  // files in the same order, with nothing added or left out.
  for (const std::string& line : written) expected.push_back("removed " + line.substr(6));
  EXPECT_EQ(lines(removed.output), expected);
  // The directory itself has to remain, since is_empty throws for a path that does not exist. Just
  // its contents are gone.
  EXPECT_TRUE(fs::is_empty(BrowserTable::userManifestDirectory(*BrowserTable::find("chromium"), homes)));

  // The same command as the earlier diagnosis. With the manifests gone it has to exit with 1
  // instead of 0, so a script can rely on the status without reading the text.
  const Outcome after = run(VELMORA_BRIDGE_INSTALL_PATH, {"--diagnose", "--root", home.path()},
                            {"HOME=" + home.path(), "CHROME_CONFIG_HOME=" + configurationHome});
  EXPECT_EQ(after.status, ExitStatus::exited(1));
  EXPECT_EQ(lines(after.output).back(), "No browser can start a host for " + std::string(Branding::hostID) +
                                            ": install it with \"velmora-bridge-install --user\".");
}

// All cases share one home in which no browser directory is ever created, so they do not depend on
// their order. Status 2 marks arguments that are wrong in themselves, status 1 a well-formed
// request that could not be carried out.
TEST_F(InstallProgramTest, SaysWhatIsMissingInsteadOfInstallingNowhere) {
  // The message is searched for as a part of the output, so an entry may stop early, as "(known:
  // chromium, " does to stay independent of the rest of the browser list. The case with the absent
  // bridge names Chromium explicitly; otherwise it would end at "no browser has a user data
  // directory" and never reach the bridge.
  const struct {
    std::string_view name;
    std::vector<std::string> arguments;
    int status;
    std::string message;
  } kCases[] = {
      {"no browser in use", {"--user", "--bridge", VELMORA_BRIDGE_PATH}, 1, "no browser has a user data directory in "},
      {"bridge that is not there",
       {"--user", "--browser", "chromium", "--bridge", "/nonexistent/velmora-bridge"},
       1,
       "failed: no manifest written: cannot start /nonexistent/velmora-bridge: No such file or directory"},
      {"no mode", {}, 2, "choose one of --user, --system, --diagnose"},
      {"two modes", {"--user", "--system"}, 2, "choose one of --user, --system, --diagnose"},
      {"unknown browser", {"--user", "--browser", "netscape"}, 2, "unknown browser netscape (known: chromium, "},
      {"uninstall with diagnose", {"--diagnose", "--uninstall"}, 2, "--uninstall goes with --user or --system"},
      {"missing value", {"--system", "--root"}, 2, "--root needs a value"},
      {"extension id that is none",
       {"--user", "--extension-id", "ABC"},
       2,
       "velmora-bridge-install: invalid extension identifier ABC: a Chromium-family browser expects an extension id "
       "(32 letters a to p), a Firefox-family browser an add-on id (name@domain or {GUID})\n"},
      {"Chromium extension id for Firefox",
       {"--user", "--browser", "firefox", "--extension-id", std::string(32, 'a')},
       2,
       "velmora-bridge-install: --browser firefox names extensions by an add-on id (name@domain or {GUID}), and " +
           std::string(32, 'a') + " is not one\n"},
      {"add-on id for Chromium",
       {"--user", "--browser", "chromium", "--extension-id", "dev@example.org"},
       2,
       "velmora-bridge-install: --browser chromium names extensions by an extension id (32 letters a to p), and "
       "dev@example.org is not one\n"},
      {"extension id for a removal",
       {"--user", "--uninstall", "--extension-id", std::string(32, 'a')},
       2,
       "--extension-id is for installing"},
  };
  // Both streams are joined before the search because the program uses both: "failed:" lines about
  // a manifest go to standard output, complaints about the request to standard error.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = install(c.arguments);
    EXPECT_EQ(outcome.status, ExitStatus::exited(c.status));
    EXPECT_NE((outcome.output + outcome.error).find(c.message), std::string::npos) << outcome.output << outcome.error;
  }
  // Checked once after all the cases: no failed run may leave a manifest directory behind, not
  // even those that named Chromium.
  EXPECT_FALSE(fs::exists(configurationHome + "/chromium/NativeMessagingHosts"));
}

// A manifest that cannot be written whole (here: past the file-size limit,
// which fails a write as a full disk does) is reported and its temporary
// file removed, instead of the installer being ended by SIGXFSZ halfway.
TEST_F(InstallProgramTest, AManifestPastTheFileSizeLimitFailsAndLeavesNothingBehind) {
  fs::create_directories(configurationHome + "/chromium");
  const Outcome outcome = run("/usr/bin/prlimit",
                              {"--fsize=16", "--", VELMORA_BRIDGE_INSTALL_PATH, "--user", "--browser", "chromium",
                               "--bridge", VELMORA_BRIDGE_PATH},
                              {"HOME=" + home.path(), "CHROME_CONFIG_HOME=" + configurationHome});
  EXPECT_EQ(outcome.status, ExitStatus::exited(1)) << outcome.error;
  const auto reported = lines(outcome.output);
  ASSERT_FALSE(reported.empty());
  EXPECT_TRUE(reported.front().starts_with("failed: ")) << outcome.output;
  const std::string folder = BrowserTable::userManifestDirectory(*BrowserTable::find("chromium"), homes);
  for (const auto& entry : fs::directory_iterator(folder)) ADD_FAILURE() << "left behind: " << entry.path();
}

// --diagnose names the application velmora-open would start (through its
// desktop entry, as GIO finds it) and how the bridge would check it.
TEST_F(InstallProgramTest, DiagnosisNamesTheApplicationOfTheDesktopEntry) {
  const auto diagnose = [&] {
    return run(VELMORA_BRIDGE_INSTALL_PATH, {"--diagnose"},
               {"HOME=" + home.path(), "CHROME_CONFIG_HOME=" + configurationHome,
                "XDG_DATA_DIRS=" + home.path() + "/no-system-data"});
  };
  const Outcome without = diagnose();
  EXPECT_NE(without.output.find("The application: no desktop entry app.velmora.mac.desktop, so velmora-open has "
                                "nothing to start.\n"),
            std::string::npos)
      << without.output;

  const std::string app = home.path() + "/Velmora/velmora";
  fs::create_directories(home.path() + "/Velmora");
  fs::copy_file(VELMORA_STUB_APP_PATH, app);
  fs::create_directories(home.path() + "/.local/share/applications");
  std::ofstream(home.path() + "/.local/share/applications/app.velmora.mac.desktop")
      << "[Desktop Entry]\nType=Application\nName=Velmora\nExec=\"" << app << "\" %U\n";
  const Outcome with = diagnose();
  if (fs::exists(platform::CodeSigning::TrustStore::systemPath())) {
    EXPECT_NE(with.output.find("The application's executable " + app + " is not sealed"), std::string::npos)
        << with.output;
  } else {
    EXPECT_NE(with.output.find("The application: " + app + "; no code-signing trust store is installed at " +
                               platform::CodeSigning::TrustStore::systemPath()),
              std::string::npos)
        << with.output;
  }
}

// What a newcomer meets: a wrapper script given with --bridge, a manifest
// left broken, an unpacked extension of their own.
TEST_F(InstallProgramTest, UndoesAWrapperInstallAndRefusesABrokenManifestUntilForced) {
  // Chromium alone is in use, so two manifests are expected from each install below.
  fs::create_directories(configurationHome + "/chromium");
  const std::string wrapper = home.path() + "/run-bridge.sh";
  // The stream is a temporary that is closed at the end of this statement, so the script is
  // completely on disk before the installer is given it. exec and "$@" hand the process and its
  // arguments on to the real bridge unchanged.
  std::ofstream(wrapper) << "#!/bin/sh\nexec " << VELMORA_BRIDGE_PATH << " \"$@\"\n";
  // A file made by ofstream has no execute permission. Without this step the installer would be
  // given a bridge that cannot be started.
  fs::permissions(wrapper, fs::perms::owner_all);
  // 32 letters between a and p, the form a Chromium extension id must have, so it is accepted
  // without belonging to a real extension.
  const std::string unpacked(32, 'b');

  // Asserted rather than expected, because the diagnosis and the removal that follow mean nothing
  // without this install.
  const Outcome installed = install({"--user", "--bridge", wrapper, "--extension-id", unpacked});
  ASSERT_EQ(installed.status, ExitStatus::exited(0)) << installed.output << installed.error;
  const Outcome diagnosed = install({"--diagnose", "--browser", "chromium"});
  EXPECT_EQ(diagnosed.status, ExitStatus::exited(0)) << diagnosed.output;
  // The id given with --extension-id is added to the development id and does not replace it. The
  // leading spaces and the order of the two origins are part of what is checked.
  EXPECT_NE(diagnosed.output.find("          allows " + HostManifest::allowedOrigin(Branding::devChromeExtensionID) +
                                  ", " + HostManifest::allowedOrigin(unpacked) + "\n"),
            std::string::npos)
      << diagnosed.output;
  // --browser chromium has to narrow the report, so a browser that was not asked about must not be
  // mentioned.
  EXPECT_EQ(diagnosed.output.find("Google Chrome"), std::string::npos) << diagnosed.output;

  // The manifests point at the wrapper, not at the bridge itself. They must still be taken for the
  // installer's own and removed.
  const Outcome removed = install({"--user", "--uninstall"});
  EXPECT_EQ(removed.status, ExitStatus::exited(0));
  EXPECT_EQ(lines(removed.output),
            (std::vector<std::string>{"removed " + userManifest("chromium", Branding::hostID),
                                      "removed " + userManifest("chromium", Branding::legacyHostID)}));

  const std::string broken = userManifest("chromium", Branding::hostID);
  // Written where the install would put its first manifest, and cut off inside a string so that it
  // cannot parse. No directory is created first: the removal leaves the manifest directory in
  // place, and the stream opens the file in it.
  std::ofstream(broken) << "{\"name\": \"com.velmora.bridge\", \"descr";
  // Without --force a file that cannot be parsed is not overwritten. The refusal is the first line
  // because the current host name is handled before the legacy one.
  const Outcome refused = install({"--user", "--bridge", VELMORA_BRIDGE_PATH});
  EXPECT_EQ(refused.status, ExitStatus::exited(1));
  EXPECT_EQ(lines(refused.output).front(),
            "failed: " + broken + " is broken: it is not JSON; a browser fails on it: --force replaces it");
  // The same command plus --force replaces the same file, so its path now comes first as "wrote".
  const Outcome forced = install({"--user", "--bridge", VELMORA_BRIDGE_PATH, "--force"});
  EXPECT_EQ(forced.status, ExitStatus::exited(0)) << forced.output;
  EXPECT_EQ(lines(forced.output).front(), "wrote " + broken);
}

TEST_F(InstallProgramTest, SaysWhatASandboxedBrowserCannotDoAndWhatWorks) {
  const std::string path = fakeFlatpak();
  fs::create_directories(home.path() + "/snap/chromium/common/chromium");
  fs::create_directories(home.path() + "/.var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser");

  // A Flatpak's folder left behind by an app no longer installed gets
  // nothing; the Snap is explained.
  const Outcome alone = install({"--user", "--bridge", VELMORA_BRIDGE_PATH}, path);
  EXPECT_EQ(alone.status, ExitStatus::exited(1));
  EXPECT_EQ(alone.output, "left alone: com.brave.Browser is not installed as a Flatpak app: nothing written for it\n");
  EXPECT_NE(alone.error.find("velmora-bridge-install: no browser here can start the bridge yet\n"), std::string::npos)
      << alone.error;
  EXPECT_NE(alone.error.find("velmora-bridge-install: Chromium from Snap (" + home.path() +
                             "/snap/chromium): no route, not installed for it.\n"),
            std::string::npos)
      << alone.error;

  // Installed, it gets the script and manifests, and the user the command
  // that lets it start the bridge.
  std::ofstream(home.path() + "/permissions/com.brave.Browser") << "[Context]\nshared=ipc;\n";
  const std::string brave = home.path() + "/.var/app/com.brave.Browser";
  const Outcome served = install({"--user", "--bridge", VELMORA_BRIDGE_PATH}, path);
  EXPECT_EQ(served.status, ExitStatus::exited(0)) << served.output << served.error;
  EXPECT_EQ(lines(served.output),
            (std::vector<std::string>{
                "wrote " + brave + "/velmora-bridge-flatpak",
                "wrote " + brave + "/config/BraveSoftware/Brave-Browser/NativeMessagingHosts/com.velmora.bridge.json",
                "wrote " + brave + "/config/BraveSoftware/Brave-Browser/NativeMessagingHosts/com.quenlark.bridge.json",
                "note: com.brave.Browser may not talk to org.freedesktop.Flatpak: allow it with \"flatpak override "
                "--user --talk-name=org.freedesktop.Flatpak com.brave.Browser\" (the app may then run any program "
                "outside its sandbox as you); or run this again with --allow-host-commands"}));

  // Beside a browser from a package, the install goes ahead for both and
  // still explains the Snap.
  fs::create_directories(configurationHome + "/chromium");
  const Outcome beside = install({"--user", "--bridge", VELMORA_BRIDGE_PATH}, path);
  EXPECT_EQ(beside.status, ExitStatus::exited(0));
  EXPECT_EQ(lines(beside.output).size(), 6u) << beside.output;
  EXPECT_NE(beside.error.find("Chromium from Snap"), std::string::npos) << beside.error;
  const Outcome diagnosed = install({"--diagnose"}, path);
  EXPECT_NE(diagnosed.output.find("Brave from Flatpak (com.brave.Browser, app folder " + brave + ")\n"),
            std::string::npos)
      << diagnosed.output;
  EXPECT_NE(diagnosed.output.find("  permission: com.brave.Browser may not talk to org.freedesktop.Flatpak"),
            std::string::npos)
      << diagnosed.output;
  EXPECT_TRUE(diagnosed.output.ends_with("Ready for com.velmora.bridge in: Chromium.\n")) << diagnosed.output;

  // Named, an app that is not installed fails the install.
  const Outcome named =
      install({"--user", "--bridge", VELMORA_BRIDGE_PATH, "--browser", "flatpak:org.mozilla.firefox"}, path);
  EXPECT_EQ(named.status, ExitStatus::exited(1));
  EXPECT_EQ(named.output, "failed: org.mozilla.firefox is not installed as a Flatpak app: nothing written for it\n");

  // Without flatpak on PATH the doctor says so, and nothing changes.
  const Outcome noFlatpak = install({"--diagnose", "--browser", "flatpak:com.brave.Browser"}, "/nonexistent");
  EXPECT_EQ(noFlatpak.status, ExitStatus::exited(1));
  EXPECT_NE(noFlatpak.output.find("  permission: flatpak is not installed (no flatpak on PATH)\n"), std::string::npos)
      << noFlatpak.output;
  EXPECT_NE(noFlatpak.output.find("flatpak is not installed: no Flatpak browser can run here.\n"), std::string::npos)
      << noFlatpak.output;

  const Outcome removed = install({"--user", "--uninstall"}, path);
  EXPECT_EQ(removed.status, ExitStatus::exited(0)) << removed.output;
  EXPECT_FALSE(fs::exists(brave + "/velmora-bridge-flatpak"));
  EXPECT_TRUE(fs::is_directory(brave));
}

// A Flatpak browser is named by its app id: one that is not a Flatpak id, or
// one we do not know the folders of, is refused in one line, status 2.
TEST_F(InstallProgramTest, RefusesAFlatpakIdThatIsNotOneInOneLine) {
  const struct {
    std::string key;
    std::string says;
  } cases[] = {
      {"flatpak:org.mozilla", "invalid Flatpak app id org.mozilla"},
      {"flatpak:../../etc", "invalid Flatpak app id ../../etc"},
      {"flatpak:", "invalid Flatpak app id "},
      {"flatpak:org.example.Browser", "unknown Flatpak browser org.example.Browser (known: flatpak:org.chromium"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Outcome refused = install({"--user", "--browser", c.key});
    EXPECT_EQ(refused.status, ExitStatus::exited(2));
    EXPECT_EQ(refused.output, "");
    EXPECT_TRUE(refused.error.starts_with("velmora-bridge-install: " + c.says)) << refused.error;
    EXPECT_EQ(lines(refused.error).size(), 2u) << refused.error;  // the problem and the hint
  }
  EXPECT_FALSE(fs::exists(home.path() + "/.var"));
}

// A packager's stage whose links point out of it, absolutely or with "..":
// they lead where they would inside a chroot of the stage, never out of it,
// also when removing. A manifest of ours outside the stage stays.
TEST_F(InstallProgramTest, ASystemInstallBelowARootNeverLeavesIt) {
  const std::string stage = home.path() + "/stage";
  const std::string outside = home.path() + "/outside";
  // The path as it will be once the stage is the root of a system. It is passed to --bridge in
  // this form and gets the stage's prefix just for the copy.
  const std::string bridge = "/usr/libexec/velmora/velmora-bridge";
  fs::create_directories(stage + "/usr/libexec/velmora");
  fs::copy_file(VELMORA_BRIDGE_PATH, stage + bridge);
  fs::create_directories(stage + "/etc/opt");
  fs::create_directories(outside + "/chromium");
  // An absolute link to a directory that really exists. Followed in the ordinary way, it would put
  // Chromium's manifests into outside.
  fs::create_directory_symlink(outside + "/chromium", stage + "/etc/chromium");
  // Seen from stage/etc/opt, three ".." lead to the parent of the stage, so an ordinary lookup
  // would arrive at outside/edge. Held inside the stage, the climb ends at its root and the target
  // is stage/outside/edge.
  fs::create_directory_symlink("../../../outside/edge", stage + "/etc/opt/edge");
  const std::string outsideManifest =
      outside + "/chromium/native-messaging-hosts/" + HostManifest::fileName(Branding::hostID);
  // Lists directories as well as files, so even an empty directory created outside would show up.
  // It is evaluated afresh at each call.
  const auto listOutside = [&] {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(outside)) files.push_back(entry.path());
    return files;
  };

  const Outcome installed = install({"--system", "--root", stage, "--bridge", bridge});
  EXPECT_EQ(installed.status, ExitStatus::exited(0)) << installed.output << installed.error;
  // The one entry is the directory the test made itself: the install added nothing beside it or in
  // it.
  EXPECT_EQ(listOutside(), std::vector<std::string>{outside + "/chromium"});
  for (const std::string& line : lines(installed.output)) EXPECT_TRUE(line.starts_with("wrote " + stage + "/")) << line;
  // An absolute link is taken from the stage's root, "../" stops at it.
  for (const std::string& directory : {stage + outside + "/chromium", stage + "/outside/edge"}) {
    // With a home of /h the two directories are /h/stage/h/outside/chromium and
    // /h/stage/outside/edge. The install has to create what is missing on the way there.
    const std::string path = directory + "/native-messaging-hosts/" + HostManifest::fileName(Branding::hostID);
    EXPECT_NE(installed.output.find("wrote " + path + "\n"), std::string::npos) << installed.output;
  }

  // A genuine manifest with our host name and the same bridge, placed where the absolute link
  // would lead outside the stage. A removal that followed the link would recognize it as ours, so
  // its survival shows that the link was confined.
  const auto manifest = HostManifest::make(Branding::hostID, bridge, Branding::chromeExtensionIDs());
  fs::create_directories(fs::path(outsideManifest).parent_path());
  ASSERT_TRUE(ManifestFile::write(outsideManifest, HostManifest::text(*manifest)).has_value());
  const Outcome removed = install({"--system", "--uninstall", "--root", stage});
  EXPECT_EQ(removed.status, ExitStatus::exited(0)) << removed.output << removed.error;
  // As many lines as the install wrote: the removal resolves the links in the same way and finds
  // each file again.
  EXPECT_EQ(lines(removed.output).size(), lines(installed.output).size()) << removed.output;
  EXPECT_TRUE(fs::exists(outsideManifest));

  // The install may have created this directory, and a link cannot be made where something exists,
  // so it is cleared first. The new link names itself and can never be resolved.
  fs::remove_all(stage + "/etc/opt/vivaldi");
  fs::create_directory_symlink("vivaldi", stage + "/etc/opt/vivaldi");
  // A path that cannot be resolved has to end as a reported failure with status 1, not as an
  // endless loop. The message gives the path as seen from the stage's root.
  const Outcome looped = install({"--system", "--root", stage, "--bridge", bridge});
  EXPECT_EQ(looped.status, ExitStatus::exited(1));
  EXPECT_NE(looped.output.find("failed: cannot resolve /etc/opt/vivaldi/native-messaging-hosts below " + stage +
                               ": too many levels of symbolic links\n"),
            std::string::npos)
      << looped.output;
}

// The install rules run as a packager runs them: into a staging directory.
TEST(CMakeInstallTest, StagesTheProgramsAndEveryBrowsersSystemManifests) {
  velmora::testing::TempDirectory stage;
  // CMake puts DESTDIR in front of the prefix, so /usr/bin lands in stage/usr/bin while the
  // installed files can still refer to /usr.
  const Outcome installed = run(VELMORA_CMAKE_COMMAND, {"--install", VELMORA_BUILD_DIR, "--prefix", "/usr"},
                                {"DESTDIR=" + stage.path()}, installPatience);
  ASSERT_EQ(installed.status, ExitStatus::exited(0)) << installed.output << installed.error;

  const std::string bridge = "/usr/libexec/velmora/velmora-bridge";
  for (const std::string& program :
       {bridge, std::string("/usr/libexec/velmora/velmora-open"), std::string("/usr/bin/velmora-bridge-install"),
        std::string("/usr/bin/velmora-codesign"), std::string("/usr/bin/velmora-stub-app")}) {
    // The program paths are given without the stage, which is passed separately as the root to
    // look below. No value means no problem was found.
    EXPECT_EQ(ManifestFile::programProblem(program, stage.path()), std::nullopt);
  }
  // Four browsers, each with all of our host names. A browser added to the install rules is
  // covered here once its key joins this list.
  for (std::string_view key : {"chromium", "google-chrome", "brave", "microsoft-edge"}) {
    for (std::string_view name : HostManifest::ourHostNames()) {
      const std::string path = stage.path() + std::string(BrowserTable::find(key)->systemManifestDirectory) + "/" +
                               HostManifest::fileName(name);
      SCOPED_TRACE(path);
      // Two layers have to be checked before use: the outer one tells whether reading worked, the
      // inner one whether there is a manifest. That is why it is dereferenced twice below.
      const auto manifest = ManifestFile::read(path);
      ASSERT_TRUE(manifest.has_value() && manifest->has_value());
      // The path has no stage in front: system manifests must be right after the package is
      // unpacked, not while it is being built.
      EXPECT_EQ(HostManifest::programPath(**manifest), bridge);
      EXPECT_EQ(HostManifest::problems(**manifest, name, Branding::chromeExtensionIDs()), std::vector<std::string>());
    }
  }
  // The staged installer finds the staged bridge beside it.
  const std::string stagedInstaller = stage.path() + "/usr/bin/velmora-bridge-install";
  velmora::testing::TempDirectory home;
  // No CHROME_CONFIG_HOME is passed to the run below, so the browser is looked for in .config
  // under HOME.
  fs::create_directories(home.path() + "/.config/chromium");
  // Without --bridge the installer must work out the bridge from its own location. PATH holds just
  // /usr/bin and /bin, so the staged copy is started by its full path.
  const Outcome user = run(stagedInstaller, {"--user"}, {"HOME=" + home.path()});
  EXPECT_EQ(user.status, ExitStatus::exited(0)) << user.error;
  const auto manifest = ManifestFile::read(home.path() + "/.config/chromium/NativeMessagingHosts/" +
                                           HostManifest::fileName(Branding::hostID));
  ASSERT_TRUE(manifest.has_value() && manifest->has_value());
  // Here the stage does belong in the path, unlike in the system manifests: the bridge was found
  // relative to the running installer, which lives in the stage.
  EXPECT_EQ(HostManifest::programPath(**manifest), stage.path() + bridge);
}

}  // namespace
}  // namespace velmora
