#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>

namespace velmora::testing {

// How long a test waits for something that must happen by itself (a thread
// reaching a call, a call returning) before it gives up: only a hang takes
// that long, however loaded the machine.
inline constexpr std::chrono::seconds hangLimit{200};

// True while thread `tid` of this process sleeps in one of `calls` (system
// call numbers, SYS_… from <sys/syscall.h>). The kernel names the call only
// while the thread is blocked in it, and "running" otherwise.
inline bool isBlockedIn(pid_t tid, std::initializer_list<long> calls) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return file >> number && std::ranges::find(calls, number) != calls.end();
}

// Waits until thread `tid` is blocked in one of `calls`: a test that must
// act on a thread while it waits in the kernel (signal it, cut its send)
// knows it does, instead of guessing how long it takes to get there. False
// when it never gets there within `patience`, which only a hang reaches.
inline bool awaitBlockedIn(pid_t tid, std::initializer_list<long> calls, std::chrono::seconds patience = hangLimit) {
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  while (!isBlockedIn(tid, calls)) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace velmora::testing
