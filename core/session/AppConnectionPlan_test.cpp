#include "core/session/AppConnectionPlan.h"

#include <gtest/gtest.h>

#include "VelmoraWire/trust/CodeSignaturePeerVerifier.h"
#include "core/testing/TestDoubles.h"

namespace velmora {
namespace {

constexpr std::string_view home = "/home/robin";

// The user's own socket path launches nothing and trusts any peer;
// otherwise the given launcher starts the application and only the signed
// application is trusted.
TEST(AppConnectionPlanTest, OverrideLaunchesNothingAndAcceptsAnyPeerOtherwiseTheAppIsChecked) {
  const platform::InfoDictionary teamInInfo = {{"VelmoraTeamID", "QRSTU67890"}};
  const struct {
    std::string_view name;
    platform::Environment environment;
    const platform::InfoDictionary* info;
    std::optional<std::string> requirement;  // nothing: any peer is accepted, or none
    bool checksApp;
  } kCases[] = {
      {"override", {{"VELMORA_SOCKET_PATH", "/tmp/x.sock"}, {"VELMORA_TEAM_ID", "AB12CD34EF"}}, nullptr, {}, false},
      {"empty override", {{"VELMORA_SOCKET_PATH", ""}}, nullptr, R"((identifier "app.velmora.mac"))", true},
      {"no launch still checks", {{"VELMORA_NO_LAUNCH", "1"}}, nullptr, R"((identifier "app.velmora.mac"))", true},
      {"team from the environment",
       {{"VELMORA_TEAM_ID", "AB12CD34EF"}},
       &teamInInfo,
       R"((identifier "app.velmora.mac") and anchor apple generic and certificate leaf[subject.OU] = "AB12CD34EF")",
       true},
      {"team from the info dictionary",
       {},
       &teamInInfo,
       R"((identifier "app.velmora.mac") and anchor apple generic and certificate leaf[subject.OU] = "QRSTU67890")",
       true},
      {"malformed team trusts nobody", {{"VELMORA_TEAM_ID", "ab12cd34ef"}}, nullptr, std::nullopt, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto launcher = std::make_shared<testing::CountingLauncher>();
    const AppConnectionPlan plan = AppConnectionPlan::make(c.info, c.environment, home, launcher);
    EXPECT_EQ(plan.checksApp(), c.checksApp);
    ASSERT_NE(plan.launcher, nullptr);
    ASSERT_NE(plan.verifier, nullptr);
    plan.launcher->launch();
    EXPECT_EQ(launcher->launches(), c.checksApp ? 1 : 0);
    if (!c.checksApp) {
      EXPECT_EQ(plan.socket.path, "/tmp/x.sock");
      EXPECT_TRUE(plan.verifier->isTrusted(-1));
      continue;
    }
    EXPECT_FALSE(plan.verifier->isTrusted(-1));
    const auto* signature = dynamic_cast<const CodeSignaturePeerVerifier*>(plan.verifier.get());
    ASSERT_NE(signature, nullptr);
    EXPECT_EQ(signature->requirement(), c.requirement);
  }
}

}  // namespace
}  // namespace velmora
