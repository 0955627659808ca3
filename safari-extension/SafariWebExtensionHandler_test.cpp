#include "safari-extension/SafariWebExtensionHandler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "VelmoraWire/socket/UnixSocket.h"
#include "VelmoraWire/trust/AcceptAnyPeer.h"
#include "core/session/AppConnectionPlan.h"
#include "core/session/AppLaunchers.h"
#include "core/session/UnixSocketConnector.h"
#include "core/stub/StubApp.h"
#include "platform/testing/TempDirectory.h"
#include "platform/threads/DetachedThread.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The desktop application of one test. Every connection is served by a
// StubApp; with a gate set, no connection is served before that many have
// arrived since (or a few seconds have passed, which the gate remembers).
class GatedApp {
 public:
  GatedApp() {
    socketPath_ = directory_.path() + "/vm.sock";
    listener_ = std::move(*UnixSocket::listen(socketPath_, 16));
    acceptor_ = std::thread([this] { acceptConnections(); });
  }

  ~GatedApp() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    std::unique_lock hold(stateLock_);
    stateChanged_.wait_for(hold, 5s, [&] { return open_ == 0; });
  }

  const std::string& socketPath() const { return socketPath_; }

  void setGate(int connections) {
    const std::lock_guard hold(stateLock_);
    gate_ = connections;
    arrived_ = 0;
    gateTimedOut_ = false;
  }

  // True when a connection since the gate was set waited for the others in
  // vain.
  bool gateTimedOut() {
    const std::lock_guard hold(stateLock_);
    return gateTimedOut_;
  }

 private:
  void acceptConnections() {
    while (auto connection = UnixSocket::accept(listener_.get())) {
      {
        const std::lock_guard hold(stateLock_);
        ++open_;
        ++arrived_;
        stateChanged_.notify_all();
      }
      std::thread([this, fd = std::make_shared<platform::UniqueFd>(std::move(*connection))] {
        serve(fd->get());
      }).detach();
    }
  }

  void serve(int fd) {
    {
      std::unique_lock hold(stateLock_);
      if (!stateChanged_.wait_for(hold, 5s, [&] { return arrived_ >= gate_; })) gateTimedOut_ = true;
    }
    stub_->serve(fd, [](std::string_view) {});
    // Notified under the lock: once TearDown sees the last connection
    // gone, nothing here touches the environment again.
    const std::lock_guard hold(stateLock_);
    --open_;
    stateChanged_.notify_all();
  }

  testing::TempDirectory directory_;
  std::string socketPath_;
  platform::UniqueFd listener_;
  std::thread acceptor_;
  const std::shared_ptr<StubApp> stub_ = StubApp::make({});

  std::mutex stateLock_;  // guards the members below
  std::condition_variable stateChanged_;
  int open_ = 0;
  int arrived_ = 0;  // since the gate was set
  int gate_ = 0;
  bool gateTimedOut_ = false;
};

// A request as the host makes it, and what it was completed with.
class HostedRequest {
 public:
  explicit HostedRequest(std::vector<std::any> inputItems)
      : context_(std::make_shared<platform::ExtensionContext>(
            std::move(inputItems), [state = state_](std::vector<platform::ExtensionItem> items) {
              {
                const std::lock_guard hold(state->lock);
                state->items = std::move(items);
              }
              state->completed.notify_all();
            })) {}

  void begin(const SafariWebExtensionHandler& handler) const { handler.beginRequest(context_); }

  std::optional<std::vector<platform::ExtensionItem>> returnedItems(std::chrono::milliseconds timeout) const {
    std::unique_lock hold(state_->lock);
    state_->completed.wait_for(hold, timeout, [&] { return state_->items.has_value(); });
    return state_->items;
  }

 private:
  struct State {
    std::mutex lock;  // guards items
    std::condition_variable completed;
    std::optional<std::vector<platform::ExtensionItem>> items;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  const std::shared_ptr<platform::ExtensionContext> context_;
};

platform::ExtensionItem itemWith(std::optional<json> message, std::optional<platform::UserInfoValue> profile) {
  platform::UserInfo userInfo;
  if (message) userInfo.emplace(platform::SFExtensionMessageKey, *message);
  if (profile) userInfo.emplace(platform::SFExtensionProfileKey, *profile);
  return {std::move(userInfo)};
}

const json offerMessage = {
    {"hello", {{"v", 1}, {"id", "h-1"}, {"kind", "session.hello"}, {"body", json::object()}}},
    {"frame", {{"v", 1}, {"id", "o-1"}, {"kind", "grab.offer"}, {"body", {{"url", "https://example.com/a.zip"}}}}},
};

// The reply the relay made, taken from what the request was completed with:
// exactly one item whose user info holds one key, the message key.
json replyOf(const std::vector<platform::ExtensionItem>& items) {
  EXPECT_EQ(items.size(), 1u);
  if (items.empty() || !items.front().userInfo) return nullptr;
  const platform::UserInfo& userInfo = *items.front().userInfo;
  EXPECT_EQ(userInfo.size(), 1u);
  const auto message = userInfo.find(platform::SFExtensionMessageKey);
  if (message == userInfo.end() || !std::holds_alternative<platform::JsonText>(message->second)) return nullptr;
  return json::parse(std::get<platform::JsonText>(message->second).text);
}

std::vector<std::string> kinds(const json& reply) {
  std::vector<std::string> result;
  for (const json& envelope : reply.value("frames", json::array())) result.push_back(envelope.value("kind", ""));
  return result;
}

// A handler as the program makes one, with a relay to the test's application
// and a queue of its own.
class SafariWebExtensionHandlerTest : public ::testing::Test {
 protected:
  GatedApp app;
  platform::ConcurrentQueue queue{SafariWebExtensionHandler::queueLabel};
  const std::shared_ptr<SafariRelay> relay =
      SafariRelay::make(std::make_shared<UnixSocketConnector>(
                            app.socketPath(), std::make_shared<NoAppLauncher>(), std::make_shared<AcceptAnyPeer>(),
                            AppConnectionPlan::launchTimeout, AppConnectionPlan::retryInterval),
                        SafariRelay::requestTimeout, SafariRelay::configWait, {});
  const SafariWebExtensionHandler handler{
      [relay = relay]() -> SafariRelay& { return *relay; }, queue,
      platform::SystemLog(SafariWebExtensionHandler::logSubsystem, SafariWebExtensionHandler::logCategory)};
};

TEST_F(SafariWebExtensionHandlerTest, CompletesEachRequestWithTheRelaysReplyAlone) {
  const auto profile = *platform::UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  const std::string upperProfile = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  const std::vector<std::string> exchanged = {"session.welcome", "config.push", "grab.verdict"};
  const std::vector<std::string> refused = {"bridge.error"};
  const struct {
    std::string_view name;
    std::vector<std::any> inputItems;
    std::vector<std::string> kinds;
    std::optional<std::string> profileID;
  } kCases[] = {
      {"no input items", {}, refused, std::nullopt},
      {"first item is no extension item",
       {std::any(42), std::any(itemWith(offerMessage, profile))},
       refused,
       std::nullopt},
      {"item without user info", {std::any(platform::ExtensionItem{})}, refused, std::nullopt},
      {"message and profile UUID", {std::any(itemWith(offerMessage, profile))}, exchanged, upperProfile},
      {"profile text that is no UUID object",
       {std::any(itemWith(offerMessage, json(upperProfile)))},
       exchanged,
       std::nullopt},
      {"profile without message", {std::any(itemWith(std::nullopt, profile))}, refused, upperProfile},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const HostedRequest request(c.inputItems);
    request.begin(handler);
    const auto items = request.returnedItems(10s);
    ASSERT_TRUE(items.has_value()) << "not completed";
    const json reply = replyOf(*items);
    EXPECT_EQ(kinds(reply), c.kinds) << reply.dump();
    if (c.kinds == refused) {
      EXPECT_EQ(reply["frames"][0]["err"]["code"], "bad_envelope");
      EXPECT_EQ(reply["frames"][0]["err"]["message"], "expected {hello, frame?}");
    }
    if (c.profileID) {
      EXPECT_EQ(reply.value("profileId", json()), *c.profileID);
    } else {
      EXPECT_FALSE(reply.contains("profileId"));
    }
  }
}

TEST_F(SafariWebExtensionHandlerTest, RequestsThatArriveTogetherAreExchangedInParallel) {
  // Neither connection is served before both are open: requests taken one
  // after the other would meet the gate's time limit one by one.
  app.setGate(2);
  const HostedRequest first({std::any(itemWith(offerMessage, std::nullopt))});
  const HostedRequest second({std::any(itemWith(offerMessage, std::nullopt))});
  first.begin(handler);
  second.begin(handler);
  const auto firstItems = first.returnedItems(10s);
  const auto secondItems = second.returnedItems(10s);
  ASSERT_TRUE(firstItems && secondItems);
  EXPECT_EQ(kinds(replyOf(*firstItems)).back(), "grab.verdict");
  EXPECT_EQ(kinds(replyOf(*secondItems)).back(), "grab.verdict");
  EXPECT_FALSE(app.gateTimedOut()) << "one exchange waited for the other";
}

TEST_F(SafariWebExtensionHandlerTest, RequestWithoutAThreadIsAnsweredAtOnce) {
  // The first request on a fresh queue needs a new thread.
  ASSERT_EQ(queue.threads(), 0u);
  const auto profile = *platform::UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  const HostedRequest request({std::any(itemWith(offerMessage, profile))});
  platform::failThreadStarts(1);
  request.begin(handler);
  platform::failThreadStarts(0);
  const auto items = request.returnedItems(0ms);
  ASSERT_TRUE(items.has_value()) << "not answered at once";
  const json reply = replyOf(*items);
  EXPECT_EQ(kinds(reply), std::vector<std::string>{"bridge.error"}) << reply.dump();
  EXPECT_EQ(reply["frames"][0]["err"]["code"], "internal");
  EXPECT_EQ(reply["frames"][0]["err"]["message"], SafariRelay::noThreadMessage);
  EXPECT_EQ(reply.value("profileId", json()), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

TEST_F(SafariWebExtensionHandlerTest, RelayThatCannotBeMadeAnswersThenIsAskedForAgain) {
  int asked = 0;
  const SafariWebExtensionHandler failingOnce(
      [&asked, relay = relay]() -> SafariRelay& {
        if (++asked == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return *relay;
      },
      queue, platform::SystemLog(SafariWebExtensionHandler::logSubsystem, SafariWebExtensionHandler::logCategory));
  const HostedRequest first({std::any(itemWith(offerMessage, std::nullopt))});
  first.begin(failingOnce);
  const auto firstItems = first.returnedItems(10s);
  ASSERT_TRUE(firstItems.has_value()) << "not completed";
  const json refused = replyOf(*firstItems);
  EXPECT_EQ(kinds(refused), std::vector<std::string>{"bridge.error"}) << refused.dump();
  EXPECT_EQ(refused["frames"][0]["err"]["message"], SafariRelay::noThreadMessage);

  const HostedRequest second({std::any(itemWith(offerMessage, std::nullopt))});
  second.begin(failingOnce);
  const auto secondItems = second.returnedItems(10s);
  ASSERT_TRUE(secondItems.has_value()) << "not completed";
  EXPECT_EQ(kinds(replyOf(*secondItems)).back(), "grab.verdict");
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace velmora
