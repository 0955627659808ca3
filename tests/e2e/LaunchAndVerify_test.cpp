// Starting the application for real: velmora-open finds its desktop entry,
// the launcher runs velmora-open, and the connector reaches the signed
// application it started and trusts it. velmora-bridge runs as a process
// where the point is what it does with velmora-open.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/socket/Branding.h"
#include "VelmoraWire/testing/TimedFrames.h"
#include "VelmoraWire/trust/CodeSignaturePeerVerifier.h"
#include "core/session/AppLaunchers.h"
#include "core/session/UnixSocketConnector.h"
#include "platform/codesigning/CodeSigning.h"
#include "platform/codesigning/GuestCode.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/Files.h"
#include "platform/testing/TempDirectory.h"
#include "platform/testing/TestCertificates.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ExitStatus;

constexpr auto patience = 5000ms;
// A request that makes the bridge launch: the launch wait, and then some.
constexpr auto launchPatience = 15000ms;
constexpr std::string_view team = "AB12CD34EF";

// Stops a process that is not this test's child and waits until it has
// exited, so that it is not still removing its files while the test's
// folder is being removed.
void stopAndWaitForExit(pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ::kill(pid, SIGTERM);
  if (pidfd < 0) return;
  pollfd exited{pidfd, POLLIN, 0};
  (void)::poll(&exited, 1, static_cast<int>(patience.count()));
  ::close(pidfd);
}

// Points an XDG variable at a directory of the test's while it lives.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& path) : name_(name) {
    if (const char* old = ::getenv(name)) saved_ = old;
    ::setenv(name, path.c_str(), 1);
  }
  ~ScopedVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// `path`, made a directory that only the user may enter, as a runtime
// directory must be.
std::string privateDirectory(const std::string& path) {
  fs::create_directory(path);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// What /proc shows as the command line of a running instance of the
// application that never listens.
const std::string instanceCommandLine = std::string("sleep") + '\0' + "60" + '\0';

// The pids that lines of `path` hold, one a line.
std::vector<pid_t> pidsIn(const std::string& path) {
  std::vector<pid_t> pids;
  std::ifstream file(path);
  for (pid_t pid = 0; file >> pid;) pids.push_back(pid);
  return pids;
}

class LaunchTest : public ::testing::Test {
 protected:
  // Registers `command` as the desktop entry of `bundleID`.
  void registerApp(std::string_view bundleID, const std::string& command) {
    fs::create_directories(dataHome + "/applications");
    std::ofstream(dataHome + "/applications/" + std::string(bundleID) + ".desktop")
        << "[Desktop Entry]\nType=Application\nName=Velmora test\nExec=" << command << "\n";
  }

  ChildProcess open(std::vector<std::string> arguments) {
    ChildProcess::Options options;
    options.arguments = std::move(arguments);
    auto child = ChildProcess::start(VELMORA_OPEN_PATH, options);
    if (!child) ADD_FAILURE() << child.error();
    return std::move(child.value());
  }

  // An application that starts but never listens: each instance adds its
  // pid to instancesFile and sleeps. The test stops every one.
  void registerAppThatNeverListens(std::string_view bundleID) {
    const std::string script = directory.path() + "/never-listens";
    velmora::testing::writeFile(script, "#!/bin/sh\necho $$ >> " + instancesFile + "\nexec sleep 60\n");
    fs::permissions(script, fs::perms::owner_all);
    registerApp(bundleID, script);
  }

  // The instances started so far, once `count` of them have said so (or
  // the patience is spent), and a moment later, so a late one is counted.
  std::vector<pid_t> instancesOnceThereAre(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (pidsIn(instancesFile).size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);
    return pidsIn(instancesFile);
  }

  void TearDown() override {
    for (const pid_t pid : pidsIn(instancesFile)) {
      // Stopped only while the pid is still an instance's: one that ended
      // may have been given to another process since.
      if (velmora::testing::readFile("/proc/" + std::to_string(pid) + "/cmdline") == instanceCommandLine) {
        stopAndWaitForExit(pid);
      }
      const auto startTime = platform::processStartTime(pid);
      EXPECT_FALSE(startTime && platform::isRunningSince(pid, *startTime)) << "instance " << pid << " left running";
    }
  }

  velmora::testing::TempDirectory directory;
  std::string dataHome = directory.path() + "/data";
  std::string runtimeDirectory = privateDirectory(directory.path() + "/run");
  std::string instancesFile = directory.path() + "/instances";
  ScopedVariable scopedDataHome{"XDG_DATA_HOME", dataHome};
  ScopedVariable scopedRuntimeDirectory{"XDG_RUNTIME_DIR", runtimeDirectory};
};

TEST_F(LaunchTest, OpenStartsTheDesktopEntryAndReturnsAtOnce) {
  const std::string marker = directory.path() + "/started";
  // The command outlives velmora-open: it is handed over, not waited for.
  registerApp("app.velmora.test", "sh -c \"sleep 2; echo started > " + marker + "\"");
  ChildProcess opener = open({"-g", "-b", "app.velmora.test"});
  EXPECT_EQ(opener.waitForExit(patience), ExitStatus::exited(0));
  EXPECT_FALSE(fs::exists(marker));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(LaunchTest, OpenFailsCleanly) {
  const struct {
    std::string_view name;
    std::vector<std::string> arguments;
    int status;
    std::string_view errorStart;
  } kCases[] = {
      {"no desktop entry", {"-g", "-b", "app.velmora.missing"}, 1, "velmora-open: no desktop entry"},
      {"no bundle id", {"-g", "-b"}, 2, "velmora-open: expected -g -b BUNDLE_ID"},
      {"unknown option", {"-x", "-b", "app.velmora.mac"}, 2, "velmora-open: expected -g -b BUNDLE_ID"},
      {"a path for a bundle id", {"-g", "-b", "../app"}, 2, "velmora-open: not a bundle identifier: \"../app\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildProcess opener = open(c.arguments);
    EXPECT_EQ(opener.waitForExit(patience), ExitStatus::exited(c.status));
    const auto line = opener.errorLine(patience);
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(line->find(c.errorStart) != std::string::npos) << *line;
  }
}

TEST_F(LaunchTest, OpenLeavesTheInstanceItStartedToRunAndTrustsNoOtherRecord) {
  registerAppThatNeverListens("app.velmora.test");
  const std::string record = runtimeDirectory + "/velmora-open.app.velmora.test.desktop";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(open({"-g", "-b", "app.velmora.test"}).waitForExit(patience), ExitStatus::exited(0));
  ASSERT_EQ(instancesOnceThereAre(1).size(), 1u);
  EXPECT_EQ(fs::status(record).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A record that might not be the one velmora-open wrote, or that names
  // another process, starts a new instance (and is replaced).
  const std::string thisProcess =
      std::to_string(::getpid()) + " 1 " + dataHome + "/applications/app.velmora.test.desktop\n";
  const struct {
    std::string_view name;
    std::function<void()> spoil;
  } kCases[] = {
      {"writable by others", [&] { fs::permissions(record, fs::perms::others_write, fs::perm_options::add); }},
      {"naming a live process that started at another time",
       [&] {
         velmora::testing::writeFile(record, thisProcess);
         fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write);
       }},
      {"a link to the real record",
       [&] {
         fs::rename(record, record + ".real");
         fs::create_symlink(record + ".real", record);
       }},
      {"the instance it names has ended", [&] { stopAndWaitForExit(pidsIn(instancesFile).back()); }},
  };
  std::size_t instances = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    EXPECT_EQ(open({"-g", "-b", "app.velmora.test"}).waitForExit(patience), ExitStatus::exited(0));
    ++instances;
    EXPECT_EQ(instancesOnceThereAre(instances).size(), instances);
    EXPECT_EQ(fs::symlink_status(record).type(), fs::file_type::regular);
  }
}

// Three requests through the bridge to an application that never listens:
// each is answered "not running" when the launch wait ends, as before, and
// only the first starts the application.
TEST_F(LaunchTest, BridgeStartsAnAppThatNeverListensOnce) {
  registerAppThatNeverListens(Branding::appBundleID);
  ChildProcess::Options options;
  options.arguments = {"chrome-extension://kfbmhcjpaeodlgniebhafkcmpojdgiln/"};
  options.input = ChildProcess::Stream::pipe;
  auto bridge = ChildProcess::start(VELMORA_BRIDGE_PATH, options);
  ASSERT_TRUE(bridge.has_value()) << bridge.error();
  velmora::testing::TimedFrames frames(bridge->input(), Framing::maxMessageSize);
  velmora::testing::TimedFrames replies(bridge->output(), Framing::maxMessageSize);
  for (int request = 1; request <= 3; ++request) {
    SCOPED_TRACE(request);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(frames.send(R"({"v":1,"id":"h-)" + std::to_string(request) + R"(","kind":"session.hello","body":{}})"));
    const auto reply = replies.receive(launchPatience);
    ASSERT_TRUE(reply.has_value());
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(nlohmann::json::parse(*reply)["err"]["code"], "app_unavailable") << *reply;
    EXPECT_GE(took, AppConnectionPlan::launchTimeout);
  }
  bridge->closeInput();
  EXPECT_EQ(bridge->waitForExit(patience), ExitStatus::exited(0));
  EXPECT_EQ(instancesOnceThereAre(1).size(), 1u);
}

// Ten bridges asked at the same moment, as a browser starting several hosts
// asks them, with nothing listening: the application is started once, and
// each bridge still answers within its launch wait.
TEST_F(LaunchTest, BridgesStartedTogetherStartTheAppOnce) {
  constexpr int bridgeCount = 10;
  registerAppThatNeverListens(Branding::appBundleID);
  std::vector<ChildProcess> bridges;
  for (int i = 0; i < bridgeCount; ++i) {
    ChildProcess::Options options;
    options.arguments = {"chrome-extension://kfbmhcjpaeodlgniebhafkcmpojdgiln/"};
    options.input = ChildProcess::Stream::pipe;
    auto bridge = ChildProcess::start(VELMORA_BRIDGE_PATH, options);
    ASSERT_TRUE(bridge.has_value()) << bridge.error();
    bridges.push_back(std::move(*bridge));
  }
  const auto sent = std::chrono::steady_clock::now();
  for (ChildProcess& bridge : bridges) {
    velmora::testing::TimedFrames frames(bridge.input(), Framing::maxMessageSize);
    ASSERT_TRUE(frames.send(R"({"v":1,"id":"h-1","kind":"session.hello","body":{}})"));
  }
  for (ChildProcess& bridge : bridges) {
    velmora::testing::TimedFrames replies(bridge.output(), Framing::maxMessageSize);
    const auto reply = replies.receive(launchPatience);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(nlohmann::json::parse(*reply)["err"]["code"], "app_unavailable") << *reply;
    bridge.closeInput();
  }
  RecordProperty("all_answered_ms", static_cast<int>((std::chrono::steady_clock::now() - sent) / 1ms));
  for (ChildProcess& bridge : bridges) EXPECT_EQ(bridge.waitForExit(patience), ExitStatus::exited(0));
  EXPECT_EQ(instancesOnceThereAre(1).size(), 1u);
}

// A bridge whose velmora-open is missing, or no program, says so once
// however many requests it fails, and answers them as before.
TEST_F(LaunchTest, BridgeLogsAnOpenCommandItCannotStartOnce) {
  const struct {
    std::string_view name;
    std::string_view openCommand;  // what lies beside the bridge as velmora-open
    std::string_view reason;
  } kCases[] = {
      {"missing", "", "No such file or directory"},
      {"not executable", "#!/bin/sh\n", "Permission denied"},
  };
  struct Run {
    std::string openPath;
    std::optional<ChildProcess> bridge;
  };
  std::vector<Run> runs;
  for (const auto& c : kCases) {
    const std::string folder = directory.path() + "/" + std::string(c.name).substr(0, 3);
    fs::create_directory(folder);
    fs::copy_file(VELMORA_BRIDGE_PATH, folder + "/velmora-bridge");
    Run& run = runs.emplace_back(Run{folder + "/velmora-open", std::nullopt});
    if (!c.openCommand.empty()) velmora::testing::writeFile(run.openPath, c.openCommand);
    ChildProcess::Options options;
    options.arguments = {"chrome-extension://kfbmhcjpaeodlgniebhafkcmpojdgiln/"};
    options.input = ChildProcess::Stream::pipe;
    auto bridge = ChildProcess::start(folder + "/velmora-bridge", options);
    ASSERT_TRUE(bridge.has_value()) << bridge.error();
    run.bridge.emplace(std::move(*bridge));
  }
  // Both bridges at once, two requests each: the second is past the launch
  // interval, so each tries to start velmora-open twice.
  for (int request = 1; request <= 2; ++request) {
    for (Run& run : runs) {
      velmora::testing::TimedFrames frames(run.bridge->input(), Framing::maxMessageSize);
      ASSERT_TRUE(
          frames.send(R"({"v":1,"id":"h-)" + std::to_string(request) + R"(","kind":"session.hello","body":{}})"));
    }
    for (Run& run : runs) {
      velmora::testing::TimedFrames replies(run.bridge->output(), Framing::maxMessageSize);
      const auto reply = replies.receive(launchPatience);
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(nlohmann::json::parse(*reply)["err"]["code"], "app_unavailable") << *reply;
    }
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(kCases[i].name);
    runs[i].bridge->closeInput();
    EXPECT_EQ(runs[i].bridge->waitForExit(patience), ExitStatus::exited(0));
    const std::string log = runs[i].bridge->errorToEnd(patience).value_or("");
    const std::string line = "[velmora-bridge] launch failed: cannot start " + runs[i].openPath + ": " +
                             std::string(kCases[i].reason) + "\n";
    const auto first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  }
}

// The value of `field` ("NoNewPrivs", "Seccomp") in /proc/PID/status.
std::string statusField(pid_t pid, std::string_view field) {
  std::istringstream lines(velmora::testing::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(std::string(field) + ":")) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  }
  return {};
}

// Both hosts run confined (no new privileges, a seccomp filter); the
// application the bridge has velmora-open start is neither.
TEST_F(LaunchTest, TheHostsAreConfinedAndTheApplicationTheyStartIsNot) {
  registerAppThatNeverListens(Branding::appBundleID);
  std::vector<ChildProcess> hosts;
  for (const char* program : {VELMORA_BRIDGE_PATH, VELMORA_SAFARI_PATH}) {
    ChildProcess::Options options;
    options.input = ChildProcess::Stream::pipe;
    auto host = ChildProcess::start(program, options);
    ASSERT_TRUE(host.has_value()) << host.error();
    hosts.push_back(std::move(*host));
  }
  velmora::testing::TimedFrames frames(hosts.front().input(), Framing::maxMessageSize);
  ASSERT_TRUE(frames.send(R"({"v":1,"id":"h-1","kind":"session.hello","body":{}})"));
  const std::vector<pid_t> instances = instancesOnceThereAre(1);
  ASSERT_EQ(instances.size(), 1u);
  const struct {
    std::string_view name;
    pid_t pid;
    std::string_view noNewPrivileges;
    std::string_view seccomp;
  } kCases[] = {
      {"velmora-bridge", hosts[0].pid(), "1", "2"},
      {"VelmoraSafari", hosts[1].pid(), "1", "2"},
      {"the application", instances.front(), "0", "0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusField(c.pid, "NoNewPrivs"), c.noNewPrivileges);
    EXPECT_EQ(statusField(c.pid, "Seccomp"), c.seccomp);
  }
  for (ChildProcess& host : hosts) {
    host.closeInput();
    EXPECT_TRUE(host.waitForExit(launchPatience).has_value());
  }
}

// VelmoraSafari in its bundle opens the containing application through its
// launch helper: the application runs, and without the host's confinement.
TEST_F(LaunchTest, SafariOpensItsContainingApplicationUnconfined) {
  const std::string app = directory.path() + "/Velmora.app";
  const std::string extension = app + "/Contents/PlugIns/Velmora Extension.appex/Contents/MacOS";
  fs::create_directories(extension);
  fs::create_directories(app + "/Contents/MacOS");
  fs::copy_file(VELMORA_SAFARI_PATH, extension + "/VelmoraSafari");
  const std::string marker = directory.path() + "/app-status";
  // It never listens: the request is answered when the launch wait ends.
  velmora::testing::writeFile(app + "/Contents/MacOS/Velmora",
                              "#!/bin/sh\ngrep -E 'NoNewPrivs|Seccomp:' /proc/$$/status > " + marker + ".new\nmv " +
                                  marker + ".new " + marker + "\n");
  fs::permissions(app + "/Contents/MacOS/Velmora", fs::perms::owner_all);

  ChildProcess::Options options;
  options.input = ChildProcess::Stream::pipe;
  auto safari = ChildProcess::start(extension + "/VelmoraSafari", options);
  ASSERT_TRUE(safari.has_value()) << safari.error();
  velmora::testing::TimedFrames frames(safari->input(), 64 * Framing::maxMessageSize);
  ASSERT_TRUE(frames.send(R"({"message":{"hello":{"v":1,"id":"s-1","kind":"session.hello","body":{}}}})"));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(velmora::testing::readFile(marker), "NoNewPrivs:\t0\nSeccomp:\t0\n");
  EXPECT_EQ(statusField(safari->pid(), "Seccomp"), "2");
  safari->closeInput();
  EXPECT_TRUE(safari->waitForExit(launchPatience).has_value());
}

TEST_F(LaunchTest, ConnectorLaunchesASignedAppAndTrustsIt) {
  const auto signer = velmora::testing::makeSigner(std::string(team));
  const std::string app = directory.path() + "/velmora-stub-app";
  fs::copy_file(VELMORA_STUB_APP_PATH, app);
  const auto signature = platform::CodeSigning::sign(
      app, Branding::appBundleID,
      platform::CodeSigning::SigningIdentity{signer.leaf.certificatePEM, signer.leaf.privateKeyPEM, {}});
  ASSERT_TRUE(signature.has_value()) << signature.error().description();
  const std::string socketPath = directory.path() + "/vm.sock";
  registerApp(Branding::appBundleID, app + " --socket " + socketPath);

  auto launcher = std::make_shared<OpenAppLauncher>(std::string(Branding::appBundleID), VELMORA_OPEN_PATH);
  auto verifier = std::make_shared<CodeSignaturePeerVerifier>(CodeSignaturePeerVerifier::app(
      std::string(team), *platform::CodeSigning::TrustStore::fromPEM(signer.authority.certificatePEM)));
  // Reached within the connector's launch budget, or it fails.
  const UnixSocketConnector connector(socketPath, launcher, verifier, 5s, 100ms);
  auto channel = connector.connect();
  ASSERT_TRUE(channel.has_value()) << channel.error().description();

  // The application answers, then is stopped by name: it runs in a session
  // of its own, not as a child of this test.
  ASSERT_TRUE(
      (*channel)
          ->send(*Framing::encode(R"({"v":1,"id":"h","kind":"session.hello","body":{}})", Framing::maxMessageSize))
          .has_value());
  EXPECT_TRUE((*channel)->receive().has_value());
  (*channel)->close();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string text = velmora::testing::readFile(entry.path() / "cmdline");
    if (text.starts_with(app + std::string(1, '\0'))) stopAndWaitForExit(std::stoi(entry.path().filename()));
  }
}

}  // namespace
}  // namespace velmora
