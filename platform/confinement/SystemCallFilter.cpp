#include "platform/confinement/SystemCallFilter.h"

#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system/SystemCall.h"

namespace velmora::platform::SystemCallFilter {

std::expected<void, std::string> install(const Options& options) {
  const std::span<const sock_filter> code = program(options);
  const sock_fprog filter{static_cast<unsigned short>(code.size()), const_cast<sock_filter*>(code.data())};
  // Every thread, a sanitizer's own among them, gets the same filter.
  const long installed = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter);
  if (installed < 0) return std::unexpected(systemErrorText("seccomp", errno));
  // A thread that could not take it (one with a filter of its own) is named.
  if (installed > 0) return std::unexpected("seccomp: thread " + std::to_string(installed) + " kept its own filter");
  return {};
}

}  // namespace velmora::platform::SystemCallFilter
