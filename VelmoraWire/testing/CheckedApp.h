#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/ChildProcess.h"
#include "platform/testing/TestCertificates.h"

namespace velmora::testing {

// Where velmora-bridge meets an application it checks: a team of its own,
// whose socket folder under the home directory this makes, and the test
// trust store (the one a program built with VELMORA_TEST_TRUST_STORE
// trusts, this one included) holding the authority of signer(), and the
// empty test seal folder beside it. Removes
// what it made when it goes. One at a time: there is one test trust store.
class CheckedApp {
 public:
  // With `authority`, the trust store holds it and signer() is a leaf it
  // issues for this team: several applications, each of its own team, can
  // then be checked against the one test trust store at once.
  explicit CheckedApp(const TestIdentity* authority = nullptr);
  ~CheckedApp();
  CheckedApp(const CheckedApp&) = delete;
  CheckedApp& operator=(const CheckedApp&) = delete;

  const std::string& teamID() const { return team_; }
  const std::string& socketPath() const { return socketPath_; }
  // Issued by the trusted authority, for teamID().
  const TestSigner& signer() const { return signer_; }

  // A copy of `stubProgram` at `copy` (with `paddingBytes` more code after
  // the program's own, as a large application has), signed by `identity`
  // as the application unless it is null, started on socketPath() and
  // listening.
  std::expected<ChildProcess, std::string> startStub(const std::string& stubProgram, const std::string& copy,
                                                     const TestIdentity* identity, std::size_t paddingBytes = 0) const;

 private:
  std::string team_;
  std::string socketFolder_;
  std::string socketPath_;
  std::vector<std::filesystem::path> made_;
  TestSigner signer_;
};

}  // namespace velmora::testing
