#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace velmora::platform {

// Calls `call` until it does not fail with EINTR, so a signal is never seen
// by the caller. The result is the system call's; errno is the call's own.
template <typename Call>
auto retryOnInterrupt(Call&& call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

// "what: <the error's text>". Take errno as an argument, as in
// systemErrorText(path, errno): read inside an expression that also builds a
// string, it could be read after an allocation changed it.
inline std::string systemErrorText(std::string_view what, int error) {
  std::string text(what);
  text += ": ";
  text += std::strerror(error);
  return text;
}

}  // namespace velmora::platform
