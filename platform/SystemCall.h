#pragma once

#include <cerrno>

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

}  // namespace velmora::platform
