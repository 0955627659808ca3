#pragma once

#include <source_location>
#include <string_view>

namespace velmora::platform {

// Ends the process with "check failed at FILE:LINE: PROMISE" on stderr.
[[noreturn]] void checkFailed(std::string_view promise, std::source_location where);

// States a promise the code makes to itself; a broken one is a programmer
// error, so the process ends with a message rather than going on with state
// it cannot trust. Stays on in release builds, unlike assert().
inline void check(bool holds, std::string_view promise, std::source_location where = std::source_location::current()) {
  if (!holds) [[unlikely]]
    checkFailed(promise, where);
}

}  // namespace velmora::platform
