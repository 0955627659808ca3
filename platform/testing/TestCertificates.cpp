#include "platform/testing/TestCertificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace velmora::testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test certificates: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

template <typename T>
T* check(T* value, const char* what) {
  if (value == nullptr) die(what);
  return value;
}

void check(int result, const char* what) {
  if (result <= 0) die(what);
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void addExtension(X509* certificate, X509V3_CTX* context, int nid, const std::string& value) {
  X509_EXTENSION* extension = check(X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str()), "extension");
  check(X509_add_ext(certificate, extension, -1), "add extension");
  X509_EXTENSION_free(extension);
}

struct CertificateOptions {
  std::string commonName;
  std::vector<std::string> organizationalUnits;
  bool isAuthority = false;
  std::string extendedKeyUsage;
  bool expired = false;
};

TestIdentity makeCertificate(const CertificateOptions& options, const TestIdentity* issuer) {
  static std::atomic<long> serial = 1;
  KeyPtr key(check(EVP_EC_gen("P-256"), "key"), &EVP_PKEY_free);
  X509Ptr certificate(check(X509_new(), "certificate"), &X509_free);
  X509* x = certificate.get();
  check(X509_set_version(x, X509_VERSION_3), "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(x), serial++), "serial");
  const long day = 24 * 60 * 60;
  check(X509_gmtime_adj(X509_getm_notBefore(x), options.expired ? -10 * day : -day) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(x), options.expired ? -day : 30 * day) != nullptr, "not after");
  check(X509_set_pubkey(x, key.get()), "public key");
  X509_NAME* subject = X509_get_subject_name(x);
  const auto text = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.c_str()); };
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, text(options.commonName), -1, -1, 0), "CN");
  for (const auto& unit : options.organizationalUnits) {
    check(X509_NAME_add_entry_by_txt(subject, "OU", MBSTRING_UTF8, text(unit), -1, -1, 0), "OU");
  }

  X509Ptr issuerCertificate(nullptr, &X509_free);
  KeyPtr issuerKey(nullptr, &EVP_PKEY_free);
  if (issuer != nullptr) {
    BioPtr certificateBio(BIO_new_mem_buf(issuer->certificatePEM.data(), -1), &BIO_free);
    issuerCertificate.reset(check(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr), "issuer"));
    BioPtr keyBio(BIO_new_mem_buf(issuer->privateKeyPEM.data(), -1), &BIO_free);
    issuerKey.reset(check(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), "issuer key"));
  }
  X509* signer = issuer != nullptr ? issuerCertificate.get() : x;
  check(X509_set_issuer_name(x, X509_get_subject_name(signer)), "issuer name");

  X509V3_CTX context;
  X509V3_set_ctx(&context, signer, x, nullptr, nullptr, 0);
  addExtension(x, &context, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) addExtension(x, &context, NID_authority_key_identifier, "keyid:always");
  if (options.isAuthority) {
    addExtension(x, &context, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x, &context, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(x, &context, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(x, &context, NID_key_usage, "critical,digitalSignature");
    if (!options.extendedKeyUsage.empty()) addExtension(x, &context, NID_ext_key_usage, options.extendedKeyUsage);
  }
  check(X509_sign(x, issuer != nullptr ? issuerKey.get() : key.get(), EVP_sha256()), "sign");

  BioPtr certificateOut(BIO_new(BIO_s_mem()), &BIO_free);
  check(PEM_write_bio_X509(certificateOut.get(), x), "write certificate");
  BioPtr keyOut(BIO_new(BIO_s_mem()), &BIO_free);
  check(PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), "write key");
  return TestIdentity{bioText(certificateOut.get()), bioText(keyOut.get())};
}

}  // namespace

TestIdentity makeAuthority(const std::string& name, const TestIdentity* issuer) {
  CertificateOptions options;
  options.commonName = name;
  options.isAuthority = true;
  return makeCertificate(options, issuer);
}

TestIdentity makeLeaf(const std::vector<std::string>& units, const TestIdentity* issuer,
                      const std::string& extendedKeyUsage, bool expired) {
  CertificateOptions options;
  options.commonName = "Velmora Signing";
  options.organizationalUnits = units;
  options.extendedKeyUsage = extendedKeyUsage;
  options.expired = expired;
  return makeCertificate(options, issuer);
}

TestSigner makeSigner(const std::string& team, const std::string& authorityName) {
  TestSigner signer;
  signer.authority = makeAuthority(authorityName);
  signer.leaf = makeLeaf({team}, &signer.authority);
  return signer;
}

}  // namespace velmora::testing
