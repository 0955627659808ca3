#pragma once

#include <map>
#include <string>
#include <string_view>

namespace velmora::platform {

// A snapshot of process environment variables, name to value. Programs read
// it once at start and hand it down; nothing below reads getenv itself.
using Environment = std::map<std::string, std::string, std::less<>>;

// Copies the current process environment. Entries without "=" are skipped.
Environment currentEnvironment();

// The value of `name` in `environment`; empty when it is not set. Valid while
// `environment` is.
inline std::string_view valueOf(const Environment& environment, std::string_view name) {
  const auto found = environment.find(name);
  return found == environment.end() ? std::string_view() : std::string_view(found->second);
}

}  // namespace velmora::platform
