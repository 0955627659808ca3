#include "bench/SignedApp.h"

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "VelmoraWire/Branding.h"
#include "VelmoraWire/CodeSignaturePeerVerifier.h"
#include "VelmoraWire/SocketLocation.h"
#include "platform/codesigning/CodeSigning.h"
#include "platform/system/SystemCall.h"
#include "platform/testing/Files.h"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;
using platform::CodeSigning::TrustStore;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "signed application: %s\n", why.c_str());
  std::exit(2);
}

std::string freshTeamID() {
  static constexpr char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device random;
  std::string team = "B";
  while (team.size() < 10) team.push_back(digits[random() % 36]);
  return team;
}

}  // namespace

SignedApp::SignedApp(const std::string& stubProgram)
    : team_(freshTeamID()),
      socketFolder_(SocketLocation::primaryDirectory(team_, SocketLocation::userHomeDirectory())),
      socketPath_(socketFolder_ + "/" + std::string(Branding::socketFileName)),
      signer_(testing::makeSigner(team_)),
      executable_(directory_.path() + "/velmora-stub-app") {
  for (fs::path folder = socketFolder_; !fs::exists(folder); folder = folder.parent_path()) made_.push_back(folder);
  fs::create_directories(socketFolder_);
  fs::permissions(socketFolder_, fs::perms::owner_all);
  const fs::path trustStore = TrustStore::systemPath();
  fs::create_directories(trustStore.parent_path());
  testing::writeFile(trustStore, signer_.authority.certificatePEM);

  fs::copy_file(stubProgram, executable_);
  const auto signature = platform::CodeSigning::sign(
      executable_, Branding::appBundleID,
      platform::CodeSigning::SigningIdentity{signer_.leaf.certificatePEM, signer_.leaf.privateKeyPEM, {}});
  if (!signature) fail(signature.error().description());
  testing::ChildProcess::Options options;
  options.arguments = {"--socket", socketPath_};
  auto started = testing::ChildProcess::start(executable_, options);
  if (!started) fail(started.error());
  stub_.emplace(std::move(*started));
  const auto line = stub_->errorLine(std::chrono::seconds(10));
  if (!line || !line->starts_with("[velmora-stub-app] listening on ")) fail("the stub did not listen");
}

SignedApp::~SignedApp() {
  stub_->signal(SIGTERM);
  (void)stub_->waitForExit(std::chrono::seconds(10));
  std::error_code ignored;
  fs::remove(TrustStore::systemPath(), ignored);
  fs::remove_all(socketFolder_, ignored);
  for (const fs::path& folder : made_) fs::remove(folder, ignored);  // only while empty
}

double SignedApp::checkOnceMilliseconds() const {
  const auto anchors = TrustStore::fromPEM(signer_.authority.certificatePEM);
  const platform::CodeSigning::Requirement requirement{{std::string(Branding::appBundleID)}, team_};
  auto code = platform::System::open(executable_, O_RDONLY | O_CLOEXEC);
  if (!anchors || !code) fail("cannot check the signed copy");
  const auto begin = std::chrono::steady_clock::now();
  const auto valid = platform::CodeSigning::checkValidity(code->get(), *anchors, requirement);
  const auto end = std::chrono::steady_clock::now();
  if (!valid) fail(valid.error().description());
  return std::chrono::duration<double, std::milli>(end - begin).count();
}

double SignedApp::checkInFreshProcessMilliseconds(const std::string& codesignProgram) const {
  const auto requirement =
      CodeSignaturePeerVerifier::requirementText(team_, {std::string(Branding::appBundleID)}).value();
  const auto millisecondsOf = [&](std::vector<std::string> arguments) {
    testing::ChildProcess::Options options;
    options.arguments = std::move(arguments);
    options.output = testing::ChildProcess::Stream::null;
    options.error = testing::ChildProcess::Stream::null;
    const auto begin = std::chrono::steady_clock::now();
    auto child = testing::ChildProcess::start(codesignProgram, options);
    if (!child) fail(child.error());
    if (child->waitForExit(std::chrono::seconds(10)) != testing::ExitStatus::exited(0)) fail("velmora-codesign failed");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  };
  return millisecondsOf({"verify", "--anchors", TrustStore::systemPath(), "--requirement", requirement, executable_}) -
         millisecondsOf({"--version"});
}

}  // namespace velmora::bench
