#include "platform/CodeSigning.h"

#include <fcntl.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/SystemCall.h"
#include "platform/UniqueFd.h"

#ifndef VELMORA_CODESIGN_ANCHORS
#error "VELMORA_CODESIGN_ANCHORS must name the code-signing trust store"
#endif

namespace velmora::platform::CodeSigning {

// The parsed anchor certificates, owned here so that OpenSSL's types stay
// out of the header.
struct TrustStore::Anchors {
  std::vector<std::unique_ptr<X509, decltype(&X509_free)>> certificates;
};

namespace {

template <auto free>
struct OpenSslDeleter {
  template <typename T>
  void operator()(T* object) const {
    free(object);
  }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, OpenSslDeleter<CMS_ContentInfo_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free_all>>;
using StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE_free>>;
using DigestPtr = std::unique_ptr<EVP_MD_CTX, OpenSslDeleter<EVP_MD_CTX_free>>;

void freeCertificateStack(STACK_OF(X509) * stack) {
  sk_X509_pop_free(stack, X509_free);
}
using CertificateStackPtr = std::unique_ptr<STACK_OF(X509), OpenSslDeleter<freeCertificateStack>>;

constexpr std::string_view trailerMagic = "VMCS";
constexpr std::size_t trailerSize = 8;  // magic + u32 little-endian length of the signature
constexpr std::string_view directoryMagic = "VMCD";
constexpr std::uint8_t directoryVersion = 1;
constexpr std::uint8_t sha256HashType = 1;
constexpr std::size_t directoryHeaderSize = 16;
constexpr std::size_t sha256Size = 32;

// A signature is a code directory and a certificate chain of a few
// kilobytes; a trailer that claims more is damage or an attack, and is never
// read into memory.
constexpr std::uint32_t maxSignatureBytes = 1 << 20;
// Identifiers are reverse-DNS names; the limit only keeps the code directory small.
constexpr std::size_t maxIdentifierBytes = 1024;
// PEM files hold a handful of certificates; a system bundle is a few hundred kilobytes.
constexpr off_t maxPemFileBytes = 16 << 20;
// Code is hashed in pieces of this size, so a large executable is never held in memory.
constexpr std::size_t hashChunkBytes = 1 << 20;

std::unexpected<Failure> fail(Failure::Kind kind, std::string detail = {}) {
  return std::unexpected(Failure{kind, std::move(detail)});
}

// The first error of OpenSSL's queue for this thread; taking it empties the
// queue, so no error is left for a later call to trip over.
struct OpenSslError {
  unsigned long code = 0;
  std::string reason;
  std::string data;  // what OpenSSL attached to the reason, if anything

  std::string text() const { return data.empty() ? reason : reason + " (" + data + ")"; }
};

OpenSslError takeOpenSslError() {
  OpenSslError first;
  const char* data = nullptr;
  int flags = 0;
  while (const unsigned long error = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    if (first.code != 0) continue;
    first.code = error;
    const char* reason = ERR_reason_error_string(error);
    first.reason = reason != nullptr ? reason : "unknown OpenSSL error";
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr) first.data = data;
  }
  if (first.code == 0) first.reason = "unknown OpenSSL error";
  return first;
}

std::string toHex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 0xF];
  }
  return hex;
}

void putLittleEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t getLittleEndian(std::string_view in, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  return value;
}

// Reads exactly `size` bytes at `offset`; false on an error or a short file.
bool readAt(int fd, void* buffer, std::size_t size, off_t offset) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t got = retryOnInterrupt([&] { return ::pread(fd, out, size, offset); });
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = retryOnInterrupt([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

std::expected<std::string, Failure> readSmallFile(const std::string& path) {
  UniqueFd fd(retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return fail(Failure::Kind::unreadable, systemErrorText(path, errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return fail(Failure::Kind::unreadable, systemErrorText(path, errno));
  if (!S_ISREG(status.st_mode)) return fail(Failure::Kind::unreadable, path + ": not a regular file");
  if (status.st_size > maxPemFileBytes) return fail(Failure::Kind::unreadable, path + ": larger than 16 MiB");
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  if (!readAt(fd.get(), text.data(), text.size(), 0)) return fail(Failure::Kind::unreadable, path + ": short read");
  return text;
}

// Every certificate of a PEM text, in order; fails on a block that does not
// parse and on a text without any.
std::expected<std::vector<X509Ptr>, std::string> certificatesFromPEM(std::string_view pem) {
  std::vector<X509Ptr> certificates;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(takeOpenSslError().text());
  for (;;) {
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
      const unsigned long error = ERR_peek_last_error();
      if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // the end of the text
        break;
      }
      return std::unexpected(takeOpenSslError().text());
    }
    certificates.push_back(std::move(certificate));
  }
  return certificates;
}

// ---- The code directory: what the signature covers. ----

struct CodeDirectory {
  std::string identifier;
  std::uint64_t codeLength = 0;
  std::array<unsigned char, sha256Size> codeHash{};
};

std::string encode(const CodeDirectory& directory) {
  std::string bytes(directoryMagic);
  bytes += static_cast<char>(directoryVersion);
  bytes += static_cast<char>(sha256HashType);
  putLittleEndian(bytes, directory.identifier.size(), 2);
  putLittleEndian(bytes, directory.codeLength, 8);
  bytes += directory.identifier;
  bytes.append(reinterpret_cast<const char*>(directory.codeHash.data()), directory.codeHash.size());
  return bytes;
}

std::optional<CodeDirectory> decodeCodeDirectory(std::string_view bytes) {
  if (bytes.size() < directoryHeaderSize || !bytes.starts_with(directoryMagic)) return std::nullopt;
  if (static_cast<std::uint8_t>(bytes[4]) != directoryVersion ||
      static_cast<std::uint8_t>(bytes[5]) != sha256HashType) {
    return std::nullopt;
  }
  const auto identifierSize = static_cast<std::size_t>(getLittleEndian(bytes.substr(6), 2));
  if (identifierSize == 0 || identifierSize > maxIdentifierBytes ||
      bytes.size() != directoryHeaderSize + identifierSize + sha256Size) {
    return std::nullopt;
  }
  CodeDirectory directory;
  directory.codeLength = getLittleEndian(bytes.substr(8), 8);
  directory.identifier = std::string(bytes.substr(directoryHeaderSize, identifierSize));
  std::memcpy(directory.codeHash.data(), bytes.data() + directoryHeaderSize + identifierSize, sha256Size);
  return directory;
}

// The SHA-256 of the first `length` bytes of `fd`, read piece by piece.
std::expected<std::array<unsigned char, sha256Size>, Failure> hashCode(int fd, std::uint64_t length,
                                                                       int outputFd = -1) {
  DigestPtr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return fail(Failure::Kind::unreadable, takeOpenSslError().text());
  }
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, hashChunkBytes)));
  std::uint64_t offset = 0;
  while (offset < length) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, buffer.size()));
    if (!readAt(fd, buffer.data(), size, static_cast<off_t>(offset))) {
      return fail(Failure::Kind::unreadable, systemErrorText("code", errno == 0 ? EIO : errno));
    }
    EVP_DigestUpdate(context.get(), buffer.data(), size);
    if (outputFd >= 0 && !writeAll(outputFd, std::string_view(buffer.data(), size))) {
      return fail(Failure::Kind::signingFailed, systemErrorText("write", errno));
    }
    offset += size;
  }
  std::array<unsigned char, sha256Size> digest{};
  unsigned int digestSize = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &digestSize);
  return digest;
}

// ---- Finding the signature at the end of a file. ----

struct Signature {
  std::uint64_t codeLength = 0;
  CmsPtr cms;
  CodeDirectory directory;
};

// The signature `fd` carries. notSigned when the file does not end in a
// trailer; damagedSignature for a trailer or signature that does not parse.
// The length in the trailer is checked against the file before anything is
// read on its word.
std::expected<Signature, Failure> findSignature(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(Failure::Kind::unreadable, systemErrorText("fstat", errno));
  if (!S_ISREG(status.st_mode)) return fail(Failure::Kind::unreadable, "not a regular file");
  const auto fileSize = static_cast<std::uint64_t>(status.st_size);
  std::array<char, trailerSize> trailer{};
  if (fileSize < trailerSize) return fail(Failure::Kind::notSigned);
  if (!readAt(fd, trailer.data(), trailer.size(), static_cast<off_t>(fileSize - trailerSize))) {
    return fail(Failure::Kind::unreadable, systemErrorText("read", errno == 0 ? EIO : errno));
  }
  const std::string_view trailerBytes(trailer.data(), trailer.size());
  if (!trailerBytes.starts_with(trailerMagic)) return fail(Failure::Kind::notSigned);
  const std::uint64_t signatureSize = getLittleEndian(trailerBytes.substr(4), 4);
  if (signatureSize == 0 || signatureSize > maxSignatureBytes || signatureSize > fileSize - trailerSize) {
    return fail(Failure::Kind::damagedSignature, "trailer claims a signature of " + std::to_string(signatureSize) +
                                                     " bytes in a file of " + std::to_string(fileSize));
  }
  const std::uint64_t codeLength = fileSize - trailerSize - signatureSize;
  std::string der(static_cast<std::size_t>(signatureSize), '\0');
  if (!readAt(fd, der.data(), der.size(), static_cast<off_t>(codeLength))) {
    return fail(Failure::Kind::unreadable, systemErrorText("read", errno == 0 ? EIO : errno));
  }
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cms) return fail(Failure::Kind::damagedSignature, "not a CMS structure (" + takeOpenSslError().text() + ")");
  if (cursor != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return fail(Failure::Kind::damagedSignature, "bytes after the CMS structure");
  }
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data) {
    return fail(Failure::Kind::damagedSignature, "not CMS SignedData over data");
  }
  if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
    return fail(Failure::Kind::damagedSignature, "not exactly one signer");
  }
  ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
  if (content == nullptr || *content == nullptr) return fail(Failure::Kind::damagedSignature, "no code directory");
  const auto directory =
      decodeCodeDirectory(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*content)),
                                           static_cast<std::size_t>(ASN1_STRING_length(*content))));
  if (!directory) return fail(Failure::Kind::damagedSignature, "malformed code directory");
  if (directory->codeLength != codeLength) {
    return fail(Failure::Kind::damagedSignature, "code directory covers " + std::to_string(directory->codeLength) +
                                                     " bytes, the file has " + std::to_string(codeLength));
  }
  return Signature{codeLength, std::move(cms), *directory};
}

// ---- Certificates. ----

X509* signerCertificate(CMS_ContentInfo* cms) {
  X509* signer = nullptr;
  CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
  CMS_SignerInfo_get0_algs(info, nullptr, &signer, nullptr, nullptr);
  return signer;
}

// The leaf's one subject OU in UTF-8; nothing when it has none or several.
std::optional<std::string> teamOf(X509* leaf) {
  const X509_NAME* subject = X509_get_subject_name(leaf);
  const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, index) >= 0) return std::nullopt;
  unsigned char* utf8 = nullptr;
  const int size = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  if (size < 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string team(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(size));
  OPENSSL_free(utf8);
  return team;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string nameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return bioText(bio.get());
}

std::string timeText(const ASN1_TIME* time) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  ASN1_TIME_print(bio.get(), time);
  return bioText(bio.get());
}

// A store that trusts only `anchors`. Its purpose is "any": left alone, CMS
// verification would demand a certificate for e-mail signing, which a
// code-signing leaf is not; the leaf's own usage is checked afterwards.
StorePtr makeStore(const TrustStore& anchors) {
  StorePtr store(X509_STORE_new());
  if (!store) return store;
  for (const auto& certificate : anchors.anchors().certificates) X509_STORE_add_cert(store.get(), certificate.get());
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  return store;
}

// Verifies the CMS signature over its code directory and the signer's chain
// up to an anchor; the certificates inside the CMS serve only as untrusted
// intermediates.
std::expected<X509*, Failure> verifySigner(CMS_ContentInfo* cms, const TrustStore& anchors) {
  StorePtr store = makeStore(anchors);
  if (!store) return fail(Failure::Kind::unreadable, takeOpenSslError().text());
  if (CMS_verify(cms, nullptr, store.get(), nullptr, nullptr, CMS_BINARY) != 1) {
    const OpenSslError error = takeOpenSslError();
    if (ERR_GET_LIB(error.code) == ERR_LIB_CMS && ERR_GET_REASON(error.code) == CMS_R_CERTIFICATE_VERIFY_ERROR) {
      // The chain's own reason ("unable to get local issuer certificate", "certificate has expired").
      constexpr std::string_view prefix = "Verify error:";
      std::string_view reason = error.data;
      if (reason.starts_with(prefix)) reason.remove_prefix(prefix.size());
      while (reason.starts_with(' ')) reason.remove_prefix(1);
      return fail(Failure::Kind::untrustedChain, std::string(reason));
    }
    return fail(Failure::Kind::signatureMismatch, error.text());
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

std::string Failure::description() const {
  std::string_view sentence;
  switch (kind) {
    case Kind::unreadable: sentence = "cannot read"; break;
    case Kind::notSigned: sentence = "not signed"; break;
    case Kind::damagedSignature: sentence = "signature damaged"; break;
    case Kind::signatureMismatch: sentence = "signature does not verify"; break;
    case Kind::untrustedChain: sentence = "signing certificate does not chain to the code-signing trust store"; break;
    case Kind::notForCodeSigning: sentence = "signing certificate is not for code signing"; break;
    case Kind::noTeam: sentence = "signing certificate does not name exactly one team (subject OU)"; break;
    case Kind::identifierNotAllowed: sentence = "signing identifier not allowed by the requirement"; break;
    case Kind::wrongTeam: sentence = "signed by another team"; break;
    case Kind::codeModified: sentence = "code modified after signing"; break;
    case Kind::signingFailed: sentence = "cannot sign"; break;
  }
  std::string text(sentence);
  if (!detail.empty()) text += ": " + detail;
  return text;
}

std::expected<TrustStore, Failure> TrustStore::fromPEM(std::string_view pem) {
  auto certificates = certificatesFromPEM(pem);
  if (!certificates) return fail(Failure::Kind::unreadable, "trust store: " + certificates.error());
  if (certificates->empty()) return fail(Failure::Kind::unreadable, "trust store: no certificates");
  std::vector<std::string> digests;
  auto anchors = std::make_shared<Anchors>();
  for (auto& certificate : *certificates) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    X509_digest(certificate.get(), EVP_sha256(), digest.data(), &size);
    digests.emplace_back(reinterpret_cast<const char*>(digest.data()), size);
    anchors->certificates.emplace_back(certificate.release(), &X509_free);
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
  auto pem = readSmallFile(path);
  if (!pem) return fail(Failure::Kind::unreadable, "trust store " + pem.error().detail);
  auto store = fromPEM(*pem);
  if (!store) return fail(Failure::Kind::unreadable, path + ": " + store.error().detail);
  return store;
}

std::expected<SigningIdentity, Failure> SigningIdentity::load(const std::string& certificatePath,
                                                              const std::string& privateKeyPath,
                                                              const std::string& chainPath) {
  SigningIdentity identity;
  identity.certificatePath = certificatePath;
  identity.privateKeyPath = privateKeyPath;
  identity.chainPath = chainPath;
  for (auto [path, text] :
       {std::pair{&certificatePath, &identity.certificatePEM}, std::pair{&privateKeyPath, &identity.privateKeyPEM},
        std::pair{&chainPath, &identity.chainPEM}}) {
    if (path->empty()) continue;
    auto contents = readSmallFile(*path);
    if (!contents) return std::unexpected(contents.error());
    *text = std::move(*contents);
  }
  return identity;
}

const std::string& TrustStore::systemPath() {
  static const std::string path = VELMORA_CODESIGN_ANCHORS;
  return path;
}

std::expected<SignatureInfo, Failure> readSignature(int code) {
  auto signature = findSignature(code);
  if (!signature) return std::unexpected(signature.error());
  SignatureInfo info;
  info.identifier = signature->directory.identifier;
  info.codeLength = signature->codeLength;
  info.codeHash = toHex(signature->directory.codeHash.data(), signature->directory.codeHash.size());
  STACK_OF(X509)* carried = CMS_get1_certs(signature->cms.get());
  const CertificateStackPtr certificates(carried);
  X509* leaf = nullptr;
  for (int i = 0; i < sk_X509_num(carried); ++i) {
    X509* certificate = sk_X509_value(carried, i);
    info.certificates.push_back(nameText(X509_get_subject_name(certificate)));
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(signature->cms.get()), 0);
    if (leaf == nullptr && CMS_SignerInfo_cert_cmp(signer, certificate) == 0) leaf = certificate;
  }
  if (leaf != nullptr) {
    info.signer = nameText(X509_get_subject_name(leaf));
    info.signerNotAfter = timeText(X509_get0_notAfter(leaf));
    info.team = teamOf(leaf);
  }
  ERR_clear_error();
  return info;
}

std::expected<void, Failure> checkValidity(int code, const TrustStore& anchors,
                                           const std::optional<Requirement>& requirement, ValidityCache* cache) {
  const auto identity = fileIdentity(code);
  if (!identity) return fail(Failure::Kind::unreadable, systemErrorText("fstat", errno));
  std::string context;
  if (cache != nullptr) {
    context = cacheContext(anchors, requirement);
    if (cache->contains(*identity, context)) return {};
  }

  auto signature = findSignature(code);
  if (!signature) return std::unexpected(signature.error());
  const auto leaf = verifySigner(signature->cms.get(), anchors);
  if (!leaf) return std::unexpected(leaf.error());
  if (auto usage = checkLeafUsage(*leaf); !usage) return usage;
  const auto team = teamOf(*leaf);
  if (!team) return fail(Failure::Kind::noTeam);
  if (requirement) {
    if (auto satisfied = evaluate(*requirement, signature->directory, *team); !satisfied) return satisfied;
  }
  // Last, as it is the one step whose cost grows with the code.
  const auto hash = hashCode(code, signature->codeLength);
  if (!hash) return std::unexpected(hash.error());
  if (CRYPTO_memcmp(hash->data(), signature->directory.codeHash.data(), sha256Size) != 0) {
    return fail(Failure::Kind::codeModified);
  }

  if (cache != nullptr) cache->remember(*identity, std::move(context));
  return {};
}

std::expected<void, Failure> sign(const std::string& path, std::string_view identifier,
                                  const SigningIdentity& identity) {
  if (identifier.empty() || identifier.size() > maxIdentifierBytes) {
    return fail(Failure::Kind::signingFailed, "identifier must have 1 to 1024 bytes");
  }
  // "certificate leaf.pem: ...": which file is wrong, when it came from one.
  const auto what = [](std::string_view part, const std::string& source) {
    return std::string(part) + (source.empty() ? "" : " " + source) + ": ";
  };
  auto leafs = certificatesFromPEM(identity.certificatePEM);
  if (!leafs || leafs->size() != 1) {
    return fail(Failure::Kind::signingFailed,
                what("certificate", identity.certificatePath) + (leafs ? "expected exactly one" : leafs.error()));
  }
  auto chain = certificatesFromPEM(identity.chainPEM);
  if (!chain) return fail(Failure::Kind::signingFailed, what("chain", identity.chainPath) + chain.error());
  BioPtr keyBio(BIO_new_mem_buf(identity.privateKeyPEM.data(), static_cast<int>(identity.privateKeyPEM.size())));
  // No passphrase prompt on the terminal: an encrypted key is refused.
  const auto noPassphrase = [](char*, int, int, void*) { return -1; };
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
  if (!key) {
    return fail(Failure::Kind::signingFailed, what("private key", identity.privateKeyPath) + takeOpenSslError().text());
  }

  std::error_code error;
  const std::string target = std::filesystem::canonical(path, error).string();
  if (error) return fail(Failure::Kind::unreadable, path + ": " + error.message());
  UniqueFd source(retryOnInterrupt([&] { return ::open(target.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!source) return fail(Failure::Kind::unreadable, systemErrorText(path, errno));
  struct stat status {};
  if (::fstat(source.get(), &status) != 0) return fail(Failure::Kind::unreadable, systemErrorText(path, errno));
  if (!S_ISREG(status.st_mode)) return fail(Failure::Kind::signingFailed, path + ": not a regular file");

  auto codeLength = static_cast<std::uint64_t>(status.st_size);
  if (auto existing = findSignature(source.get())) {
    codeLength = existing->codeLength;
  } else if (existing.error().kind != Failure::Kind::notSigned) {
    return fail(Failure::Kind::signingFailed, path + " ends in a damaged signature (" + existing.error().description() +
                                                  "); restore the unsigned file");
  }

  std::string temporary = target + ".signing-XXXXXX";
  UniqueFd output(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!output) return fail(Failure::Kind::signingFailed, systemErrorText(temporary, errno));
  const auto discard = [&](Failure failure) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(failure));
  };

  CodeDirectory directory{std::string(identifier), codeLength, {}};
  const auto hash = hashCode(source.get(), codeLength, output.get());
  if (!hash) return discard(hash.error());
  directory.codeHash = *hash;
  const std::string directoryBytes = encode(directory);

  CertificateStackPtr extra(sk_X509_new_null());
  for (auto& certificate : *chain) sk_X509_push(extra.get(), certificate.release());
  BioPtr content(BIO_new_mem_buf(directoryBytes.data(), static_cast<int>(directoryBytes.size())));
  CmsPtr cms(CMS_sign(leafs->front().get(), key.get(), extra.get(), content.get(), CMS_BINARY | CMS_NOSMIMECAP));
  if (!cms) return discard(Failure{Failure::Kind::signingFailed, takeOpenSslError().text()});
  unsigned char* der = nullptr;
  const int derSize = i2d_CMS_ContentInfo(cms.get(), &der);
  if (derSize <= 0) return discard(Failure{Failure::Kind::signingFailed, takeOpenSslError().text()});
  std::string tail(reinterpret_cast<const char*>(der), static_cast<std::size_t>(derSize));
  OPENSSL_free(der);
  tail += trailerMagic;
  putLittleEndian(tail, static_cast<std::uint64_t>(derSize), 4);

  if (!writeAll(output.get(), tail) || ::fchmod(output.get(), status.st_mode & 07777) != 0 ||
      ::fsync(output.get()) != 0) {
    return discard(Failure{Failure::Kind::signingFailed, systemErrorText(temporary, errno)});
  }
  output.reset();
  // A new file in place of the old: a running copy of the program keeps its
  // own, and a verifier's cache sees a new identity.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return discard(Failure{Failure::Kind::signingFailed, systemErrorText("rename", errno)});
  }
  return {};
}

}  // namespace velmora::platform::CodeSigning
