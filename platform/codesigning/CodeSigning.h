#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesigning/ValidityCache.h"

// The code-signing services on Linux: a signature appended to the executable
// it signs (see code-signature-format.md beside this file), a trust store of
// PEM anchors, and the validity check that re-hashes the code, verifies the
// signature's certificate chain against the trust store and evaluates a
// requirement. No state of its own apart from the validity cache the caller
// hands in; every operation may be called from any thread.
namespace velmora::platform::CodeSigning {

// Why a signature was refused or an operation failed. Each kind has one
// fixed sentence; `detail` adds the particulars (a file name, OpenSSL's own
// reason) where there are any.
struct Failure {
  enum class Kind {
    unreadable,            // the file or trust store could not be read
    notSigned,             // no trailer at the end of the file
    damagedSignature,      // a trailer or signature that does not parse
    signatureMismatch,     // the signature does not verify over its code directory
    untrustedChain,        // the signer's chain does not end in the trust store
    notForCodeSigning,     // the leaf lacks the codeSigning extended key usage
    noTeam,                // the leaf does not name exactly one team (subject OU)
    identifierNotAllowed,  // the requirement does not list the signing identifier
    wrongTeam,             // the leaf's team is not the requirement's
    codeModified,          // the code bytes do not hash to the signed value
    signingFailed,         // sign(): bad certificate, key or output file
  };

  Kind kind;
  std::string detail;

  // The kind's sentence, then ": " + detail when there is one.
  std::string description() const;
  friend bool operator==(const Failure&, const Failure&) = default;
};

// A parsed requirement: the signing identifiers of which the code must have
// one, and the team its leaf certificate must name. The code must always be
// signed by a chain that ends in the trust store, with or without a team:
// anyone can make a self-signed certificate with any name.
struct Requirement {
  std::vector<std::string> identifiers;
  std::optional<std::string> team;

  friend bool operator==(const Requirement&, const Requirement&) = default;
};

// Whether code signed as `identifier` by a leaf that names `team` meets
// `requirement`: the one evaluation both the full check and a seal's use.
[[nodiscard]] std::expected<void, Failure> evaluate(const Requirement& requirement, std::string_view identifier,
                                                    std::string_view team);

// The certificates a signing chain must end in. Immutable once made; copies
// share the parsed certificates.
class TrustStore {
 public:
  // Every certificate of a PEM text; fails when the text holds none or a
  // block that does not parse.
  [[nodiscard]] static std::expected<TrustStore, Failure> fromPEM(std::string_view pem);
  [[nodiscard]] static std::expected<TrustStore, Failure> load(const std::string& path);

  // The system's code-signing trust store, fixed when the project is built.
  static const std::string& systemPath();

  // SHA-256 over the anchors' DER forms: equal for equal sets of anchors.
  const std::string& fingerprint() const { return fingerprint_; }

  struct Anchors;
  const Anchors& anchors() const { return *anchors_; }

 private:
  TrustStore(std::shared_ptr<const Anchors> anchors, std::string fingerprint)
      : anchors_(std::move(anchors)), fingerprint_(std::move(fingerprint)) {}

  std::shared_ptr<const Anchors> anchors_;
  std::string fingerprint_;
};

// What display shows of a signature. Nothing in it has been verified.
struct SignatureInfo {
  std::string identifier;
  std::uint64_t codeLength = 0;
  std::string codeHash;                   // SHA-256 of the code bytes as signed, lower-case hex
  std::optional<std::string> team;        // the leaf's subject OU when it has exactly one
  std::string signer;                     // the leaf's subject, one line
  std::vector<std::string> certificates;  // subject of each certificate carried, in order
  std::string signerNotAfter;
};

// The PEM texts a signer holds: the leaf certificate, its private key, and
// any intermediate certificates to carry along.
struct SigningIdentity {
  std::string certificatePEM;
  std::string privateKeyPEM;
  std::string chainPEM;
  // The files they came from, named when one of them cannot be used; empty
  // for texts made in memory.
  std::string certificatePath = {};
  std::string privateKeyPath = {};
  std::string chainPath = {};

  // Reads the three files; an empty `chainPath` carries no intermediates.
  [[nodiscard]] static std::expected<SigningIdentity, Failure> load(const std::string& certificatePath,
                                                                    const std::string& privateKeyPath,
                                                                    const std::string& chainPath);
};

// Signs the file at `path` with `identifier`, replacing a signature it
// already carries. The signed file replaces the old one atomically and keeps
// its permission bits. A file that ends in a damaged signature is refused.
[[nodiscard]] std::expected<void, Failure> sign(const std::string& path, std::string_view identifier,
                                                const SigningIdentity& identity);

// The signature of the open file `code`, read but not verified.
[[nodiscard]] std::expected<SignatureInfo, Failure> readSignature(int code);

// Checks the open file `code`: its signature verifies and chains to
// `anchors`, its leaf is a code-signing certificate with one team, the code
// bytes hash to the signed value and, when given, `requirement` holds. With a
// `cache`, a file already found valid against the same anchors and
// requirement (by device, inode, size and change time) is not read again.
[[nodiscard]] std::expected<void, Failure> checkValidity(int code, const TrustStore& anchors,
                                                         const std::optional<Requirement>& requirement,
                                                         ValidityCache* cache = nullptr);

// What a full check of a file found, for a seal to record: the signing
// identifier and team, the code directory's hash (lower-case hex), and the
// earliest end of validity among the certificates of the chain it built
// (seconds since the epoch).
struct CheckedSignature {
  std::string identifier;
  std::string team;
  std::string codeHash;
  std::int64_t expires = 0;
};

// The full check of checkValidity without a requirement, and what it found.
[[nodiscard]] std::expected<CheckedSignature, Failure> checkForSeal(int code, const TrustStore& anchors);

}  // namespace velmora::platform::CodeSigning
