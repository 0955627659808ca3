#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::platform {

// A bundle's information dictionary: key to any property-list value.
using InfoDictionary = std::map<std::string, nlohmann::json, std::less<>>;

// The running program's own information dictionary, fixed when the program
// is built (see cmake/InfoDictionary.cmake); empty for a program built
// without one.
const InfoDictionary& mainBundleInfoDictionary();

}  // namespace velmora::platform
