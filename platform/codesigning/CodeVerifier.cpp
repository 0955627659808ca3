#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "platform/codesigning/CodeSignatureFormat.h"
#include "platform/codesigning/CodeSigning.h"
#include "platform/codesigning/TrustStore.h"
#include "platform/system/Propagate.h"

// Verification: the signature, its chain to the trust store, the leaf's
// usage and team, the requirement, and last the code's hash.
namespace velmora::platform::CodeSigning {
namespace {

// Verifies the CMS signature over its code directory and the signer's chain
// up to an anchor; the certificates inside the CMS serve only as untrusted
// intermediates.
std::expected<X509*, Failure> verifySigner(CMS_ContentInfo* cms, const TrustStore& anchors) {
  OpenSsl::StorePtr store = makeStore(anchors);
  if (!store) return fail(Failure::Kind::unreadable, OpenSsl::takeError().description());
  if (CMS_verify(cms, nullptr, store.get(), nullptr, nullptr, CMS_BINARY) != 1) {
    const OpenSsl::Error error = OpenSsl::takeError();
    if (ERR_GET_LIB(error.code) == ERR_LIB_CMS && ERR_GET_REASON(error.code) == CMS_R_CERTIFICATE_VERIFY_ERROR) {
      // The chain's own reason ("unable to get local issuer certificate", "certificate has expired").
      constexpr std::string_view prefix = "Verify error:";
      std::string_view reason = error.data;
      if (reason.starts_with(prefix)) reason.remove_prefix(prefix.size());
      while (reason.starts_with(' ')) reason.remove_prefix(1);
      return fail(Failure::Kind::untrustedChain, std::string(reason));
    }
    return fail(Failure::Kind::signatureMismatch, error.description());
  }
  X509* leaf = signerCertificate(cms);
  if (leaf == nullptr) return fail(Failure::Kind::signatureMismatch, "no signer certificate");
  return leaf;
}

std::expected<void, Failure> checkLeafUsage(X509* leaf) {
  const bool hasExtendedUsage = (X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) != 0;
  if (!hasExtendedUsage || (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0) {
    return fail(Failure::Kind::notForCodeSigning);
  }
  if ((X509_get_extension_flags(leaf) & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) == 0) {
    return fail(Failure::Kind::notForCodeSigning, "key usage lacks digitalSignature");
  }
  return {};
}

std::string inQuotes(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

std::expected<void, Failure> evaluate(const Requirement& requirement, const CodeDirectory& directory,
                                      const std::string& team) {
  if (std::find(requirement.identifiers.begin(), requirement.identifiers.end(), directory.identifier) ==
      requirement.identifiers.end()) {
    return fail(Failure::Kind::identifierNotAllowed, inQuotes(directory.identifier));
  }
  if (requirement.team && *requirement.team != team) {
    return fail(Failure::Kind::wrongTeam, inQuotes(team) + ", required " + inQuotes(*requirement.team));
  }
  return {};
}

// What a cached result was checked against. Lengths prefix every piece so
// that no two different sets of pieces read the same.
std::string cacheContext(const TrustStore& anchors, const std::optional<Requirement>& requirement) {
  std::string context = anchors.fingerprint();
  const auto add = [&context](std::string_view piece) {
    context += std::to_string(piece.size()) + ":" + std::string(piece);
  };
  if (requirement) {
    add("identifiers");
    for (const auto& identifier : requirement->identifiers) add(identifier);
    if (requirement->team) {
      add("team");
      add(*requirement->team);
    }
  }
  return context;
}

}  // namespace

std::expected<void, Failure> checkValidity(int code, const TrustStore& anchors,
                                           const std::optional<Requirement>& requirement, ValidityCache* cache) {
  const auto identity = fileIdentity(code);
  if (!identity) return fail(Failure::Kind::unreadable, identity.error().description());
  std::string context;
  if (cache != nullptr) {
    context = cacheContext(anchors, requirement);
    if (cache->contains(*identity, context)) return {};
  }

  VELMORA_ASSIGN_OR_RETURN(const auto signature, findSignature(code));
  VELMORA_ASSIGN_OR_RETURN(const auto leaf, verifySigner(signature.cms.get(), anchors));
  VELMORA_RETURN_IF_ERROR(checkLeafUsage(leaf));
  const auto team = OpenSsl::teamOf(leaf);
  if (!team) return fail(Failure::Kind::noTeam);
  if (requirement) VELMORA_RETURN_IF_ERROR(evaluate(*requirement, signature.directory, *team));
  // Last, as it is the one step whose cost grows with the code.
  VELMORA_ASSIGN_OR_RETURN(const auto hash, hashCode(code, signature.codeLength));
  if (CRYPTO_memcmp(hash.data(), signature.directory.codeHash.data(), sha256Size) != 0) {
    return fail(Failure::Kind::codeModified);
  }

  if (cache != nullptr) cache->remember(*identity, std::move(context));
  return {};
}

}  // namespace velmora::platform::CodeSigning
