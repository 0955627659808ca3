#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/codesigning/CodeSignatureFormat.h"
#include "platform/codesigning/CodeSigning.h"
#include "platform/system/Files.h"
#include "platform/system/Propagate.h"
#include "platform/system/SystemCall.h"

// Signing: the signer's PEM files, and a signed copy of the code that
// replaces the file.
namespace velmora::platform::CodeSigning {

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
    VELMORA_ASSIGN_OR_RETURN(*text, readPemFile(*path));
  }
  return identity;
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
  auto leafs = OpenSsl::certificatesFromPEM(identity.certificatePEM);
  if (!leafs || leafs->size() != 1) {
    return fail(Failure::Kind::signingFailed,
                what("certificate", identity.certificatePath) + (leafs ? "expected exactly one" : leafs.error()));
  }
  auto chain = OpenSsl::certificatesFromPEM(identity.chainPEM);
  if (!chain) return fail(Failure::Kind::signingFailed, what("chain", identity.chainPath) + chain.error());
  OpenSsl::BioPtr keyBio(
      BIO_new_mem_buf(identity.privateKeyPEM.data(), static_cast<int>(identity.privateKeyPEM.size())));
  // No passphrase prompt on the terminal: an encrypted key is refused.
  const auto noPassphrase = [](char*, int, int, void*) { return -1; };
  OpenSsl::KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
  if (!key) {
    return fail(Failure::Kind::signingFailed,
                what("private key", identity.privateKeyPath) + OpenSsl::takeError().description());
  }

  std::error_code error;
  const std::string target = std::filesystem::canonical(path, error).string();
  if (error) return fail(Failure::Kind::unreadable, path + ": " + error.message());
  const auto source = System::open(target, O_RDONLY | O_CLOEXEC);
  if (!source) return fail(Failure::Kind::unreadable, systemErrorText(path, source.error().errorNumber));
  const auto status = System::fstat(source->get());
  if (!status) return fail(Failure::Kind::unreadable, systemErrorText(path, status.error().errorNumber));
  if (!S_ISREG(status->st_mode)) return fail(Failure::Kind::signingFailed, path + ": not a regular file");

  auto codeLength = static_cast<std::uint64_t>(status->st_size);
  if (auto existing = findSignature(source->get())) {
    codeLength = existing->codeLength;
  } else if (existing.error().kind != Failure::Kind::notSigned) {
    return fail(Failure::Kind::signingFailed, path + " ends in a damaged signature (" + existing.error().description() +
                                                  "); restore the unsigned file");
  }

  const std::string pattern = target + ".signing-XXXXXX";
  auto output = Files::AtomicFile::create(target, pattern);
  if (!output) return fail(Failure::Kind::signingFailed, systemErrorText(pattern, output.error().errorNumber));
  const std::string temporary = output->temporaryPath();

  CodeDirectory directory{std::string(identifier), codeLength, {}};
  VELMORA_ASSIGN_OR_RETURN(directory.codeHash, hashCode(source->get(), codeLength, output->fd()));
  const std::string directoryBytes = encode(directory);

  OpenSsl::CertificateStackPtr extra(sk_X509_new_null());
  for (auto& certificate : *chain) sk_X509_push(extra.get(), certificate.release());
  OpenSsl::BioPtr content(BIO_new_mem_buf(directoryBytes.data(), static_cast<int>(directoryBytes.size())));
  OpenSsl::CmsPtr cms(
      CMS_sign(leafs->front().get(), key.get(), extra.get(), content.get(), CMS_BINARY | CMS_NOSMIMECAP));
  if (!cms) return fail(Failure::Kind::signingFailed, OpenSsl::takeError().description());
  unsigned char* der = nullptr;
  const int derSize = i2d_CMS_ContentInfo(cms.get(), &der);
  if (derSize <= 0) return fail(Failure::Kind::signingFailed, OpenSsl::takeError().description());
  const std::string tail =
      signatureTail(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(derSize)));
  OPENSSL_free(der);

  if (const auto written = System::writeAll(output->fd(), tail); !written) {
    return fail(Failure::Kind::signingFailed, systemErrorText(temporary, written.error().errorNumber));
  }
  // A new file in place of the old: a running copy of the program keeps its
  // own, and a verifier's cache sees a new identity.
  if (const auto committed = output->commit(Files::permissions(*status)); !committed) {
    const SystemError& failed = committed.error();
    return fail(Failure::Kind::signingFailed,
                failed.operation == "rename" ? failed.description() : systemErrorText(temporary, failed.errorNumber));
  }
  return {};
}

}  // namespace velmora::platform::CodeSigning
