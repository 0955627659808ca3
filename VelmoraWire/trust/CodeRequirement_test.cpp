#include "VelmoraWire/trust/CodeRequirement.h"

#include <gtest/gtest.h>

#include "VelmoraWire/trust/CodeSignaturePeerVerifier.h"

namespace velmora {
namespace {

using Requirement = platform::CodeSigning::Requirement;

TEST(CodeRequirementTest, RequirementText) {
  const std::string anchorAndTeam = " and anchor apple generic and certificate leaf[subject.OU] = ";
  const struct {
    std::string_view name;
    std::optional<std::string> team;
    std::vector<std::string> identifiers;
    std::optional<std::string> text;
  } cases[] = {
      {"no identifiers", std::nullopt, {}, std::nullopt},
      {"no identifiers, valid team", "ABCDE12345", {}, std::nullopt},
      {"one identifier", std::nullopt, {"app.velmora.mac"}, R"((identifier "app.velmora.mac"))"},
      {"two identifiers", std::nullopt, {"a", "b"}, R"((identifier "a" or identifier "b"))"},
      {"valid team",
       "ABCDE12345",
       {"app.velmora.mac"},
       R"((identifier "app.velmora.mac"))" + anchorAndTeam + R"("ABCDE12345")"},
      {"two identifiers and a team",
       "0123456789",
       {"com.velmora.bridge", "app.velmora.mac"},
       R"((identifier "com.velmora.bridge" or identifier "app.velmora.mac"))" + anchorAndTeam + R"("0123456789")"},
      {"empty team", "", {"app.velmora.mac"}, std::nullopt},
      {"lower-case team", "abcde12345", {"app.velmora.mac"}, std::nullopt},
      {"team one short", "ABCDE1234", {"app.velmora.mac"}, std::nullopt},
      {"team one long", "ABCDE123456", {"app.velmora.mac"}, std::nullopt},
      {"team with a quote", "ABCDE1234\"", {"app.velmora.mac"}, std::nullopt},
      {"identifier with a blank", std::nullopt, {"app velmora"}, std::nullopt},
      {"identifier with a quote", std::nullopt, {"app\"velmora"}, std::nullopt},
      {"identifier with a slash", std::nullopt, {"app/velmora"}, std::nullopt},
      {"empty identifier", std::nullopt, {""}, std::nullopt},
      {"one bad identifier among good ones", std::nullopt, {"a", "b)", "c"}, std::nullopt},
      {"dash, dot and underscore", std::nullopt, {"a-b.c_d"}, R"((identifier "a-b.c_d"))"},
      {"letters, marks and digits beyond ASCII",
       std::nullopt,
       {"caf\u00e9.e\u0301.\u0663"},
       "(identifier \"caf\u00e9.e\u0301.\u0663\")"},
      {"symbol beyond ASCII", std::nullopt, {"app.\u2603"}, std::nullopt},
      {"not UTF-8", std::nullopt, {"app.\xff"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeSignaturePeerVerifier::requirementText(c.team, c.identifiers), c.text);
  }
}

TEST(CodeRequirementTest, VerifierFieldsAndAppRequirement) {
  EXPECT_EQ(CodeSignaturePeerVerifier::app("").requirement(), R"((identifier "app.velmora.mac"))");
  EXPECT_EQ(CodeSignaturePeerVerifier::app("").teamID(), std::nullopt);
  EXPECT_EQ(CodeSignaturePeerVerifier::app(std::nullopt).requirement(), R"((identifier "app.velmora.mac"))");
  const auto app = CodeSignaturePeerVerifier::app("ABCDE12345");
  EXPECT_EQ(app.teamID(), "ABCDE12345");
  EXPECT_EQ(app.allowedIdentifiers(), std::vector<std::string>{"app.velmora.mac"});
  EXPECT_EQ(
      app.requirement(),
      R"((identifier "app.velmora.mac") and anchor apple generic and certificate leaf[subject.OU] = "ABCDE12345")");
  EXPECT_EQ(CodeSignaturePeerVerifier("", {"a"}).teamID(), std::nullopt);
  EXPECT_EQ(CodeSignaturePeerVerifier("ABCDE12345", {}).requirement(), std::nullopt);
  EXPECT_EQ(CodeSignaturePeerVerifier("abcde12345", {"a"}).requirement(), std::nullopt);
}

// Every text requirementText can write is read back to what it was made of.
TEST(CodeRequirementTest, CreateReadsWhatTextWrites) {
  const struct {
    std::optional<std::string> team;
    std::vector<std::string> identifiers;
  } cases[] = {
      {std::nullopt, {"app.velmora.mac"}},
      {"ABCDE12345", {"app.velmora.mac"}},
      {"0123456789", {"com.velmora.bridge", "app.velmora.mac", "caf\u00e9"}},
  };
  for (const auto& c : cases) {
    const auto text = CodeRequirement::text(c.team, c.identifiers);
    ASSERT_TRUE(text.has_value());
    SCOPED_TRACE(*text);
    const auto requirement = CodeRequirement::create(*text);
    ASSERT_TRUE(requirement.has_value()) << requirement.error();
    EXPECT_EQ(*requirement, (Requirement{c.identifiers, c.team}));
  }
}

// Anything requirementText would not write is refused, however close.
TEST(CodeRequirementTest, CreateRefusesEverythingElse) {
  const std::string_view texts[] = {
      "",
      "()",
      R"(identifier "a")",
      R"((identifier "a")",
      R"((identifier "a") )",
      R"( (identifier "a"))",
      R"((identifier "a"  or identifier "b"))",
      R"((identifier "a" and identifier "b"))",
      R"((identifier "a" or ))",
      R"((identifier a))",
      R"((identifier ""))",
      R"((identifier "a b"))",
      R"((identifier "a/b"))",
      R"((identifier "a\"b"))",
      R"((identifier "a") or identifier "b")",
      R"((Identifier "a"))",
      R"((identifier "a") and anchor apple generic)",
      R"((identifier "a") and anchor apple generic and certificate leaf[subject.OU] = ABCDE12345)",
      R"((identifier "a") and anchor apple generic and certificate leaf[subject.OU] = "abcde12345")",
      R"((identifier "a") and anchor apple generic and certificate leaf[subject.OU] = "ABCDE1234")",
      R"((identifier "a") and anchor apple generic and certificate leaf[subject.OU] = "ABCDE12345" )",
      R"((identifier "a") and anchor apple generic and certificate leaf[subject.OU] = "ABCDE12345" or anchor apple)",
      R"((identifier "a") and anchor apple generic and certificate leaf[subject.CN] = "ABCDE12345")",
      R"((identifier "a") and certificate leaf[subject.OU] = "ABCDE12345")",
      R"((identifier "a") or anchor apple generic)",
      R"(anchor apple generic)",
      R"(always)",
      "(identifier \"a\")\n",
      std::string_view("(identifier \"a\")\0", 17),
  };
  for (const auto text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(CodeRequirement::create(text).has_value());
  }
}

}  // namespace
}  // namespace velmora
