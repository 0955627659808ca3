#include "VelmoraWire/socket/SocketLocation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VelmoraWire/socket/Branding.h"
#include "platform/testing/TempDirectory.h"

namespace velmora {
namespace {

using SocketLocation::Resolved;
using SocketLocation::Source;

// A home directory whose primary socket path has exactly `bytes` bytes.
std::string homeForPrimaryPathOf(std::size_t bytes) {
  const std::string_view suffix = "/Library/Application Support/Velmora/vm.sock";
  return "/h" + std::string(bytes - suffix.size() - 2, 'u');
}

TEST(SocketLocationTest, ResolvesOverridePrimaryAndFallback) {
  const platform::InfoDictionary plistTeam = {{"VelmoraTeamID", "PLIST12345"}};
  const std::string fits = homeForPrimaryPathOf(103);
  const std::string tooLong = homeForPrimaryPathOf(104);
  const std::string longFallback = "/f" + std::string(200, 'f');
  const struct {
    std::string_view name;
    platform::Environment environment;
    const platform::InfoDictionary* info;
    std::string home;
    std::optional<std::string> fallback;
    Resolved expected;
  } kCases[] = {
      {"override wins over everything",
       {{"VELMORA_SOCKET_PATH", "/x/y.sock"}, {"VELMORA_TEAM_ID", "ENVTEAM123"}},
       &plistTeam,
       tooLong,
       std::nullopt,
       {"/x/y.sock", Source::override}},
      {"empty override is ignored",
       {{"VELMORA_SOCKET_PATH", ""}},
       nullptr,
       "/Users/ada",
       std::nullopt,
       {"/Users/ada/Library/Application Support/Velmora/vm.sock", Source::primary}},
      {"team in the property list",
       {},
       &plistTeam,
       "/Users/ada",
       std::nullopt,
       {"/Users/ada/Library/Group Containers/PLIST12345.app.velmora/vm.sock", Source::primary}},
      {"environment team wins",
       {{"VELMORA_TEAM_ID", "ENVTEAM123"}},
       &plistTeam,
       "/Users/ada",
       std::nullopt,
       {"/Users/ada/Library/Group Containers/ENVTEAM123.app.velmora/vm.sock", Source::primary}},
      {"nine-character team",
       {{"VELMORA_TEAM_ID", "ENVTEAM12"}},
       nullptr,
       "/Users/ada",
       std::nullopt,
       {"/Users/ada/Library/Application Support/Velmora/vm.sock", Source::primary}},
      {"lower-case team",
       {{"VELMORA_TEAM_ID", "envteam123"}},
       nullptr,
       "/Users/ada",
       std::nullopt,
       {"/Users/ada/Library/Application Support/Velmora/vm.sock", Source::primary}},
      {"103 bytes is primary",
       {},
       nullptr,
       fits,
       std::nullopt,
       {fits + "/Library/Application Support/Velmora/vm.sock", Source::primary}},
      {"104 bytes falls back, unmeasured",
       {},
       nullptr,
       tooLong,
       longFallback,
       {longFallback + "/vm.sock", Source::fallback}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SocketLocation::resolve(c.environment, c.info, c.home, c.fallback), c.expected);
  }
}

TEST(SocketLocationTest, DefaultFallbackIsShortAndPerUser) {
  const Resolved resolved = SocketLocation::resolve({}, nullptr, homeForPrimaryPathOf(150), std::nullopt);
  EXPECT_EQ(resolved.source, Source::fallback);
  EXPECT_TRUE(SocketLocation::fits(resolved.path));
  const std::string uid = std::to_string(::getuid());
  EXPECT_TRUE(resolved.path == "/run/user/" + uid + "/velmora/vm.sock" ||
              resolved.path == "/tmp/velmora-" + uid + "/velmora/vm.sock")
      << resolved.path;
}

TEST(SocketLocationTest, PrepareDirectoryCreatesOwnerOnlyParents) {
  testing::TempDirectory root;
  const std::string socket = root.path() + "/a/b/c/vm.sock";
  const mode_t previous = ::umask(0177);  // would strip the owner's search bit from a plain mkdir
  const auto first = SocketLocation::prepareDirectory(socket);
  ::umask(previous);
  ASSERT_TRUE(first.has_value()) << first.error();
  for (const std::string& directory : {root.path() + "/a", root.path() + "/a/b", root.path() + "/a/b/c"}) {
    struct stat status {};
    ASSERT_EQ(::stat(directory.c_str(), &status), 0) << directory;
    EXPECT_EQ(status.st_mode & 07777, 0700u) << directory;
  }
  ASSERT_EQ(::chmod((root.path() + "/a").c_str(), 0750), 0);
  EXPECT_TRUE(SocketLocation::prepareDirectory(socket).has_value());
  struct stat status {};
  ASSERT_EQ(::stat((root.path() + "/a").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0750u);  // an existing directory keeps its mode

  const std::string blocked = root.path() + "/a/b/c/vm.sock/inner/vm.sock";
  ASSERT_EQ(::mkdir((root.path() + "/a/b/c/vm.sock").c_str(), 0700), 0);
  ASSERT_EQ(::close(::creat((root.path() + "/a/b/c/vm.sock/inner").c_str(), 0600)), 0);
  const auto failed = SocketLocation::prepareDirectory(blocked);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("inner"), std::string::npos);
}

TEST(SocketLocationTest, DefaultSocketPathIgnoresTheEnvironment) {
  ASSERT_EQ(::setenv("VELMORA_SOCKET_PATH", "/ignored.sock", 1), 0);
  const std::string path = Branding::defaultSocketPath();
  ::unsetenv("VELMORA_SOCKET_PATH");
  EXPECT_NE(path, "/ignored.sock");
  EXPECT_TRUE(path.ends_with("/vm.sock"));
}

}  // namespace
}  // namespace velmora
