#include "VelmoraWire/socket/Branding.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using platform::Environment;
using platform::InfoDictionary;

TEST(BrandingTest, TeamIDTakesTheFirstUsableSource) {
  const InfoDictionary plist = {{"VelmoraTeamID", "PLIST12345"}};
  const InfoDictionary numericPlist = {{"VelmoraTeamID", 1234567890}};
  const struct {
    std::string_view name;
    Environment environment;
    const InfoDictionary* info;
    std::optional<std::string> team;
  } kCases[] = {
      {"environment trimmed", {{"VELMORA_TEAM_ID", "  ENVTEAM123\n"}}, &plist, "ENVTEAM123"},
      {"environment blank", {{"VELMORA_TEAM_ID", " \t\n"}}, &plist, "PLIST12345"},
      {"unexpanded build setting", {{"VELMORA_TEAM_ID", "$(TEAM_ID)"}}, &plist, "PLIST12345"},
      {"no environment entry", {}, &plist, "PLIST12345"},
      {"mistyped environment still wins", {{"VELMORA_TEAM_ID", "abc"}}, &plist, "abc"},
      {"property list number ignored", {}, &numericPlist, std::nullopt},
      {"no dictionary", {}, nullptr, std::nullopt},
      {"nothing usable", {{"VELMORA_TEAM_ID", ""}}, nullptr, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Branding::teamID(c.environment, c.info), c.team);
  }
}

TEST(BrandingTest, ValidTeamIDIsTenDigitsOrUpperCaseLetters) {
  const struct {
    std::string_view teamID;
    bool valid;
  } cases[] = {
      {"AB12CD34EF", true},
      {"0123456789", true},
      {"ZZZZZZZZZZ", true},
      {"ab12cd34ef", false},
      {"AB12CD34E", false},    // nine
      {"AB12CD34EF0", false},  // eleven
      {"", false},
      {"AB12CD34E-", false},
      {"AB12CD34\u00C9", false},  // ten bytes, not ten letters
      // The characters either side of each range.
      {"AB12CD34E/", false},
      {"AB12CD34E:", false},
      {"AB12CD34E@", false},
      {"AB12CD34E[", false},
      {std::string_view("AB12CD34E\0", 10), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Branding::isValidTeamID(c.teamID), c.valid) << c.teamID;
  }
}

TEST(BrandingTest, DirectoriesAndGroupNames) {
  EXPECT_EQ(Branding::appGroupIdentifier(""), ".app.velmora");
  EXPECT_EQ(Branding::groupContainerDirectory("AB12CD34EF", "/Users/ada"),
            "/Users/ada/Library/Group Containers/AB12CD34EF.app.velmora");
  EXPECT_EQ(Branding::groupContainerDirectory("AB12CD34EF", "/Users/ada/"),
            "/Users/ada/Library/Group Containers/AB12CD34EF.app.velmora");
}

class FakeFileManager : public platform::FileManager {
 public:
  explicit FakeFileManager(std::vector<std::string> directories) : directories_(std::move(directories)) {}
  std::vector<std::string> applicationSupportDirectories() const override { return directories_; }
  std::string homeDirectoryForCurrentUser() const override { return "/home/ada"; }

 private:
  std::vector<std::string> directories_;
};

TEST(BrandingTest, ApplicationSupportDirectoryPrefersTheFileManagersList) {
  EXPECT_EQ(Branding::applicationSupportDirectory(FakeFileManager({"/data/support", "/other"})),
            "/data/support/Velmora");
  EXPECT_EQ(Branding::applicationSupportDirectory(FakeFileManager({})),
            "/home/ada/Library/Application Support/Velmora");
}

TEST(BrandingTest, IdentityConstants) {
  EXPECT_EQ(Branding::chromeExtensionIDs(), std::vector<std::string_view>{"kfbmhcjpaeodlgniebhafkcmpojdgiln"});
  EXPECT_EQ(Branding::hostID, "com.velmora.bridge");
  EXPECT_TRUE(Branding::buildTeamID.empty());
}

}  // namespace
}  // namespace velmora
