#pragma once

#include <vector>

#include "platform/codesigning/CodeSigning.h"
#include "platform/codesigning/OpenSsl.h"

// What verification needs of a CodeSigning::TrustStore: its certificates as
// OpenSSL holds them, and a store that trusts only them.
namespace velmora::platform::CodeSigning {

// The parsed anchor certificates, owned here so that OpenSSL's types stay
// out of the public header.
struct TrustStore::Anchors {
  std::vector<OpenSsl::X509Ptr> certificates;
};

// A store that trusts only `anchors`. Its purpose is "any": left alone, CMS
// verification would demand a certificate for e-mail signing, which a
// code-signing leaf is not; the leaf's own usage is checked afterwards.
OpenSsl::StorePtr makeStore(const TrustStore& anchors);

}  // namespace velmora::platform::CodeSigning
