#include "platform/MainBundle.h"

namespace velmora::platform {

// A program without a bundle of its own (a test, a tool) has an empty info
// dictionary. Programs that have one get a strong definition generated at
// build time (cmake/InfoDictionary.cmake), which the linker prefers.
[[gnu::weak]] const InfoDictionary& mainBundleInfoDictionary() {
  static const auto* empty = new InfoDictionary();
  return *empty;
}

}  // namespace velmora::platform
