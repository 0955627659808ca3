#include "VelmoraWire/testing/CheckedApp.h"

#include <algorithm>
#include <fstream>
#include <random>

#include "VelmoraWire/socket/Branding.h"
#include "VelmoraWire/socket/SocketLocation.h"
#include "platform/codesigning/CodeSigning.h"
#include "platform/codesigning/Seal.h"
#include "platform/testing/Files.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using platform::CodeSigning::TrustStore;

// A team of this run's own, so that its socket folder is no one else's.
std::string freshTeamID() {
  static constexpr char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device random;
  std::string team = "T";
  while (team.size() < 10) team.push_back(digits[random() % 36]);
  return team;
}

}  // namespace

CheckedApp::CheckedApp(const TestIdentity* authority)
    : team_(freshTeamID()),
      socketFolder_(SocketLocation::primaryDirectory(team_, SocketLocation::userHomeDirectory())),
      socketPath_(socketFolder_ + "/" + std::string(Branding::socketFileName)),
      signer_(authority != nullptr ? TestSigner{*authority, makeLeaf({team_}, authority)} : makeSigner(team_)) {
  // The folders the socket's path needs, removed again if they were not
  // there before.
  for (fs::path folder = socketFolder_; !fs::exists(folder); folder = folder.parent_path()) made_.push_back(folder);
  fs::create_directories(socketFolder_);
  fs::permissions(socketFolder_, fs::perms::owner_all);
  const fs::path trustStore = TrustStore::systemPath();
  fs::create_directories(trustStore.parent_path());
  writeFile(trustStore, signer_.authority.certificatePEM);
  // The test seal folder beside it, empty: root's and only root's to write.
  std::error_code ignored;
  fs::remove_all(platform::CodeSigning::systemSealFolder(), ignored);
  fs::create_directories(platform::CodeSigning::systemSealFolder());
  fs::permissions(platform::CodeSigning::systemSealFolder(), fs::perms(0755));
}

CheckedApp::~CheckedApp() {
  std::error_code ignored;
  fs::remove(TrustStore::systemPath(), ignored);
  fs::remove_all(platform::CodeSigning::systemSealFolder(), ignored);
  fs::remove_all(socketFolder_, ignored);
  for (const fs::path& folder : made_) fs::remove(folder, ignored);  // only while empty
}

std::expected<ChildProcess, std::string> CheckedApp::startStub(const std::string& stubProgram, const std::string& copy,
                                                               const TestIdentity* identity,
                                                               std::size_t paddingBytes) const {
  std::error_code error;
  fs::remove(copy, error);
  if (!fs::copy_file(stubProgram, copy, error)) return std::unexpected("cannot copy the stub: " + error.message());
  if (paddingBytes > 0) {
    // Bytes after the program's own, which the loader never reads but the
    // check hashes: varied, so no file system can store them as a hole.
    std::ofstream out(copy, std::ios::binary | std::ios::app);
    std::string block(1 << 20, '\0');
    std::mt19937_64 random(7);
    for (char& byte : block) byte = static_cast<char>(random());
    for (std::size_t left = paddingBytes; left > 0 && out;) {
      const std::size_t size = std::min(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(size));
      left -= size;
    }
    if (!out.flush()) return std::unexpected("cannot pad the stub");
  }
  if (identity != nullptr) {
    const auto signature = platform::CodeSigning::sign(
        copy, Branding::appBundleID,
        platform::CodeSigning::SigningIdentity{identity->certificatePEM, identity->privateKeyPEM, {}});
    if (!signature) return std::unexpected(signature.error().description());
  }
  ChildProcess::Options options;
  options.arguments = {"--socket", socketPath_};
  auto stub = ChildProcess::start(copy, options);
  if (!stub) return stub;
  // Listening once it says so.
  const auto line = stub->errorLine(std::chrono::seconds(10));
  if (!line || !line->starts_with("[velmora-stub-app] listening on ")) {
    return std::unexpected("the stub did not listen: " + line.value_or("(nothing)"));
  }
  return stub;
}

}  // namespace velmora::testing
