#include "platform/threads/StopSignals.h"

#include <pthread.h>
#include <string.h>

#include "platform/threads/DetachedThread.h"

namespace velmora::platform {

sigset_t blockSignals(std::initializer_list<int> numbers) {
  return blockSignals(std::span<const int>(numbers.begin(), numbers.size()));
}

sigset_t blockSignals(std::span<const int> numbers) {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int number : numbers) sigaddset(&signals, number);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

bool startSignalThread(const sigset_t& signals, std::function<void(int signal)> onSignal) {
  return startDetachedThread([signals, onSignal = std::move(onSignal)] {
    int signal = 0;
    while (::sigwait(&signals, &signal) != 0) {
    }
    onSignal(signal);
  });
}

std::string signalName(int number) {
  const char* abbreviation = ::sigabbrev_np(number);
  return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(number);
}

}  // namespace velmora::platform
