#pragma once

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The OpenSSL objects code signing uses, each owned by a handle that frees
// it, and the few readings of certificates it needs. OpenSSL keeps its error
// queue per thread, so these may be called from any thread.
namespace velmora::platform::OpenSsl {

template <auto free>
struct Deleter {
  template <typename T>
  void operator()(T* object) const {
    free(object);
  }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using DigestPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;

void freeCertificateStack(STACK_OF(X509) * stack);
using CertificateStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<freeCertificateStack>>;

// The first error of OpenSSL's queue for this thread.
struct Error {
  unsigned long code = 0;
  std::string reason;
  std::string data;  // what OpenSSL attached to the reason, if anything

  std::string description() const { return data.empty() ? reason : reason + " (" + data + ")"; }
};

// Takes the first error and empties the queue, so no error is left for a
// later call to trip over.
Error takeError();

// Every certificate of a PEM text, in order; fails on a block that does not
// parse and on a text without any.
[[nodiscard]] std::expected<std::vector<X509Ptr>, std::string> certificatesFromPEM(std::string_view pem);

// A certificate's subject or issuer on one line (RFC 2253, UTF-8 kept).
std::string nameText(const X509_NAME* name);
std::string timeText(const ASN1_TIME* time);

// The leaf's one subject OU in UTF-8; nothing when it has none or several.
std::optional<std::string> teamOf(X509* leaf);

}  // namespace velmora::platform::OpenSsl
