#include "platform/standins/UUID.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::platform {
namespace {

TEST(UUIDTest, ReadsOnlyTheCanonicalFormInAnyLetterCase) {
  const std::string canonical = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  const struct {
    std::string_view name;
    std::string text;
    bool isUUID;
  } kCases[] = {
      {"upper case", canonical, true},
      {"lower case", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f", true},
      {"mixed case", "e621E1F8-c36C-495a-93FC-0c247A3E6E5f", true},
      {"one character short", canonical.substr(0, 35), false},
      {"one character more", canonical + "0", false},
      {"trailing NUL byte", canonical + std::string(1, '\0'), false},
      {"in braces", "{" + canonical + "}", false},
      {"hyphens moved", "E621E1F8C-36C-495A-93FC-0C247A3E6E5F", false},
      {"not hexadecimal", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", false},
      {"without hyphens", "E621E1F8C36C495A93FC0C247A3E6E5F", false},
      {"empty", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto uuid = UUID::parse(c.text);
    ASSERT_EQ(uuid.has_value(), c.isUUID);
    if (uuid) {
      EXPECT_EQ(uuid->uuidString(), canonical);
    }
  }
}

TEST(UUIDTest, RandomIdentifiersAreVersionFourAndDistinct) {
  const UUID first = UUID::random();
  const UUID second = UUID::random();
  EXPECT_NE(first, second);
  const std::string text = first.uuidString();
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string_view("89AB").find(text[19]), std::string_view::npos) << text;
  EXPECT_EQ(UUID::parse(text), first);
}

}  // namespace
}  // namespace velmora::platform
