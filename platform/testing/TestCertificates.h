#pragma once

#include <string>
#include <vector>

// Certificates made on the spot for tests of code signing: an authority to
// put in a trust store, and leaves issued by it or signed by themselves.
// EC P-256 keys, so making one takes a millisecond.
namespace velmora::testing {

struct TestIdentity {
  std::string certificatePEM;
  std::string privateKeyPEM;
};

// A certificate authority, self-signed or issued by `issuer`.
TestIdentity makeAuthority(const std::string& name, const TestIdentity* issuer = nullptr);

// A leaf with the subject OUs `units`, issued by `issuer` or self-signed
// without one, with `extendedKeyUsage` (none when empty). Aborts on an
// OpenSSL failure: a test cannot go on without its certificates.
TestIdentity makeLeaf(const std::vector<std::string>& units, const TestIdentity* issuer,
                      const std::string& extendedKeyUsage = "codeSigning", bool expired = false);

// An authority and a code-signing leaf it issued for `team`.
struct TestSigner {
  TestIdentity authority;
  TestIdentity leaf;
};
TestSigner makeSigner(const std::string& team, const std::string& authorityName = "Velmora Test CA");

}  // namespace velmora::testing
