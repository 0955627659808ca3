// Where the system's code-signing trust store and the seal folder beside it lie, fixed when the project
// is built. Compiled once for the programs and once for the test builds of
// the bridge, whose trust store lies in the build tree (platform's
// CMakeLists.txt): the path is never read from the environment, which
// would let anyone who starts the program choose whom it trusts.
#include "platform/codesigning/CodeSigning.h"
#include "platform/codesigning/Seal.h"

#ifndef VELMORA_CODESIGN_ANCHORS
#error "VELMORA_CODESIGN_ANCHORS must name the code-signing trust store"
#endif
#ifndef VELMORA_CODESIGN_SEALS
#error "VELMORA_CODESIGN_SEALS must name the seal folder beside the trust store"
#endif

namespace velmora::platform::CodeSigning {

const std::string& TrustStore::systemPath() {
  static const std::string path = VELMORA_CODESIGN_ANCHORS;
  return path;
}

const std::string& systemSealFolder() {
  static const std::string folder = VELMORA_CODESIGN_SEALS;
  return folder;
}

SealPlaces SealPlaces::system() {
  return SealPlaces{systemSealFolder(), TrustStore::systemPath()};
}

}  // namespace velmora::platform::CodeSigning
