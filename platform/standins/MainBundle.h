#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::platform {

// A bundle's information dictionary: key to any property-list value.
using InfoDictionary = std::map<std::string, nlohmann::json, std::less<>>;

// The running program's own information dictionary, fixed when the program
// is built (see cmake/InfoDictionary.cmake); empty for a program built
// without one.
const InfoDictionary& mainBundleInfoDictionary();

// Where the running program's bundle lies: see bundleURLForExecutable, for
// the executable /proc/self/exe names. Empty when that cannot be read.
std::string mainBundleURL();

// The bundle of the executable at `executablePath`: X when the executable
// lies directly in X/Contents/MacOS/, otherwise the executable's own path
// (a program outside any bundle is its own bundle).
std::string bundleURLForExecutable(std::string_view executablePath);

}  // namespace velmora::platform
