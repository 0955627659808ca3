#include "safari-extension/ExtensionHost.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>

#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/socket/UnixSocket.h"
#include "VelmoraWire/testing/TimedFrames.h"
#include "platform/testing/ThreadSanitizer.h"

namespace velmora {
namespace {

using nlohmann::json;

// The request `payload` becomes one input item with `userInfo`, or, when
// that is nothing, no item at all.
void expectInputItems(const Bytes& payload, const std::optional<platform::UserInfo>& userInfo) {
  const std::vector<std::any> items = ExtensionHost::inputItems(payload);
  if (!userInfo) {
    EXPECT_TRUE(items.empty());
    return;
  }
  ASSERT_EQ(items.size(), 1u);
  const auto* item = std::any_cast<platform::ExtensionItem>(&items[0]);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->userInfo, userInfo);
}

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
    expectInputItems(c.payload, c.userInfo);
  }
}

// A request over the size read into values is checked where it lies: its
// message goes over as the text it is, and its profile as before when it
// is a string.
TEST(ExtensionHostTest, ALargeRequestHandsItsMessageOverAsText) {
  const auto profile = platform::UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  // Padded to one byte over the size read into values by a member nobody reads.
  const auto large = [](std::string members) {
    Bytes payload = "{" + members + (members.empty() ? "" : ",") + R"("pad":")";
    payload.append(ExtensionHost::largestRequestReadAsValues + 1 - payload.size() - 2, 'p');
    return payload + "\"}";
  };
  const struct {
    std::string_view name;
    Bytes payload;
    std::optional<platform::UserInfo> userInfo;  // nothing: no input items
  } kCases[] = {
      {"not JSON", large("") + "x", std::nullopt},
      {"no object", "[" + large("") + "]", std::nullopt},
      {"nothing of its own", large(""), platform::UserInfo{}},
      {"message as it stands, first of two, and a lower-case UUID",
       large(R"("message" : { "hello":{} } ,"message":1,"profile":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f")"),
       platform::UserInfo{{"message", platform::JsonText{R"({ "hello":{} })"}}, {"profile", *profile}}},
      {"escaped names, and profile text that is no UUID", large(R"("\u006Dessage":null,"profil\u0065":"E621\n")"),
       platform::UserInfo{{"message", platform::JsonText{"null"}}, {"profile", json("E621\n")}}},
      {"profile of another type", large(R"("profile":[7])"),
       platform::UserInfo{{"profile", platform::JsonText{"[7]"}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.payload.size(), ExtensionHost::largestRequestReadAsValues);
    expectInputItems(c.payload, c.userInfo);
  }
}

TEST(ExtensionHostTest, AReplyFrameCarriesTheRequestNumberAndTheReturnedMessage) {
  platform::ExtensionItem answer{platform::UserInfo{{"message", json{{"frames", json::array()}}}, {"other", json(1)}}};
  EXPECT_EQ(ExtensionHost::replyPayload(7, {answer}), R"({"message":{"frames":[]},"request":7})");
  EXPECT_EQ(ExtensionHost::replyPayload(8, {}), R"({"message":null,"request":8})");
  // A reply the extension wrote as text already is wrapped as it is.
  platform::ExtensionItem written{platform::UserInfo{{"message", platform::JsonText{R"({"frames":[]})"}}}};
  EXPECT_EQ(ExtensionHost::replyPayload(9, {written}), R"({"message":{"frames":[]},"request":9})");
}

// The extension's reply does not fit a host frame: the request is still
// answered, with an error envelope, and the host ends well.
TEST(ExtensionHostTest, AReplyTooLargeForAFrameIsAnsweredWithAnError) {
  if (testing::underThreadSanitizer) GTEST_SKIP() << testing::sizeLimitLeftToOtherBuilds;
  int requests[2];
  int replies[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, requests), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, replies), 0);
  const platform::UniqueFd requestsIn(requests[0]), requestsOut(requests[1]);
  const platform::UniqueFd repliesIn(replies[0]), repliesOut(replies[1]);

  ASSERT_TRUE(UnixSocket::writeAll(requestsOut.get(), *Framing::encode("{}", ExtensionHost::maxFrameSize)));
  ::shutdown(requestsOut.get(), SHUT_WR);
  const auto beginRequest = [](std::shared_ptr<platform::ExtensionContext> context) {
    // Built by moving the 64 MiB string in: a braced list would copy it.
    json frame = json::object();
    frame["pad"] = std::string(ExtensionHost::maxFrameSize, 'x');
    json message = json::object();
    message["frames"] = json::array();
    message["frames"].push_back(std::move(frame));
    context->completeRequestReturningItems(
        {platform::ExtensionItem{platform::UserInfo{{"message", std::move(message)}}}});
  };
  auto status = std::async(std::launch::async, [&] {
    return ExtensionHost::run(requestsIn.get(), repliesIn.get(), beginRequest,
                              platform::SystemLog("VelmoraSafari", "host"));
  });
  ASSERT_EQ(status.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(status.get(), ExtensionHost::exitSuccess);

  testing::TimedFrames frames(repliesOut.get(), ExtensionHost::maxFrameSize);
  EXPECT_EQ(
      frames.receive(std::chrono::seconds(5)),
      R"({"message":{"frames":[{"body":{},"err":{"code":"too_large","message":"the reply is too large for the extension host"},"id":"h-1","kind":"bridge.error","v":1}]},"request":1})");
}

}  // namespace
}  // namespace velmora
