#include "platform/codesigning/CodeSigning.h"

#include "platform/codesigning/CodeSignatureFormat.h"
#include "platform/system/Files.h"

namespace velmora::platform::CodeSigning {
namespace {

// PEM files hold a handful of certificates; a system bundle is a few hundred kilobytes.
constexpr std::size_t maxPemFileBytes = 16 << 20;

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

std::expected<std::string, Failure> readPemFile(const std::string& path) {
  auto text = Files::read(path, maxPemFileBytes);
  if (text) return std::move(*text);
  switch (text.error().kind) {
    case Files::ReadFailure::Kind::notRegular: return fail(Failure::Kind::unreadable, path + ": not a regular file");
    case Files::ReadFailure::Kind::tooLarge: return fail(Failure::Kind::unreadable, path + ": larger than 16 MiB");
    case Files::ReadFailure::Kind::system: break;
  }
  const SystemError& error = text.error().error;
  if (error.operation == "read") return fail(Failure::Kind::unreadable, path + ": short read");
  return fail(Failure::Kind::unreadable, systemErrorText(path, error.errorNumber));
}

}  // namespace velmora::platform::CodeSigning
