#pragma once

#include <functional>

namespace velmora::platform {

// Starts `work` on a detached thread of its own. Throws std::system_error,
// as std::thread does, when the system has no thread to give. The thread
// pools of the programs start their threads here, so a test can see what
// they do without a thread (failThreadStarts) instead of exhausting the
// machine.
void startDetachedThread(std::function<void()> work);

// The next `count` calls of startDetachedThread, from any thread, fail as
// if the system had no thread to give. For tests.
void failThreadStarts(int count);

}  // namespace velmora::platform
