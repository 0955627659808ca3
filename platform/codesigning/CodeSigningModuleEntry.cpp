// The entry point of the code-signing module (see CodeSigningModule.h):
// the only symbol the module exports.
#include "platform/codesigning/CodeSigningModule.h"

extern "C" [[gnu::visibility("default")]] const velmora::platform::CodeSigningModule::EntryPoints*
velmoraCodeSigningEntryPoints() {
  using namespace velmora::platform;
  static constexpr CodeSigningModule::EntryPoints entryPoints{&CodeSigning::TrustStore::load,
                                                              &CodeSigning::checkValidity};
  return &entryPoints;
}
