#include "bench/SignedApp.h"

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "VelmoraWire/socket/Branding.h"
#include "VelmoraWire/trust/CodeSignaturePeerVerifier.h"
#include "platform/codesigning/CodeSigning.h"
#include "platform/codesigning/Seal.h"
#include "platform/system/SystemCall.h"

namespace velmora::bench {
namespace {

using platform::CodeSigning::TrustStore;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "signed application: %s\n", why.c_str());
  std::exit(2);
}

}  // namespace

SignedApp::SignedApp(const std::string& stubProgram, std::size_t paddingBytes, const testing::TestIdentity* authority)
    : app_(authority), executable_(directory_.path() + "/velmora-stub-app") {
  auto started = app_.startStub(stubProgram, executable_, &app_.signer().leaf, paddingBytes);
  if (!started) fail(started.error());
  stub_.emplace(std::move(*started));
}

SignedApp::~SignedApp() {
  stub_->signal(SIGTERM);
  (void)stub_->waitForExit(std::chrono::seconds(10));
}

void SignedApp::seal() const {
  const auto sealed = platform::CodeSigning::sealExecutable(executable_, TrustStore::systemPath(),
                                                            platform::CodeSigning::systemSealFolder());
  if (!sealed) fail("cannot seal the signed copy: " + sealed.error());
}

double SignedApp::checkOnceMilliseconds() const {
  const auto anchors = TrustStore::fromPEM(app_.signer().authority.certificatePEM);
  const platform::CodeSigning::Requirement requirement{{std::string(Branding::appBundleID)}, app_.teamID()};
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
      CodeSignaturePeerVerifier::requirementText(app_.teamID(), {std::string(Branding::appBundleID)}).value();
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
