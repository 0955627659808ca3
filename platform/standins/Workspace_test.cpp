#include "platform/standins/Workspace.h"

#include <gtest/gtest.h>

#include "platform/testing/TempDirectory.h"

namespace velmora::platform {
namespace {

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
