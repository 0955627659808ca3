#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codesigning/CodeSigning.h"
#include "platform/codesigning/OpenSsl.h"

// The signature a file carries at its end (see code-signature-format.md):
// the code directory it covers, the CMS structure around it, and the trailer
// that finds it; the hash of the code it is checked against; and the little
// the code-signing files share (fail(), readPemFile()). Functions of their
// arguments and the file; callable from any thread.
namespace velmora::platform::CodeSigning {

inline constexpr std::size_t sha256Size = 32;
// Identifiers are reverse-DNS names; the limit only keeps the code directory small.
inline constexpr std::size_t maxIdentifierBytes = 1024;

inline std::unexpected<Failure> fail(Failure::Kind kind, std::string detail = {}) {
  return std::unexpected(Failure{kind, std::move(detail)});
}

// The text of a PEM file of a trust store or a signer, up to a size no such
// file reaches.
[[nodiscard]] std::expected<std::string, Failure> readPemFile(const std::string& path);

std::string toHex(const unsigned char* bytes, std::size_t size);

// What the signature covers.
struct CodeDirectory {
  std::string identifier;
  std::uint64_t codeLength = 0;
  std::array<unsigned char, sha256Size> codeHash{};
};

std::string encode(const CodeDirectory& directory);
std::optional<CodeDirectory> decodeCodeDirectory(std::string_view bytes);

// The DER form of a signature followed by the trailer that finds it.
std::string signatureTail(std::string_view der);

// The SHA-256 of the first `length` bytes of `fd`, read piece by piece; each
// piece is also written to `outputFd` when one is given.
[[nodiscard]] std::expected<std::array<unsigned char, sha256Size>, Failure> hashCode(int fd, std::uint64_t length,
                                                                                     int outputFd = -1);

struct Signature {
  std::uint64_t codeLength = 0;
  OpenSsl::CmsPtr cms;
  CodeDirectory directory;
};

// The signature `fd` carries. notSigned when the file does not end in a
// trailer; damagedSignature for a trailer or signature that does not parse.
// The length in the trailer is checked against the file before anything is
// read on its word.
[[nodiscard]] std::expected<Signature, Failure> findSignature(int fd);

// The certificate that signed `cms`, owned by it.
X509* signerCertificate(CMS_ContentInfo* cms);

}  // namespace velmora::platform::CodeSigning
