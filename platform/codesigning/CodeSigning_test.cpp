#include "platform/codesigning/CodeSigning.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "platform/testing/Files.h"
#include "platform/testing/TempDirectory.h"
#include "platform/testing/TestCertificates.h"

namespace velmora::platform::CodeSigning {
namespace {

using Kind = Failure::Kind;
using velmora::testing::makeAuthority;
using velmora::testing::makeLeaf;
using velmora::testing::makeSigner;
using velmora::testing::readFile;
using velmora::testing::TestIdentity;
using velmora::testing::writeFile;

constexpr const char* team = "AAAAA11111";
constexpr const char* identifier = "app.velmora.mac";
const std::string code = "#!/bin/sh\necho the application\n" + std::string(3000, 'x');

SigningIdentity identityOf(const TestIdentity& leaf, const std::string& chain = {}) {
  return SigningIdentity{leaf.certificatePEM, leaf.privateKeyPEM, chain};
}

TrustStore storeOf(const std::string& pem) {
  auto store = TrustStore::fromPEM(pem);
  if (!store) std::abort();
  return *store;
}

class CodeSigningTest : public ::testing::Test {
 protected:
  // A file of `code` at `name`, executable.
  std::string program(const std::string& name = "app") {
    const std::string path = directory.path() + "/" + name;
    writeFile(path, code);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::string signedProgram(const SigningIdentity& identity, const std::string& id = identifier) {
    const std::string path = program();
    const auto signature = sign(path, id, identity);
    EXPECT_TRUE(signature.has_value()) << signature.error().description();
    return path;
  }

  std::expected<void, Failure> check(const std::string& path, const std::optional<Requirement>& requirement = {},
                                     const TrustStore* trust = nullptr, ValidityCache* cache = nullptr) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto result = checkValidity(fd, trust != nullptr ? *trust : anchors, requirement, cache);
    ::close(fd);
    return result;
  }

  Kind refusal(const std::string& path, const std::optional<Requirement>& requirement = {}) {
    const auto result = check(path, requirement);
    EXPECT_FALSE(result.has_value());
    return result ? Kind::signingFailed : result.error().kind;
  }

  // Changes the byte at `offset` (from the end when negative) in place,
  // keeping the file's inode and size.
  static void flipByte(const std::string& path, long offset) {
    std::string bytes = readFile(path);
    const auto at = static_cast<std::size_t>(offset >= 0 ? offset : static_cast<long>(bytes.size()) + offset);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::pwrite(fd, bytes.data() + at, 1, static_cast<off_t>(at)), 1);
    ::close(fd);
  }

  static void setTrailerLength(const std::string& path, std::uint32_t length) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const auto size = std::filesystem::file_size(path);
    unsigned char bytes[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                              static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    ASSERT_EQ(::pwrite(fd, bytes, 4, static_cast<off_t>(size - 4)), 4);
    ::close(fd);
  }

  velmora::testing::TempDirectory directory;
  velmora::testing::TestSigner signer = makeSigner(team);
  TrustStore anchors = storeOf(signer.authority.certificatePEM);
  SigningIdentity identity = identityOf(signer.leaf);
};

TEST_F(CodeSigningTest, SignedFileIsValidAndKeepsItsCodeAndMode) {
  const std::string path = signedProgram(identity);
  EXPECT_TRUE(check(path, Requirement{{identifier}, team}).has_value());
  EXPECT_TRUE(check(path).has_value());
  const std::string signedBytes = readFile(path);
  EXPECT_EQ(signedBytes.substr(0, code.size()), code);
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0755));

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const auto info = readSignature(fd);
  ::close(fd);
  ASSERT_TRUE(info.has_value()) << info.error().description();
  EXPECT_EQ(info->identifier, identifier);
  EXPECT_EQ(info->codeLength, code.size());
  EXPECT_EQ(info->team, team);
  EXPECT_EQ(info->certificates.size(), 1u);
  EXPECT_NE(info->signer.find("OU=AAAAA11111"), std::string::npos) << info->signer;
}

TEST_F(CodeSigningTest, SigningAgainReplacesTheSignature) {
  const std::string path = signedProgram(identity);
  ASSERT_TRUE(sign(path, "com.velmora.other", identity).has_value());
  // The old signature is gone, not wrapped into the code of the new one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const auto info = readSignature(fd);
  ::close(fd);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->codeLength, code.size());
  EXPECT_EQ(info->identifier, "com.velmora.other");
  EXPECT_TRUE(check(path, Requirement{{"com.velmora.other"}, team}).has_value());
  EXPECT_EQ(refusal(path, Requirement{{identifier}, team}), Kind::identifierNotAllowed);
}

TEST_F(CodeSigningTest, RefusesToSignOverADamagedSignature) {
  const std::string path = signedProgram(identity);
  setTrailerLength(path, 0xFFFFFFF0);
  const auto result = sign(path, identifier, identity);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::signingFailed);
}

TEST_F(CodeSigningTest, RefusesAKeyThatIsNotTheCertificates) {
  const auto stranger = makeLeaf({team}, &signer.authority);
  const std::string path = program();
  const auto result = sign(path, identifier, SigningIdentity{signer.leaf.certificatePEM, stranger.privateKeyPEM, {}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::signingFailed);
  EXPECT_EQ(readFile(path), code);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path()), {}), 1) << "temporary file left";
}

// Damage to the file after signing, each refused for its own reason.
TEST_F(CodeSigningTest, DamagedFilesAreRefused) {
  const struct {
    std::string_view name;
    std::function<void(const std::string& path)> damage;
    Kind kind;
  } cases[] = {
      {"a byte of code changed", [](const std::string& p) { flipByte(p, 10); }, Kind::codeModified},
      {"the last byte of code changed", [](const std::string& p) { flipByte(p, static_cast<long>(code.size()) - 1); },
       Kind::codeModified},
      {"the signed identifier changed",
       [](const std::string& p) {
         const auto at = readFile(p).find(identifier, code.size());
         ASSERT_NE(at, std::string::npos);
         flipByte(p, static_cast<long>(at));
       },
       Kind::signatureMismatch},
      {"trailer length beyond the file", [](const std::string& p) { setTrailerLength(p, 0xFFFFFFF0); },
       Kind::damagedSignature},
      {"trailer length zero", [](const std::string& p) { setTrailerLength(p, 0); }, Kind::damagedSignature},
      {"trailer length one short",
       [](const std::string& p) {
         const auto size = std::filesystem::file_size(p);
         setTrailerLength(p, static_cast<std::uint32_t>(size - code.size() - 8 - 1));
       },
       Kind::damagedSignature},
      {"signature bytes garbled",
       [](const std::string& p) {
         std::string bytes = readFile(p);
         std::fill(bytes.begin() + static_cast<long>(code.size()), bytes.end() - 8, '\x5a');
         writeFile(p, bytes);
       },
       Kind::damagedSignature},
      {"file cut inside the trailer",
       [](const std::string& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) - 1); },
       Kind::notSigned},
      {"file cut to the code", [](const std::string& p) { std::filesystem::resize_file(p, code.size()); },
       Kind::notSigned},
      {"empty file", [](const std::string& p) { std::filesystem::resize_file(p, 0); }, Kind::notSigned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = signedProgram(identity);
    c.damage(path);
    EXPECT_EQ(refusal(path, Requirement{{identifier}, team}), c.kind);
  }
}

// Signers the trust store or the requirement does not accept.
TEST_F(CodeSigningTest, SignersOutsideTheRulesAreRefused) {
  const auto otherAuthority = makeAuthority("Other CA");
  const auto intermediate = makeAuthority("Velmora Intermediate", &signer.authority);
  const auto viaIntermediate = makeLeaf({team}, &intermediate);
  const struct {
    std::string_view name;
    SigningIdentity identity;
    Requirement requirement;
    std::optional<Kind> kind;  // nothing: valid
  } cases[] = {
      {"issued by the anchor", identity, {{identifier}, team}, std::nullopt},
      {"no team asked for", identity, {{identifier}, std::nullopt}, std::nullopt},
      {"one of several identifiers", identity, {{"com.velmora.bridge", identifier}, team}, std::nullopt},
      {"intermediate carried along",
       identityOf(viaIntermediate, intermediate.certificatePEM),
       {{identifier}, team},
       std::nullopt},
      {"intermediate not carried", identityOf(viaIntermediate), {{identifier}, team}, Kind::untrustedChain},
      {"self-signed leaf", identityOf(makeLeaf({team}, nullptr)), {{identifier}, team}, Kind::untrustedChain},
      {"self-signed leaf, no team asked for",
       identityOf(makeLeaf({team}, nullptr)),
       {{identifier}, std::nullopt},
       Kind::untrustedChain},
      {"another authority", identityOf(makeLeaf({team}, &otherAuthority)), {{identifier}, team}, Kind::untrustedChain},
      {"expired leaf",
       identityOf(makeLeaf({team}, &signer.authority, "codeSigning", true)),
       {{identifier}, team},
       Kind::untrustedChain},
      {"e-mail leaf",
       identityOf(makeLeaf({team}, &signer.authority, "emailProtection")),
       {{identifier}, team},
       Kind::notForCodeSigning},
      {"leaf without extended usage",
       identityOf(makeLeaf({team}, &signer.authority, "")),
       {{identifier}, team},
       Kind::notForCodeSigning},
      {"leaf without team", identityOf(makeLeaf({}, &signer.authority)), {{identifier}, std::nullopt}, Kind::noTeam},
      {"leaf with two teams",
       identityOf(makeLeaf({team, "BBBBB22222"}, &signer.authority)),
       {{identifier}, team},
       Kind::noTeam},
      {"another team", identityOf(makeLeaf({"BBBBB22222"}, &signer.authority)), {{identifier}, team}, Kind::wrongTeam},
      {"team in lower case",
       identityOf(makeLeaf({"aaaaa11111"}, &signer.authority)),
       {{identifier}, team},
       Kind::wrongTeam},
      {"another identifier", identity, {{"com.velmora.bridge"}, team}, Kind::identifierNotAllowed},
      {"no identifiers", identity, {{}, team}, Kind::identifierNotAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = signedProgram(c.identity);
    const auto result = check(path, c.requirement);
    if (!c.kind) {
      EXPECT_TRUE(result.has_value()) << result.error().description();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, *c.kind) << result.error().description();
    }
  }
}

TEST_F(CodeSigningTest, UnsignedFileIsNotSigned) {
  EXPECT_EQ(refusal(program()), Kind::notSigned);
}

TEST_F(CodeSigningTest, TrustStoreNeedsCertificates) {
  EXPECT_FALSE(TrustStore::fromPEM("").has_value());
  EXPECT_FALSE(TrustStore::fromPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n").has_value());
  const auto missing = TrustStore::load(directory.path() + "/none.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::unreadable);
  const auto other = makeAuthority("Other CA");
  EXPECT_EQ(storeOf(signer.authority.certificatePEM + other.certificatePEM).fingerprint(),
            storeOf(other.certificatePEM + signer.authority.certificatePEM).fingerprint());
  EXPECT_NE(storeOf(other.certificatePEM).fingerprint(), anchors.fingerprint());
}

TEST_F(CodeSigningTest, SecondCheckIsAnsweredFromTheCache) {
  const std::string path = signedProgram(identity);
  ValidityCache cache;
  const Requirement requirement{{identifier}, team};
  ASSERT_TRUE(check(path, requirement, nullptr, &cache).has_value());
  EXPECT_EQ(cache.hits(), 0u);
  ASSERT_TRUE(check(path, requirement, nullptr, &cache).has_value());
  EXPECT_EQ(cache.hits(), 1u);
}

// A cached result covers one file in one state against one set of anchors
// and one requirement; anything else is checked afresh.
TEST_F(CodeSigningTest, CacheAnswersOnlyForTheSameFileAnchorsAndRequirement) {
  const std::string path = signedProgram(identity);
  ValidityCache cache;
  const Requirement requirement{{identifier}, team};
  ASSERT_TRUE(check(path, requirement, nullptr, &cache).has_value());

  const TrustStore otherAnchors = storeOf(makeAuthority("Other CA").certificatePEM);
  auto result = check(path, requirement, &otherAnchors, &cache);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::untrustedChain);

  result = check(path, Requirement{{identifier}, "BBBBB22222"}, nullptr, &cache);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::wrongTeam);

  flipByte(path, 10);  // same inode, same size
  result = check(path, requirement, nullptr, &cache);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::codeModified);
  EXPECT_EQ(cache.hits(), 0u);
}

TEST_F(CodeSigningTest, ConcurrentChecksShareOneCache) {
  const std::string path = signedProgram(identity);
  ValidityCache cache;
  const Requirement requirement{{identifier}, team};
  std::vector<std::thread> threads;
  std::atomic<int> valid = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        if (check(path, requirement, nullptr, &cache)) ++valid;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(valid, 40);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_GE(cache.hits(), 32u);  // at most one first check per thread
}

}  // namespace
}  // namespace velmora::platform::CodeSigning
