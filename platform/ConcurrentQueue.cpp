#include "platform/ConcurrentQueue.h"

#include <system_error>
#include <thread>

namespace velmora::platform {

void ConcurrentQueue::async(std::function<void()> work) {
  ++*running_;
  const auto run = [running = running_](const std::function<void()>& item) noexcept {
    item();
    --*running;
  };
  try {
    std::thread(run, work).detach();
  } catch (const std::system_error&) {
    run(work);
  }
}

}  // namespace velmora::platform
