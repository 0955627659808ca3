#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/ChildProcess.h"
#include "platform/testing/TempDirectory.h"
#include "platform/testing/TestCertificates.h"

namespace velmora::bench {

// The stub application as velmora-bridge meets it with its application check
// on: a signed copy of velmora-stub-app listening on the socket of a team of
// its own under the home directory, and the test trust store (which the
// bridge's test build trusts, and this program, built the same way, writes)
// holding the authority that signed it. Everything it made is removed again
// when it goes.
class SignedApp {
 public:
  explicit SignedApp(const std::string& stubProgram);
  ~SignedApp();
  SignedApp(const SignedApp&) = delete;
  SignedApp& operator=(const SignedApp&) = delete;

  const std::string& teamID() const { return team_; }
  const std::string& socketPath() const { return socketPath_; }
  // The signed copy, whose signature the bridge checks.
  const std::string& executable() const { return executable_; }

  // Milliseconds of one full validity check of the signed copy in this
  // process, without a cache: re-hashing its code and verifying its chain.
  double checkOnceMilliseconds() const;

  // The same check as a fresh process does it: `velmora-codesign verify` of
  // the copy, less `velmora-codesign --version`, which starts, loads the
  // same libraries and exits without checking anything. Milliseconds.
  double checkInFreshProcessMilliseconds(const std::string& codesignProgram) const;

 private:
  std::string team_;
  std::string socketFolder_;
  std::string socketPath_;
  std::vector<std::filesystem::path> made_;
  testing::TestSigner signer_;
  testing::TempDirectory directory_;
  std::string executable_;
  std::optional<testing::ChildProcess> stub_;
};

}  // namespace velmora::bench
