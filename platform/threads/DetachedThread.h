#pragma once

#include <functional>

namespace velmora::platform {

// Starts `work` on a thread of its own that nobody joins. False, and `work`
// not run, when the system has no thread to give: the caller then answers
// its peer itself instead of the process aborting on std::system_error.
// Every thread the programs start on demand starts here, so a test can see
// what they do without a thread (failThreadStarts) instead of exhausting
// the machine.
[[nodiscard]] bool startDetachedThread(std::function<void()> work);

// The next `count` calls of startDetachedThread, from any thread, fail as if
// the system had no thread to give. For tests.
void failThreadStarts(int count);

}  // namespace velmora::platform
