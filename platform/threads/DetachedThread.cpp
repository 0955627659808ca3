#include "platform/threads/DetachedThread.h"

#include <atomic>
#include <system_error>
#include <thread>

namespace velmora::platform {
namespace {

std::atomic<int> failuresToCome = 0;

// Takes one of the failures a test asked for, if any is left.
bool takeFailure() {
  int left = failuresToCome.load();
  while (left > 0) {
    if (failuresToCome.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

}  // namespace

bool startDetachedThread(std::function<void()> work) {
  if (takeFailure()) return false;
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void failThreadStarts(int count) {
  failuresToCome = count;
}

}  // namespace velmora::platform
