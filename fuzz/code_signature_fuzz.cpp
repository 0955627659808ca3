// The signature trailer and the CMS signature read from a file's bytes:
// reading and checking never crash or leak whatever the file holds, and a
// file that passes the check has a signature that reads and describes it.
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz/Invariant.h"
#include "platform/codesigning/CodeSigning.h"
#include "platform/system/UniqueFd.h"

namespace velmora {
namespace {

namespace CodeSigning = platform::CodeSigning;

// The authority that signed the seed corpus, so mutations of a valid
// signature reach the chain and requirement checks.
const CodeSigning::TrustStore& anchors() {
  static const CodeSigning::TrustStore store = [] {
    auto loaded = CodeSigning::TrustStore::load(VELMORA_FUZZ_ANCHORS);
    fuzz::require(loaded.has_value(), "the fuzzing anchors load");
    return *std::move(loaded);
  }();
  return store;
}

}  // namespace
}  // namespace velmora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const platform::UniqueFd file(::memfd_create("velmora-fuzz-code", MFD_CLOEXEC));
  fuzz::require(static_cast<bool>(file), "a memory file can be made");
  for (std::size_t done = 0; done < size;) {
    const ssize_t put = ::write(file.get(), data + done, size - done);
    fuzz::require(put > 0, "the memory file takes the input");
    done += static_cast<std::size_t>(put);
  }

  const auto info = CodeSigning::readSignature(file.get());
  if (info) fuzz::require(info->codeLength < size, "the signed code lies before the signature");
  const CodeSigning::Requirement requirement{{"app.velmora.mac"}, "ABCDE12345"};
  const auto valid = CodeSigning::checkValidity(file.get(), anchors(), requirement);
  if (valid) {
    fuzz::require(info.has_value(), "a valid signature reads");
    fuzz::require(info->identifier == "app.velmora.mac" && info->team == "ABCDE12345",
                  "a valid signature names what the requirement asked for");
  }
  return 0;
}
