#pragma once

#include <linux/filter.h>

#include <expected>
#include <string>
#include <vector>

#include "platform/confinement/SystemCallFilter.h"

// Makes the hosts' seccomp filter with libseccomp. Run when the project is
// built (make_system_call_filter), so that a host loads a finished program
// and neither loads libseccomp nor compiles the filter at each start.
namespace velmora::platform::SystemCallFilter {

// The filter for `options`, as the kernel takes it; fails with the reason.
[[nodiscard]] std::expected<std::vector<sock_filter>, std::string> compile(const Options& options);

}  // namespace velmora::platform::SystemCallFilter
