#include "core/AppVerification.h"

#include <gtest/gtest.h>

#include "VelmoraWire/AcceptAnyPeer.h"
#include "VelmoraWire/CodeSignaturePeerVerifier.h"

namespace velmora {
namespace {

TEST(AppVerificationTest, OverrideAcceptsAnyPeerOtherwiseTheAppIsChecked) {
  const struct {
    std::string_view name;
    platform::Environment environment;
    bool checksApp;
    std::optional<std::string> requirement;
  } kCases[] = {
      {"override", {{"VELMORA_SOCKET_PATH", "/tmp/x.sock"}, {"VELMORA_NO_LAUNCH", "1"}}, false, std::nullopt},
      {"no launch still checks", {{"VELMORA_NO_LAUNCH", "1"}}, true, R"((identifier "app.velmora.mac"))"},
      {"empty override", {{"VELMORA_SOCKET_PATH", ""}}, true, R"((identifier "app.velmora.mac"))"},
      {"team from the environment",
       {{"VELMORA_TEAM_ID", "AB12CD34EF"}},
       true,
       R"((identifier "app.velmora.mac") and anchor apple generic and certificate leaf[subject.OU] = "AB12CD34EF")"},
      {"malformed team trusts nobody", {{"VELMORA_TEAM_ID", "ab12cd34ef"}}, true, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const AppCheck check = AppVerification::verifier(c.environment);
    EXPECT_EQ(check.checksApp, c.checksApp);
    if (!c.checksApp) {
      EXPECT_NE(dynamic_cast<const AcceptAnyPeer*>(check.verifier.get()), nullptr);
      continue;
    }
    const auto* signature = dynamic_cast<const CodeSignaturePeerVerifier*>(check.verifier.get());
    ASSERT_NE(signature, nullptr);
    EXPECT_EQ(signature->requirement(), c.requirement);
  }
}

}  // namespace
}  // namespace velmora
