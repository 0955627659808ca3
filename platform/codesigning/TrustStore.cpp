#include "platform/codesigning/TrustStore.h"

#include <algorithm>
#include <array>

#include <openssl/x509v3.h>

#include "platform/codesigning/CodeSignatureFormat.h"

namespace velmora::platform::CodeSigning {

std::expected<TrustStore, Failure> TrustStore::fromPEM(std::string_view pem) {
  auto certificates = OpenSsl::certificatesFromPEM(pem);
  if (!certificates) return fail(Failure::Kind::unreadable, "trust store: " + certificates.error());
  if (certificates->empty()) return fail(Failure::Kind::unreadable, "trust store: no certificates");
  std::vector<std::string> digests;
  auto anchors = std::make_shared<Anchors>();
  for (auto& certificate : *certificates) {
    // Verifications on several threads share these certificates. OpenSSL
    // fills a certificate's extension cache on first use, writing under its
    // lock while another thread may already read it; filling it here, while
    // the store is still this thread's alone, leaves them only reads.
    X509_check_purpose(certificate.get(), -1, 0);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    X509_digest(certificate.get(), EVP_sha256(), digest.data(), &size);
    digests.emplace_back(reinterpret_cast<const char*>(digest.data()), size);
    anchors->certificates.push_back(std::move(certificate));
  }
  // The same anchors in another order are the same store.
  std::sort(digests.begin(), digests.end());
  std::string joined;
  for (const auto& digest : digests) joined += digest;
  std::array<unsigned char, sha256Size> fingerprint{};
  EVP_Digest(joined.data(), joined.size(), fingerprint.data(), nullptr, EVP_sha256(), nullptr);
  return TrustStore(std::move(anchors), toHex(fingerprint.data(), fingerprint.size()));
}

std::expected<TrustStore, Failure> TrustStore::load(const std::string& path) {
  auto pem = readPemFile(path);
  if (!pem) return fail(Failure::Kind::unreadable, "trust store " + pem.error().detail);
  auto store = fromPEM(*pem);
  if (!store) return fail(Failure::Kind::unreadable, path + ": " + store.error().detail);
  return store;
}

OpenSsl::StorePtr makeStore(const TrustStore& anchors) {
  OpenSsl::StorePtr store(X509_STORE_new());
  if (!store) return store;
  for (const auto& certificate : anchors.anchors().certificates) X509_STORE_add_cert(store.get(), certificate.get());
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  return store;
}

}  // namespace velmora::platform::CodeSigning
