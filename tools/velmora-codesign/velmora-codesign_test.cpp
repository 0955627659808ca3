// Runs the built velmora-codesign against files signed with certificates
// made here: exit codes and the one-line reasons for refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/codesigning/CodeSigning.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/Files.h"
#include "platform/testing/TempDirectory.h"
#include "platform/testing/TestCertificates.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Kind = platform::CodeSigning::Failure::Kind;
using velmora::testing::readFile;
using velmora::testing::writeFile;

constexpr const char* team = "AAAAA11111";
const std::string unsignedApp = "#!/bin/sh\necho the application\n";
const std::string requirement =
    R"((identifier "app.velmora.mac") and anchor apple generic and certificate leaf[subject.OU] = "AAAAA11111")";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class VelmoraCodesignTest : public ::testing::Test {
 protected:
  VelmoraCodesignTest() {
    const auto signer = velmora::testing::makeSigner(team);
    writeFile(path("ca.pem"), signer.authority.certificatePEM);
    writeFile(path("leaf.pem"), signer.leaf.certificatePEM);
    writeFile(path("key.pem"), signer.leaf.privateKeyPEM);
    writeFile(path("other-ca.pem"), velmora::testing::makeAuthority("Other CA").certificatePEM);
    writeFile(path("app"), unsignedApp);
  }

  std::string path(const std::string& name) const { return directory.path() + "/" + name; }

  Outcome run(std::vector<std::string> arguments) {
    velmora::testing::ChildProcess::Options options;
    options.arguments = std::move(arguments);
    const auto ran = velmora::testing::runToEnd(VELMORA_CODESIGN_PROGRAM, options, 10s);
    const bool exited = ran.status && !ran.status->signaled;
    EXPECT_TRUE(exited) << "velmora-codesign did not finish: " << ran.error;
    return {exited ? ran.status->value : -1, ran.output, ran.error};
  }

  Outcome sign(const std::string& file, const std::string& identifier = "app.velmora.mac") {
    return run({"sign", "--identifier", identifier, "--cert", path("leaf.pem"), "--key", path("key.pem"), file});
  }

  Outcome verify(const std::string& file, const std::string& anchors, const std::string& requirementText) {
    return run({"verify", "--anchors", anchors, "--requirement", requirementText, file});
  }

  velmora::testing::TempDirectory directory;
};

TEST_F(VelmoraCodesignTest, SignsVerifiesAndDisplays) {
  const std::string app = path("app");
  const Outcome signing = sign(app);
  ASSERT_EQ(signing.status, 0) << signing.err;

  const Outcome verified = verify(app, path("ca.pem"), requirement);
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, app + ": valid\n");
  EXPECT_EQ(verified.err, "");
  EXPECT_EQ(run({"verify", "--anchors", path("ca.pem"), app}).status, 0) << "no requirement: validity alone";

  const Outcome shown = run({"display", app});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("identifier: app.velmora.mac\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("team: AAAAA11111\n"), std::string::npos) << shown.out;
}

TEST_F(VelmoraCodesignTest, RefusalsExitOneWithTheirReason) {
  const auto cut = [](std::uintmax_t bytes) {
    return [bytes](const std::string& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) - bytes); };
  };
  const struct {
    std::string_view name;
    std::function<void(const std::string&)> damage;
    std::string anchors;
    std::string requirement;
    Kind kind;
  } cases[] = {
      {"a byte changed",
       [](const std::string& p) {
         std::string bytes = readFile(p);
         bytes[3] ^= 0x20;
         writeFile(p, bytes);
       },
       "ca.pem", requirement, Kind::codeModified},
      {"another identifier", nullptr, "ca.pem", R"((identifier "com.velmora.bridge"))", Kind::identifierNotAllowed},
      {"another team", nullptr, "ca.pem",
       R"((identifier "app.velmora.mac") and anchor apple generic and certificate leaf[subject.OU] = "BBBBB22222")",
       Kind::wrongTeam},
      {"chain not in the trust store", nullptr, "other-ca.pem", requirement, Kind::untrustedChain},
      {"trailer cut short", cut(3), "ca.pem", requirement, Kind::notSigned},
      {"trailer length garbled",
       [](const std::string& p) {
         std::string bytes = readFile(p);
         bytes[bytes.size() - 1] = '\x7f';
         writeFile(p, bytes);
       },
       "ca.pem", requirement, Kind::damagedSignature},
      {"unsigned", [](const std::string& p) { writeFile(p, unsignedApp); }, "ca.pem", requirement, Kind::notSigned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string app = path("app");
    writeFile(app, unsignedApp);
    ASSERT_EQ(sign(app).status, 0);
    if (c.damage) c.damage(app);
    const Outcome outcome = verify(app, path(c.anchors), c.requirement);
    EXPECT_EQ(outcome.status, 1);
    const std::string expected =
        "velmora-codesign: " + app + ": " + platform::CodeSigning::Failure{c.kind, {}}.description();
    EXPECT_TRUE(outcome.err.starts_with(expected)) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
}

TEST_F(VelmoraCodesignTest, FailuresToSignExitOne) {
  writeFile(path("other-key.pem"), velmora::testing::makeLeaf({team}, nullptr).privateKeyPEM);
  writeFile(path("garbage.pem"), "not a PEM file\n");
  const std::string app = path("app");
  EXPECT_EQ(run({"sign", "--identifier", "a", "--cert", path("leaf.pem"), "--key", path("other-key.pem"), app}).status,
            1);
  EXPECT_EQ(run({"sign", "--identifier", "a", "--cert", path("none.pem"), "--key", path("key.pem"), app}).status, 1);
  EXPECT_EQ(sign(path("none")).status, 1);
  // A file that cannot be used is named.
  for (const auto& [option, file] :
       {std::pair{"--cert", path("garbage.pem")}, std::pair{"--key", path("garbage.pem")}}) {
    std::vector<std::string> arguments = {"sign",  "--identifier",  "a", "--cert", path("leaf.pem"),
                                          "--key", path("key.pem"), app};
    const auto slot = std::find(arguments.begin(), arguments.end(), option) + 1;
    *slot = file;
    const Outcome outcome = run(arguments);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find(file), std::string::npos) << outcome.err;
  }
  EXPECT_EQ(readFile(app), unsignedApp);
}

TEST_F(VelmoraCodesignTest, BadArgumentsExitTwo) {
  const std::string app = path("app");
  const std::string cert = path("leaf.pem"), key = path("key.pem");
  const std::vector<std::string> cases[] = {
      {},
      {"frobnicate", app},
      {"verify"},
      {"display"},
      {"display", app, app},
      {"verify", "--anchors"},
      {"verify", "--bogus", "x", app},
      {"verify", "--requirement", "always", app},
      {"verify", "--requirement", R"((identifier "a"))", "--requirement", R"((identifier "b"))", app},
      {"sign", app},
      {"sign", "--identifier", "app.velmora.mac", "--cert", cert, app},
      {"sign", "--identifier", "a b", "--cert", cert, "--key", key, app},
      {"sign", "--identifier", "", "--cert", cert, "--key", key, app},
      {"display", "--identifier", "a", app},
  };
  for (const auto& arguments : cases) {
    std::string joined;
    for (const auto& argument : arguments) joined += argument + " ";
    SCOPED_TRACE(joined);
    const Outcome outcome = run(arguments);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(outcome.err.starts_with("velmora-codesign: ")) << outcome.err;
  }
  EXPECT_EQ(readFile(app), unsignedApp) << "nothing was signed";
}

}  // namespace
}  // namespace velmora
