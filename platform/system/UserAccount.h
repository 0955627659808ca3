#pragma once

#include <optional>
#include <string>

#include "platform/system/Environment.h"

namespace velmora::platform {

// The current user's home directory as the user database records it
// (getpwuid_r of getuid); nothing when there is no entry or it is empty.
std::optional<std::string> homeDirectoryFromUserDatabase();

// The system's per-user temporary directory: /run/user/<uid> when it is a
// directory owned by the user with mode 0700; nothing otherwise.
std::optional<std::string> perUserTemporaryDirectory();

// The user's runtime directory: $XDG_RUNTIME_DIR when it is set, otherwise
// /run/user/<uid>, and only when it is a directory owned by the user with
// mode 0700, where nobody else may place or change a file; nothing
// otherwise.
std::optional<std::string> userRuntimeDirectory(const Environment& environment);

}  // namespace velmora::platform
