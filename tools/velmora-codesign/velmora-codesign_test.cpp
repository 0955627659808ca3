// Runs the built velmora-codesign against files signed with certificates
// made here: exit codes and the one-line reasons for refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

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

// Goes into the leaf certificate and is repeated literally in the requirement below and in the
// expected display output. A change has to be made in all of them.
constexpr const char* team = "AAAAA11111";
// Also the reference for the tests in which signing must fail: the file has to equal this text
// afterwards.
const std::string unsignedApp = "#!/bin/sh\necho the application\n";
const std::string requirement =
    R"((identifier "app.velmora.mac") and anchor apple generic and certificate leaf[subject.OU] = "AAAAA11111")";

// The -1 is no status a program can exit with, so an outcome that was never filled in cannot pass
// for a real result.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Each test gets a new directory with its own certificates and an unsigned app, so damage done in
// one test does not reach another.
class VelmoraCodesignTest : public ::testing::Test {
 protected:
  // ca.pem is the authority that belongs to the leaf. other-ca.pem is a well-formed authority that
  // did not issue it, for the case of a chain that is not trusted.
  VelmoraCodesignTest() {
    const auto signer = velmora::testing::makeSigner(team);
    writeFile(path("ca.pem"), signer.authority.certificatePEM);
    writeFile(path("leaf.pem"), signer.leaf.certificatePEM);
    writeFile(path("key.pem"), signer.leaf.privateKeyPEM);
    writeFile(path("other-ca.pem"), velmora::testing::makeAuthority("Other CA").certificatePEM);
    writeFile(path("app"), unsignedApp);
  }

  std::string path(const std::string& name) const { return directory.path() + "/" + name; }

  // A timeout or a death by signal is reported here and returned as -1, so a test expecting 1 or 2
  // cannot mistake a crash for a proper refusal.
  Outcome run(std::vector<std::string> arguments) {
    velmora::testing::ChildProcess::Options options;
    options.arguments = std::move(arguments);
    const auto ran = velmora::testing::runToEnd(VELMORA_CODESIGN_PROGRAM, options, 10s);
    const bool exited = ran.status && !ran.status->signaled;
    EXPECT_TRUE(exited) << "velmora-codesign did not finish: " << ran.error;
    return {exited ? ran.status->value : -1, ran.output, ran.error};
  }

  // The default identifier is the one the requirement names; a test that signs with another would
  // have to expect a refusal.
  Outcome sign(const std::string& file, const std::string& identifier = "app.velmora.mac") {
    return run({"sign", "--identifier", identifier, "--cert", path("leaf.pem"), "--key", path("key.pem"), file});
  }

  // Passes both options every time. The check without a requirement goes through run() instead.
  Outcome verify(const std::string& file, const std::string& anchors, const std::string& requirementText) {
    return run({"verify", "--anchors", anchors, "--requirement", requirementText, file});
  }

  velmora::testing::TempDirectory directory;
};

// The order matters: signing changes app in place, and the verify and display calls after it read
// that signed file.
TEST_F(VelmoraCodesignTest, SignsVerifiesAndDisplays) {
  const std::string app = path("app");
  const Outcome signing = sign(app);
  ASSERT_EQ(signing.status, 0) << signing.err;

  // Standard error has to stay empty on success, and standard output holds the one result line.
  const Outcome verified = verify(app, path("ca.pem"), requirement);
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, app + ": valid\n");
  EXPECT_EQ(verified.err, "");
  EXPECT_EQ(run({"verify", "--anchors", path("ca.pem"), app}).status, 0) << "no requirement: validity alone";

  // Given no anchors: display has to work without any trust store.
  const Outcome shown = run({"display", app});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("identifier: app.velmora.mac\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("team: AAAAA11111\n"), std::string::npos) << shown.out;
}

TEST_F(VelmoraCodesignTest, RefusalsExitOneWithTheirReason) {
  // Returns a function that takes the given number of bytes off the end of a file. The count is
  // captured by value because the returned function outlives this call.
  const auto cut = [](std::uintmax_t bytes) {
    return [bytes](const std::string& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) - bytes); };
  };
  // The first cases leave the form of the signature intact and fail on what it covers or says; the
  // trailer cases damage its end. Each row changes a single thing from a setup that would verify,
  // so the kind of failure points to that change.
  const struct {
    std::string_view name;
    std::function<void(const std::string&)> damage;
    std::string anchors;
    std::string requirement;
    Kind kind;
  } cases[] = {
      {"a byte changed",
       [](const std::string& p) {
         // Index 3 is the b in "#!/bin/sh". Flipping bit 0x20 turns it into B, a change in the
         // signed content that keeps the length and leaves the trailer alone.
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
         // Alters the last byte and keeps the size. The file is still recognized as signed but its
         // signature is unusable, whereas cutting three bytes off makes it count as not signed at
         // all.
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
    // Written anew for each case, since the case before left its damage in the same file.
    writeFile(app, unsignedApp);
    ASSERT_EQ(sign(app).status, 0);
    // An empty std::function tests false, so rows with nullptr verify the file exactly as it was
    // signed.
    if (c.damage) c.damage(app);
    const Outcome outcome = verify(app, path(c.anchors), c.requirement);
    EXPECT_EQ(outcome.status, 1);
    // Built from the kind with no detail. The comparison is by prefix because the real message may
    // go on with details after the kind's description.
    const std::string expected =
        "velmora-codesign: " + app + ": " + platform::CodeSigning::Failure{c.kind, {}}.description();
    EXPECT_TRUE(outcome.err.starts_with(expected)) << outcome.err;
    // One newline means one line: the reason has to be complete in it, with no usage text
    // following.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
}

TEST_F(VelmoraCodesignTest, FailuresToSignExitOne) {
  // A valid key of a different leaf. It can be read without trouble, so the failure has to come
  // from its not matching leaf.pem.
  writeFile(path("other-key.pem"), velmora::testing::makeLeaf({team}, nullptr).privateKeyPEM);
  writeFile(path("garbage.pem"), "not a PEM file\n");
  const std::string app = path("app");
  EXPECT_EQ(run({"sign", "--identifier", "a", "--cert", path("leaf.pem"), "--key", path("other-key.pem"), app}).status,
            1);
  // Three inputs that fail in turn: a key of another certificate, a certificate file that does not
  // exist, and, in the next check, a target that does not exist.
  EXPECT_EQ(run({"sign", "--identifier", "a", "--cert", path("none.pem"), "--key", path("key.pem"), app}).status, 1);
  EXPECT_EQ(sign(path("none")).status, 1);
  // A file that cannot be used is named.
  for (const auto& [option, file] :
       {std::pair{"--cert", path("garbage.pem")}, std::pair{"--key", path("garbage.pem")}}) {
    // A set of arguments that would succeed. The loop spoils one value in it at a time.
    std::vector<std::string> arguments = {"sign",  "--identifier",  "a", "--cert", path("leaf.pem"),
                                          "--key", path("key.pem"), app};
    // One past the option's name is its value. Both options occur in the list, so find() never
    // returns the end here.
    const auto slot = std::find(arguments.begin(), arguments.end(), option) + 1;
    *slot = file;
    const Outcome outcome = run(arguments);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find(file), std::string::npos) << outcome.err;
  }
  // After all the failed attempts on app not one byte may have been added to it.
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
      {"seal", "--requirement", "x", app},
      {"seal"},
      {"seals", app},
      {"unseal", "--anchors", cert, app},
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

// Sealing as root does it: by hand, and from the application's desktop
// entry as the package's trigger does.
TEST_F(VelmoraCodesignTest, SealsListsAndUnseals) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root seals";
  const std::string app = path("app"), seals = path("seals");
  ASSERT_EQ(sign(app).status, 0);
  ::chmod(app.c_str(), 0755);
  const Outcome sealed = run({"seal", "--anchors", path("ca.pem"), "--seals", seals, app});
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_TRUE(sealed.out.starts_with(app + ": sealed in " + seals + "/")) << sealed.out;
  const Outcome listed = run({"seals", "--seals", seals});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(listed.out.starts_with(app + ": app.velmora.mac, team AAAAA11111, until ")) << listed.out;
  EXPECT_EQ(listed.out.find("stale"), std::string::npos) << listed.out;

  ::chmod(app.c_str(), 0775);
  const Outcome refused = run({"seal", "--anchors", path("ca.pem"), "--seals", seals, app});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "velmora-codesign: not sealed: " + app + ": the executable is writable by group or others\n");
  EXPECT_NE(run({"seals", "--seals", seals}).out.find("(stale: the file changed or is gone)"), std::string::npos);

  const Outcome unsealed = run({"unseal", "--seals", seals, app});
  EXPECT_EQ(unsealed.status, 0) << unsealed.err;
  EXPECT_NE(unsealed.out.find(": removed seal "), std::string::npos) << unsealed.out;
  EXPECT_TRUE(std::filesystem::is_empty(seals));
}

TEST_F(VelmoraCodesignTest, SealsTheApplicationOfItsDesktopEntry) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root seals";
  const std::string app = path("app"), seals = path("seals"), applications = path("applications");
  ASSERT_EQ(sign(app).status, 0);
  ::chmod(app.c_str(), 0755);
  std::filesystem::create_directory(applications);
  const auto sealApplication = [&] {
    return run({"seal-application", "--anchors", path("ca.pem"), "--seals", seals, "--applications", applications});
  };
  EXPECT_EQ(sealApplication().status, 0) << "no entry: nothing to do";

  writeFile(applications + "/app.velmora.mac.desktop",
            "[Desktop Entry]\nType=Application\nName=Velmora\nExec=\"" + app + "\" %U\n");
  const Outcome sealed = sealApplication();
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_TRUE(sealed.out.starts_with(app + ": sealed in " + seals + "/")) << sealed.out;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(seals), {}), 1);

  // A new version that no longer passes: its seal goes, with the reason.
  writeFile(app, unsignedApp);
  const Outcome refused = sealApplication();
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("not signed"), std::string::npos) << refused.err;
  EXPECT_TRUE(std::filesystem::is_empty(seals));

  // The application removed: the seal of the file that is gone goes too.
  ASSERT_EQ(sign(app).status, 0);
  ASSERT_EQ(sealApplication().status, 0);
  std::filesystem::remove(app);
  std::filesystem::remove(applications + "/app.velmora.mac.desktop");
  const Outcome removed = sealApplication();
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find("removed stale seal"), std::string::npos) << removed.out;
  EXPECT_TRUE(std::filesystem::is_empty(seals));
}

}  // namespace
}  // namespace velmora
