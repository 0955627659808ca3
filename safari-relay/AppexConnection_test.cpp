#include "safari-relay/AppexConnection.h"

#include <gtest/gtest.h>

#include "VelmoraWire/trust/AcceptAnyPeer.h"
#include "VelmoraWire/trust/CodeSignaturePeerVerifier.h"
#include "core/session/AppLaunchers.h"
#include "core/session/UnixSocketConnector.h"
#include "core/testing/TestDoubles.h"
#include "safari-relay/UnreachableConnector.h"

namespace velmora {
namespace {

using SocketLocation::Source;

constexpr std::string_view home = "/home/robin";
// A home so long that no socket path under it fits an address.
const std::string longHome = "/home/" + std::string(120, 'r');

TEST(AppexConnectionTest, ConnectorFollowsTheSocketSource) {
  const platform::InfoDictionary teamInInfo = {{"VelmoraTeamID", "QRSTU67890"}};
  const struct {
    std::string_view name;
    platform::Environment environment;
    const platform::InfoDictionary* info;
    std::string home;
    Source source;
    std::string path;  // empty: the fallback, checked below
    std::optional<std::string> teamID;
  } kCases[] = {
      {"override",
       {{"VELMORA_SOCKET_PATH", "/tmp/chosen.sock"}, {"VELMORA_TEAM_ID", "ABCDE12345"}},
       nullptr,
       std::string(home),
       Source::override,
       "/tmp/chosen.sock",
       "ABCDE12345"},
      {"primary in the group container",
       {{"VELMORA_TEAM_ID", "ABCDE12345"}},
       nullptr,
       std::string(home),
       Source::primary,
       "/home/robin/Library/Group Containers/ABCDE12345.app.velmora/vm.sock",
       "ABCDE12345"},
      {"primary, team from the info dictionary",
       {},
       &teamInInfo,
       std::string(home),
       Source::primary,
       "/home/robin/Library/Group Containers/QRSTU67890.app.velmora/vm.sock",
       "QRSTU67890"},
      {"primary without a team",
       {},
       nullptr,
       std::string(home),
       Source::primary,
       "/home/robin/Library/Application Support/Velmora/vm.sock",
       std::nullopt},
      {"fallback", {{"VELMORA_TEAM_ID", "ABCDE12345"}}, nullptr, longHome, Source::fallback, "", "ABCDE12345"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto launcher = std::make_shared<testing::CountingLauncher>();
    const auto plan = AppexConnection::plan(c.info, c.environment, c.home, launcher);
    EXPECT_EQ(plan.socket.source, c.source);
    if (!c.path.empty()) {
      EXPECT_EQ(plan.socket.path, c.path);
    }
    EXPECT_EQ(plan.teamID, c.teamID);

    switch (c.source) {
      case Source::override: {
        const auto* connector = dynamic_cast<const UnixSocketConnector*>(plan.connector.get());
        ASSERT_NE(connector, nullptr);
        EXPECT_EQ(connector->path, plan.socket.path);
        // The user's own path: never launched, any peer accepted.
        EXPECT_NE(dynamic_cast<const NoAppLauncher*>(connector->launcher.get()), nullptr);
        EXPECT_NE(dynamic_cast<const AcceptAnyPeer*>(connector->verifier.get()), nullptr);
        EXPECT_EQ(connector->launchTimeout.count(), 5.0);
        EXPECT_EQ(connector->retryInterval.count(), 0.1);
        break;
      }
      case Source::primary: {
        const auto* connector = dynamic_cast<const UnixSocketConnector*>(plan.connector.get());
        ASSERT_NE(connector, nullptr);
        EXPECT_EQ(connector->path, plan.socket.path);
        EXPECT_EQ(connector->launcher, launcher);
        const auto* verifier = dynamic_cast<const CodeSignaturePeerVerifier*>(connector->verifier.get());
        ASSERT_NE(verifier, nullptr);
        EXPECT_EQ(verifier->teamID(), c.teamID);
        EXPECT_EQ(verifier->allowedIdentifiers(), std::vector<std::string>{"app.velmora.mac"});
        EXPECT_EQ(connector->launchTimeout.count(), 5.0);
        EXPECT_EQ(connector->retryInterval.count(), 0.1);
        break;
      }
      case Source::fallback: {
        ASSERT_NE(dynamic_cast<const UnreachableConnector*>(plan.connector.get()), nullptr);
        EXPECT_EQ(plan.socket.path, SocketLocation::defaultFallbackDirectory() + "/vm.sock");
        // Every attempt fails at once with the reason and the full path.
        for (int attempt = 0; attempt < 2; ++attempt) {
          const auto connected = plan.connector->connect();
          ASSERT_FALSE(connected.has_value());
          EXPECT_EQ(connected.error().description(),
                    "the app's socket path is too long for this user name; Safari cannot reach the fallback at " +
                        plan.socket.path);
        }
        break;
      }
    }
    EXPECT_EQ(launcher->launches(), 0);
  }
}

}  // namespace
}  // namespace velmora
