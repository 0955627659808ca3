#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace velmora::platform {

// The running program's executable as the kernel names it (/proc/self/exe),
// read once per process: what is installed beside it (the open command, the
// code-signing module, the bridge) is found from its folder. Any thread may
// call.
const std::expected<std::filesystem::path, std::error_code>& thisProgramPath();

}  // namespace velmora::platform
