#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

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

// The earliest notAfter of the chain from `leaf` to an anchor, with the
// certificates `cms` carries as intermediates; built after CMS_verify has
// accepted the same chain.
std::expected<std::int64_t, Failure> earliestExpiry(CMS_ContentInfo* cms, X509* leaf, const TrustStore& anchors) {
  OpenSsl::StorePtr store = makeStore(anchors);
  const OpenSsl::CertificateStackPtr carried(CMS_get1_certs(cms));
  OpenSsl::StoreContextPtr context(X509_STORE_CTX_new());
  if (!store || !context || X509_STORE_CTX_init(context.get(), store.get(), leaf, carried.get()) != 1 ||
      X509_verify_cert(context.get()) != 1) {
    return fail(Failure::Kind::untrustedChain, OpenSsl::takeError().description());
  }
  std::optional<std::int64_t> earliest;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    std::tm end{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(sk_X509_value(chain, i)), &end) != 1) {
      return fail(Failure::Kind::damagedSignature, "a certificate's end of validity does not parse");
    }
    const std::int64_t seconds = ::timegm(&end);
    if (!earliest || seconds < *earliest) earliest = seconds;
  }
  if (!earliest) return fail(Failure::Kind::untrustedChain, "empty chain");
  return *earliest;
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

// A signature found, verified and its code hashed: what both checks share.
struct Verified {
  Signature signature;
  X509* leaf;  // owned by signature.cms
  std::string team;
};

std::expected<Verified, Failure> verifyFully(int code, const TrustStore& anchors,
                                             const std::optional<Requirement>& requirement) {
  VELMORA_ASSIGN_OR_RETURN(auto signature, findSignature(code));
  VELMORA_ASSIGN_OR_RETURN(const auto leaf, verifySigner(signature.cms.get(), anchors));
  VELMORA_RETURN_IF_ERROR(checkLeafUsage(leaf));
  auto team = OpenSsl::teamOf(leaf);
  if (!team) return fail(Failure::Kind::noTeam);
  if (requirement) VELMORA_RETURN_IF_ERROR(evaluate(*requirement, signature.directory.identifier, *team));
  // Last, as it is the one step whose cost grows with the code.
  VELMORA_ASSIGN_OR_RETURN(const auto hash, hashCode(code, signature.codeLength));
  if (CRYPTO_memcmp(hash.data(), signature.directory.codeHash.data(), sha256Size) != 0) {
    return fail(Failure::Kind::codeModified);
  }
  return Verified{std::move(signature), leaf, std::move(*team)};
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
  VELMORA_RETURN_IF_ERROR(verifyFully(code, anchors, requirement));
  if (cache != nullptr) cache->remember(*identity, std::move(context));
  return {};
}

std::expected<CheckedSignature, Failure> checkForSeal(int code, const TrustStore& anchors) {
  VELMORA_ASSIGN_OR_RETURN(const auto verified, verifyFully(code, anchors, std::nullopt));
  const CodeDirectory& directory = verified.signature.directory;
  VELMORA_ASSIGN_OR_RETURN(const auto expires, earliestExpiry(verified.signature.cms.get(), verified.leaf, anchors));
  return CheckedSignature{directory.identifier, verified.team, toHex(directory.codeHash.data(), sha256Size), expires};
}

}  // namespace velmora::platform::CodeSigning
