#pragma once

#include <map>
#include <string>

namespace velmora::platform {

// A snapshot of process environment variables, name to value. Programs read
// it once at start and hand it down; nothing below reads getenv itself.
using Environment = std::map<std::string, std::string, std::less<>>;

// Copies the current process environment. Entries without "=" are skipped.
Environment currentEnvironment();

}  // namespace velmora::platform
