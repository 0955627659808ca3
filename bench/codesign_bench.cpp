// The validity check a verifier runs for every connection, on a 50 MB
// signed executable: the first check reads and hashes the whole file, a
// repeated one for the same unchanged file is answered by the validity cache,
// and a sealed one (as root only) by the file's seal, as a fresh bridge
// process meets it. Beside them, SHA-256 over memory through the same
// library, and `openssl speed -evp sha256` run in the same run: the speed
// the full check's hashing can reach at best.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "bench/SummaryReporter.h"
#include "platform/codesigning/CodeSigning.h"
#include "platform/codesigning/Seal.h"
#include "platform/testing/Files.h"
#include "platform/testing/TempDirectory.h"
#include "platform/testing/TestCertificates.h"

namespace velmora::bench {
namespace {

namespace CodeSigning = platform::CodeSigning;

constexpr std::size_t codeBytes = 50'000'000;
constexpr const char* team = "AAAAA11111";
constexpr const char* identifier = "app.velmora.mac";

// One signed 50 MB file and the anchors it chains to, made once.
struct SignedFile {
  velmora::testing::TempDirectory directory;
  std::string path = directory.path() + "/app";
  velmora::testing::TestSigner signer = velmora::testing::makeSigner(team);
  CodeSigning::TrustStore anchors = *CodeSigning::TrustStore::fromPEM(signer.authority.certificatePEM);
  CodeSigning::Requirement requirement{{identifier}, team};

  std::string anchorsPath = directory.path() + "/anchors.pem";
  CodeSigning::SealPlaces places{directory.path() + "/seals", anchorsPath};
  bool sealed = false;

  SignedFile() {
    std::string code(codeBytes, '\0');
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= code.size(); i += 8) {
      const std::uint64_t word = random();
      std::memcpy(code.data() + i, &word, 8);
    }
    velmora::testing::writeFile(path, code);
    const auto signature = CodeSigning::sign(
        path, identifier, CodeSigning::SigningIdentity{signer.leaf.certificatePEM, signer.leaf.privateKeyPEM, {}});
    if (!signature) std::abort();
    velmora::testing::writeFile(anchorsPath, signer.authority.certificatePEM);
    ::chmod(path.c_str(), 0755);
    if (::geteuid() == 0) sealed = CodeSigning::sealExecutable(path, anchorsPath, places.folder).has_value();
  }
};

const SignedFile& signedFile() {
  static const SignedFile* file = new SignedFile();
  return *file;
}

// Opens the file as the verifier opens a peer's executable, and checks it.
bool check(platform::ValidityCache& cache) {
  const SignedFile& file = signedFile();
  const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool valid = CodeSigning::checkValidity(fd, file.anchors, file.requirement, &cache).has_value();
  ::close(fd);
  return valid;
}

void BM_CheckValidity_first(benchmark::State& state) {
  signedFile();
  for (auto _ : state) {
    platform::ValidityCache cache;  // nothing remembered: the whole check
    if (!check(cache)) state.SkipWithError("signature refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * codeBytes));
}

void BM_CheckValidity_repeated(benchmark::State& state) {
  platform::ValidityCache cache;
  if (!check(cache)) state.SkipWithError("signature refused");
  for (auto _ : state) {
    if (!check(cache)) state.SkipWithError("signature refused");
  }
}

// The check a fresh bridge makes of a sealed application: the seal's word.
void BM_CheckSealed(benchmark::State& state) {
  const SignedFile& file = signedFile();
  if (!file.sealed) {
    state.SkipWithError("not sealed: only root seals");
    return;
  }
  for (auto _ : state) {
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    const auto valid = CodeSigning::checkSealed(fd, file.requirement, file.places);
    ::close(fd);
    if (!valid || !valid->has_value()) state.SkipWithError("seal not honoured");
  }
}

// SHA-256 over a block in memory, the size the check reads at a time.
void BM_Sha256InMemory(benchmark::State& state) {
  std::vector<unsigned char> block(128 * 1024, 0x5a);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  for (auto _ : state) {
    unsigned int size = 0;
    EVP_Digest(block.data(), block.size(), digest.data(), &size, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

BENCHMARK(BM_CheckValidity_first)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckValidity_repeated)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckSealed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha256InMemory)->Unit(benchmark::kMicrosecond);

// What `openssl speed` says of SHA-256 on 128 KiB blocks, in MB/s; nothing
// when it cannot be run.
std::optional<double> opensslSpeedMBps() {
  FILE* speed = ::popen("openssl speed -evp sha256 -bytes 131072 -seconds 2 2>/dev/null", "r");
  if (speed == nullptr) return std::nullopt;
  std::optional<double> rate;
  char line[512];
  while (std::fgets(line, sizeof line, speed) != nullptr) {
    double kilobytes = 0;
    if (std::sscanf(line, "sha256 %lfk", &kilobytes) == 1) rate = kilobytes / 1000;
  }
  ::pclose(speed);
  return rate;
}

std::vector<Target> targets() {
  return {
      {"repeated check of a 50 MB signed file: >= 100x the first", "BM_CheckValidity_repeated",
       "BM_CheckValidity_first", 100},
      {"repeated check of a 50 MB signed file: under 100 us", "BM_CheckValidity_repeated", "", 0, 100e-6},
      {"sealed check of a 50 MB signed file: >= 100x the first full check", "BM_CheckSealed", "BM_CheckValidity_first",
       100},
      {"sealed check of a 50 MB signed file: under 100 us", "BM_CheckSealed", "", 0, 100e-6},
  };
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  const int status = velmora::bench::runBenchmarks(argc, argv, velmora::bench::targets());
  if (const auto rate = velmora::bench::opensslSpeedMBps()) {
    std::printf("openssl speed -evp sha256, 128 KiB blocks, in this run: %.0f MB/s\n", *rate);
  } else {
    std::printf("openssl speed -evp sha256: could not run the openssl command\n");
  }
  return status;
}
