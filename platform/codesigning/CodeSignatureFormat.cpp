#include "platform/codesigning/CodeSignatureFormat.h"

#include <openssl/err.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "platform/system/Files.h"
#include "platform/system/Propagate.h"
#include "platform/system/SystemCall.h"

namespace velmora::platform::CodeSigning {
namespace {

using OpenSsl::CertificateStackPtr;
using OpenSsl::CmsPtr;
using OpenSsl::DigestPtr;
using OpenSsl::takeError;

constexpr std::string_view trailerMagic = "VMCS";
constexpr std::size_t trailerSize = 8;  // magic + u32 little-endian length of the signature
constexpr std::string_view directoryMagic = "VMCD";
constexpr std::uint8_t directoryVersion = 1;
constexpr std::uint8_t sha256HashType = 1;
constexpr std::size_t directoryHeaderSize = 16;

// A signature is a code directory and a certificate chain of a few
// kilobytes; a trailer that claims more is damage or an attack, and is never
// read into memory.
constexpr std::uint32_t maxSignatureBytes = 1 << 20;
// Code is hashed in pieces of this size, so a large executable is never held
// in memory; small enough that a fresh process touches few new pages for it
// (with 1 MiB, the first check of a 13 MB file took about 0.7 ms longer).
constexpr std::size_t hashChunkBytes = 1 << 17;

void putLittleEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t getLittleEndian(std::string_view in, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  return value;
}

// Reads exactly `size` bytes at `offset`; a file that ends first fails with EIO.
std::expected<void, SystemError> readAt(int fd, void* buffer, std::size_t size, off_t offset) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    VELMORA_ASSIGN_OR_RETURN(const std::size_t got, System::pread(fd, std::span(out, size), offset));
    if (got == 0) return std::unexpected(SystemError{"pread", EIO});
    out += got;
    size -= got;
    offset += static_cast<off_t>(got);
  }
  return {};
}

}  // namespace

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

std::string signatureTail(std::string_view der) {
  std::string tail(der);
  tail += trailerMagic;
  putLittleEndian(tail, der.size(), 4);
  return tail;
}

std::expected<std::array<unsigned char, sha256Size>, Failure> hashCode(int fd, std::uint64_t length, int outputFd) {
  DigestPtr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return fail(Failure::Kind::unreadable, takeError().description());
  }
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, hashChunkBytes)));
  std::uint64_t offset = 0;
  while (offset < length) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, buffer.size()));
    if (const auto read = readAt(fd, buffer.data(), size, static_cast<off_t>(offset)); !read) {
      return fail(Failure::Kind::unreadable, systemErrorText("code", read.error().errorNumber));
    }
    EVP_DigestUpdate(context.get(), buffer.data(), size);
    if (outputFd >= 0) {
      if (const auto written = System::writeAll(outputFd, std::string_view(buffer.data(), size)); !written) {
        return fail(Failure::Kind::signingFailed, written.error().description());
      }
    }
    offset += size;
  }
  std::array<unsigned char, sha256Size> digest{};
  unsigned int digestSize = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &digestSize);
  return digest;
}

std::expected<Signature, Failure> findSignature(int fd) {
  const auto status = System::fstat(fd);
  if (!status) return fail(Failure::Kind::unreadable, status.error().description());
  if (!S_ISREG(status->st_mode)) return fail(Failure::Kind::unreadable, "not a regular file");
  const auto fileSize = static_cast<std::uint64_t>(status->st_size);
  std::array<char, trailerSize> trailer{};
  if (fileSize < trailerSize) return fail(Failure::Kind::notSigned);
  if (const auto read = readAt(fd, trailer.data(), trailer.size(), static_cast<off_t>(fileSize - trailerSize)); !read) {
    return fail(Failure::Kind::unreadable, systemErrorText("read", read.error().errorNumber));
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
  if (const auto read = readAt(fd, der.data(), der.size(), static_cast<off_t>(codeLength)); !read) {
    return fail(Failure::Kind::unreadable, systemErrorText("read", read.error().errorNumber));
  }
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cms) return fail(Failure::Kind::damagedSignature, "not a CMS structure (" + takeError().description() + ")");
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

X509* signerCertificate(CMS_ContentInfo* cms) {
  X509* signer = nullptr;
  CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
  CMS_SignerInfo_get0_algs(info, nullptr, &signer, nullptr, nullptr);
  return signer;
}

std::expected<SignatureInfo, Failure> readSignature(int code) {
  VELMORA_ASSIGN_OR_RETURN(const auto signature, findSignature(code));
  SignatureInfo info;
  info.identifier = signature.directory.identifier;
  info.codeLength = signature.codeLength;
  info.codeHash = toHex(signature.directory.codeHash.data(), signature.directory.codeHash.size());
  STACK_OF(X509)* carried = CMS_get1_certs(signature.cms.get());
  const CertificateStackPtr certificates(carried);
  X509* leaf = nullptr;
  for (int i = 0; i < sk_X509_num(carried); ++i) {
    X509* certificate = sk_X509_value(carried, i);
    info.certificates.push_back(OpenSsl::nameText(X509_get_subject_name(certificate)));
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(signature.cms.get()), 0);
    if (leaf == nullptr && CMS_SignerInfo_cert_cmp(signer, certificate) == 0) leaf = certificate;
  }
  if (leaf != nullptr) {
    info.signer = OpenSsl::nameText(X509_get_subject_name(leaf));
    info.signerNotAfter = OpenSsl::timeText(X509_get0_notAfter(leaf));
    info.team = OpenSsl::teamOf(leaf);
  }
  ERR_clear_error();
  return info;
}

}  // namespace velmora::platform::CodeSigning
