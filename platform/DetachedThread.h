#pragma once

#include <functional>

namespace velmora::platform {

// Starts `work` on a thread of its own that nobody joins. False, and `work`
// not run, when the system has no thread to give: the caller then answers
// its peer itself instead of the process aborting on std::system_error.
using StartThread = std::function<bool(std::function<void()> work)>;

[[nodiscard]] bool startDetachedThread(std::function<void()> work);

}  // namespace velmora::platform
