#include "safari-extension/ExtensionHost.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using nlohmann::json;

TEST(ExtensionHostTest, ARequestFrameBecomesTheFirstItemsUserInfo) {
  const auto profile = platform::UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  const struct {
    std::string_view name;
    Bytes payload;
    std::optional<platform::UserInfo> userInfo;  // nothing: no input items
  } kCases[] = {
      {"not JSON", "{", std::nullopt},
      {"an array", R"([{"message":1}])", std::nullopt},
      {"a string", R"("message")", std::nullopt},
      {"empty object", "{}", platform::UserInfo{}},
      {"message and lower-case UUID",
       R"({"message":{"hello":{}},"profile":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","other":1})",
       platform::UserInfo{{"message", json{{"hello", json::object()}}}, {"profile", *profile}}},
      {"profile text that is no UUID", R"({"profile":"E621E1F8"})", platform::UserInfo{{"profile", json("E621E1F8")}}},
      {"profile of another type", R"({"profile":7})", platform::UserInfo{{"profile", json(7)}}},
      {"null message", R"({"message":null})", platform::UserInfo{{"message", json(nullptr)}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::any> items = ExtensionHost::inputItems(c.payload);
    if (!c.userInfo) {
      EXPECT_TRUE(items.empty());
      continue;
    }
    ASSERT_EQ(items.size(), 1u);
    const auto* item = std::any_cast<platform::ExtensionItem>(&items[0]);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->userInfo, c.userInfo);
  }
}

TEST(ExtensionHostTest, AReplyFrameCarriesTheRequestNumberAndTheReturnedMessage) {
  platform::ExtensionItem answer{platform::UserInfo{{"message", json{{"frames", json::array()}}}, {"other", json(1)}}};
  EXPECT_EQ(ExtensionHost::replyPayload(7, {answer}), R"({"message":{"frames":[]},"request":7})");
  EXPECT_EQ(ExtensionHost::replyPayload(8, {}), R"({"message":null,"request":8})");
}

}  // namespace
}  // namespace velmora
