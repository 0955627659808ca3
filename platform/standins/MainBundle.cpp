#include "platform/standins/MainBundle.h"

#include "platform/system/ThisProgram.h"

namespace velmora::platform {

// A program without a bundle of its own (a test, a tool) has an empty info
// dictionary. Programs that have one get a strong definition generated at
// build time (cmake/InfoDictionary.cmake), which the linker prefers.
[[gnu::weak]] const InfoDictionary& mainBundleInfoDictionary() {
  static const auto* empty = new InfoDictionary();
  return *empty;
}

std::string mainBundleURL() {
  const auto& executable = thisProgramPath();
  if (!executable) return {};
  return bundleURLForExecutable(executable->native());
}

std::string bundleURLForExecutable(std::string_view executablePath) {
  constexpr std::string_view inBundle = "/Contents/MacOS/";
  const auto lastSlash = executablePath.rfind('/');
  if (lastSlash == std::string_view::npos || lastSlash + 1 == executablePath.size()) return std::string(executablePath);
  const std::string_view directory = executablePath.substr(0, lastSlash + 1);
  // A bundle needs a name of its own: "/Contents/MacOS/x" is no bundle's.
  if (!directory.ends_with(inBundle) || directory.size() == inBundle.size()) return std::string(executablePath);
  return std::string(directory.substr(0, directory.size() - inBundle.size()));
}

}  // namespace velmora::platform
