#include "native-messaging/RootedPath.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/TempDirectory.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(RootedPathTest, FollowsEveryLinkInsideTheRootAsAChrootWould) {
  velmora::testing::TempDirectory directory;
  const std::string root = directory.path() + "/stage";
  fs::create_directories(root + "/etc/opt");
  fs::create_directories(root + "/real");
  fs::create_directory_symlink("/real", root + "/etc/opt/chrome");
  fs::create_directory_symlink("../../../../outside", root + "/etc/opt/edge");
  fs::create_directory_symlink("/", root + "/top");
  fs::create_symlink("loop", root + "/loop");

  const struct {
    std::string_view name;
    std::string_view path;
    std::string resolved;
  } kCases[] = {
      {"nothing there yet", "/etc/chromium/hosts", root + "/etc/chromium/hosts"},
      {"absolute link", "/etc/opt/chrome/hosts", root + "/real/hosts"},
      {"relative link climbing past the root", "/etc/opt/edge/hosts", root + "/outside/hosts"},
      {"link to the root", "/top/etc/opt/chrome", root + "/real"},
      {"dot-dot past the root", "/../../etc/./x", root + "/etc/x"},
      {"the root itself", "/", root},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RootedPath::resolve(root, c.path), c.resolved);
    EXPECT_EQ(RootedPath::resolve(root + "/", c.path), c.resolved);
  }
  EXPECT_EQ(RootedPath::resolve("", "/etc/opt/chrome"), "/etc/opt/chrome");
  EXPECT_EQ(RootedPath::resolve(root, "/loop/x"),
            std::unexpected("cannot resolve /loop/x below " + root + ": too many levels of symbolic links"));
}

}  // namespace
}  // namespace velmora
