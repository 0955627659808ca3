#include "platform/ThreadStart.h"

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

void startDetachedThread(std::function<void()> work) {
  if (takeFailure()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread start");
  }
  std::thread(std::move(work)).detach();
}

void failThreadStarts(int count) {
  failuresToCome = count;
}

}  // namespace velmora::platform
