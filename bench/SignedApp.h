#pragma once

#include <optional>
#include <string>

#include "VelmoraWire/testing/CheckedApp.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/TempDirectory.h"

namespace velmora::bench {

// The stub application as velmora-bridge meets it with its application check
// on: a copy of velmora-stub-app signed into the test trust store, listening
// on the socket of a team of its own (testing::CheckedApp). Everything it
// made is removed again when it goes.
class SignedApp {
 public:
  // With `paddingBytes`, the copy's code is that much larger than the
  // stub's; with `authority`, its signer is issued by that authority (see
  // testing::CheckedApp), so several signed applications can run at once.
  explicit SignedApp(const std::string& stubProgram, std::size_t paddingBytes = 0,
                     const testing::TestIdentity* authority = nullptr);
  ~SignedApp();
  SignedApp(const SignedApp&) = delete;
  SignedApp& operator=(const SignedApp&) = delete;

  const std::string& teamID() const { return app_.teamID(); }
  const std::string& socketPath() const { return app_.socketPath(); }
  // The signed copy, whose signature the bridge checks.
  const std::string& executable() const { return executable_; }
  const testing::TestIdentity& authority() const { return app_.signer().authority; }
  pid_t stubPid() const { return stub_->pid(); }

  // Seals the signed copy in the test seal folder (as root only), so the
  // bridge's test build takes the seal's word for it.
  void seal() const;

  // Milliseconds of one full validity check of the signed copy in this
  // process, without a cache: re-hashing its code and verifying its chain.
  double checkOnceMilliseconds() const;

  // The same check as a fresh process does it: `velmora-codesign verify` of
  // the copy, less `velmora-codesign --version`, which starts, loads the
  // same libraries and exits without checking anything. Milliseconds.
  double checkInFreshProcessMilliseconds(const std::string& codesignProgram) const;

 private:
  testing::CheckedApp app_;
  testing::TempDirectory directory_;
  std::string executable_;
  std::optional<testing::ChildProcess> stub_;
};

}  // namespace velmora::bench
