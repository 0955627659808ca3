// The validity check a verifier runs for every connection, on a 50 MB
// signed executable: the first check reads and hashes the whole file, a
// repeated one for the same unchanged file is answered by the validity cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "bench/SummaryReporter.h"
#include "platform/codesigning/CodeSigning.h"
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

BENCHMARK(BM_CheckValidity_first)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckValidity_repeated)->Unit(benchmark::kMicrosecond);

std::vector<Target> targets() {
  return {
      {"repeated check of a 50 MB signed file: >= 100x the first", "BM_CheckValidity_repeated",
       "BM_CheckValidity_first", 100},
      {"repeated check of a 50 MB signed file: under 100 us", "BM_CheckValidity_repeated", "", 0, 100e-6},
  };
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  return velmora::bench::runBenchmarks(argc, argv, velmora::bench::targets());
}
