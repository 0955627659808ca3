#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::platform {

// A bundle's information dictionary: key to any property-list value.
using InfoDictionary = std::map<std::string, nlohmann::json, std::less<>>;

// The running program's own information dictionary. It is fixed when the
// program is built (see cmake/InfoDictionary.cmake): every executable that
// calls this is given its own definition.
const InfoDictionary& mainBundleInfoDictionary();

}  // namespace velmora::platform
