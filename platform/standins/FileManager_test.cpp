#include "platform/standins/FileManager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace velmora::platform {
namespace {

class ScopedHome {
 public:
  explicit ScopedHome(const char* value) {
    if (const char* old = getenv("HOME")) saved_ = old;
    if (value)
      setenv("HOME", value, 1);
    else
      unsetenv("HOME");
  }
  ~ScopedHome() {
    if (saved_)
      setenv("HOME", saved_->c_str(), 1);
    else
      unsetenv("HOME");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(FileManagerTest, ApplicationSupportLiesUnderHome) {
  ScopedHome home("/home/ada");
  const auto& manager = defaultFileManager();
  EXPECT_EQ(manager.homeDirectoryForCurrentUser(), "/home/ada");
  EXPECT_EQ(manager.applicationSupportDirectories(), std::vector<std::string>{"/home/ada/Library/Application Support"});
}

TEST(FileManagerTest, RelativeHomeFallsBackToUserDatabase) {
  ScopedHome home("relative/path");
  const std::string result = defaultFileManager().homeDirectoryForCurrentUser();
  ASSERT_FALSE(result.empty());
  EXPECT_EQ(result.front(), '/');
}

}  // namespace
}  // namespace velmora::platform
