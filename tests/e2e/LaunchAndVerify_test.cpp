// Starting the application for real: velmora-open finds its desktop entry,
// the launcher runs velmora-open, and the connector reaches the signed
// application it started and trusts it.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "VelmoraWire/Branding.h"
#include "VelmoraWire/CodeSignaturePeerVerifier.h"
#include "VelmoraWire/Framing.h"
#include "core/AppLaunchers.h"
#include "core/UnixSocketConnector.h"
#include "platform/CodeSigning.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/TempDirectory.h"
#include "platform/testing/TestCertificates.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ExitStatus;

constexpr auto patience = 5000ms;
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

// Points XDG_DATA_HOME at a directory of the test's while it lives.
class ScopedDataHome {
 public:
  explicit ScopedDataHome(const std::string& path) {
    if (const char* old = ::getenv("XDG_DATA_HOME")) saved_ = old;
    ::setenv("XDG_DATA_HOME", path.c_str(), 1);
  }
  ~ScopedDataHome() {
    if (saved_) {
      ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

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

  velmora::testing::TempDirectory directory;
  std::string dataHome = directory.path() + "/data";
  ScopedDataHome scopedDataHome{dataHome};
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
  ASSERT_TRUE(channel.has_value()) << channel.error().description;

  // The application answers, then is stopped by name: it runs in a session
  // of its own, not as a child of this test.
  ASSERT_TRUE(
      (*channel)
          ->send(*Framing::encode(R"({"v":1,"id":"h","kind":"session.hello","body":{}})", Framing::maxMessageSize))
          .has_value());
  EXPECT_TRUE((*channel)->receive().has_value());
  (*channel)->close();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream commandLine(entry.path() / "cmdline");
    std::string text((std::istreambuf_iterator<char>(commandLine)), {});
    if (text.starts_with(app + std::string(1, '\0'))) stopAndWaitForExit(std::stoi(entry.path().filename()));
  }
}

}  // namespace
}  // namespace velmora
