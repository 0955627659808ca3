#include "platform/Workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "VelmoraWire/testing/TempDirectory.h"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

TEST(WorkspaceTest, AnApplicationsExecutableIsNamedAfterItsBundle) {
  const struct {
    std::string_view appURL;
    std::string_view executable;
  } kCases[] = {
      {"/Applications/Velmora.app", "/Applications/Velmora.app/Contents/MacOS/Velmora"},
      {"/Applications/Velmora.app/", "/Applications/Velmora.app/Contents/MacOS/Velmora"},
      {"/opt/Tool", "/opt/Tool/Contents/MacOS/Tool"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.appURL);
    EXPECT_EQ(Workspace::applicationExecutable(c.appURL), c.executable);
  }
}

// A bundle whose executable reports how it was started, then ends.
class LaunchedBundle {
 public:
  LaunchedBundle() : appURL_(directory_.path() + "/Probe.app"), report_(directory_.path() + "/report") {
    std::filesystem::create_directories(appURL_ + "/Contents/MacOS");
    const std::string executable = Workspace::applicationExecutable(appURL_);
    std::ofstream(executable) << "#!/bin/sh\n"
                              << "read -r stat < /proc/$$/stat\n"
                              << "set -- $stat\n"
                              << "{ echo \"$1 $6\"; readlink /proc/$$/fd/0; pwd; } > '" << report_ << ".tmp'\n"
                              << "mv '" << report_ << ".tmp' '" << report_ << "'\n";
    std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
  }

  const std::string& appURL() const { return appURL_; }

  // The report's lines once the executable has written it.
  std::optional<std::vector<std::string>> report(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(report_)) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    std::ifstream in(report_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  testing::TempDirectory directory_;
  std::string appURL_;
  std::string report_;
};

bool processGone(const std::string& pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::filesystem::exists("/proc/" + pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(WorkspaceTest, OpensTheApplicationDetachedAndReapsIt) {
  const LaunchedBundle bundle;
  std::optional<std::optional<std::string>> outcome;
  Workspace::openApplication(bundle.appURL(), {}, [&](const std::optional<std::string>& error) { outcome = error; });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, std::nullopt);

  const auto report = bundle.report(5s);
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->size(), 3u);
  std::istringstream ids((*report)[0]);
  std::string pid, session;
  ids >> pid >> session;
  EXPECT_EQ(pid, session) << "the application leads a session of its own";
  EXPECT_EQ((*report)[1], "/dev/null");
  EXPECT_EQ((*report)[2], "/");
  EXPECT_TRUE(processGone(pid, 5s)) << "no zombie is left behind";
}

TEST(WorkspaceTest, ABundleWithoutItsExecutableReportsWhy) {
  const testing::TempDirectory directory;
  const std::string appURL = directory.path() + "/Missing.app";
  std::optional<std::string> error;
  Workspace::openApplication(appURL, {}, [&](const std::optional<std::string>& failure) { error = failure; });
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find(Workspace::applicationExecutable(appURL)), std::string::npos) << *error;
}

}  // namespace
}  // namespace velmora::platform
